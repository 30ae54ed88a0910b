// Turns the text items of a Kiné4000 "État de rétrocession des honoraires" into
// report rows. Pure functions only: values in, values out; no document, storage
// or network. Loaded by the page before main.js and required by the Node tests.
(function (global) {
  'use strict';

  // Character classes written out instead of JavaScript's \s, \S, \d and '.', so
  // that what counts as a blank, a digit or "any character" is fixed here.
  const WS = '\\u0009-\\u000D\\u0020\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000\\uFEFF';
  const S = '[' + WS + ']';
  const NS = '[^' + WS + ']';
  const D = '[0-9]';
  const ANY = '[^\\u000A\\u000D\\u2028\\u2029]';

  const SECTION_HEADER_RE = new RegExp(
    'Montants \u00e0 r\u00e9troc\u00e8der des s\u00e9ances effectu\u00e9es par' + S + '+(' + NS + '+?)' + S + '+' +
    '(?:et factur\u00e9es par' + S + '+(' + NS + '+?)' + S + '*\\.' +
    "|et dont l'ordonnance appartient \u00e0" + S + '+(' + NS + '+?)' + S + '*\\.)');
  const DATE_RANGE_RE = new RegExp(
    'S\u00e9ances effectu\u00e9es du' + S + '+' + NS + '+' + S + '+(' + D + '{2}/' + D + '{2}/' + D + '{4})' +
    S + '+au' + S + '+' + NS + '+' + S + '+(' + D + '{2}/' + D + '{2}/' + D + '{4})');
  const ROW_START_RE = new RegExp('^(' + D + '{2}/' + D + '{2}/' + D + '{4})' + S + '+(' + ANY + '+)$');
  const NAME_TRT_RE = new RegExp('^(' + ANY + '+)' + S + '-' + S + '(' + D + '{3})' + S + '+(' + ANY + '+)$');
  const AMOUNT_RE = new RegExp('^' + D + '+[.,]' + D + '{2}$');
  const INVOICE_RE = new RegExp('^' + D + '{4,}$');
  const DATE_RE = new RegExp('^(' + D + '{2})/(' + D + '{2})/(' + D + '{4})$');
  const TRIM_RE = new RegExp('^' + S + '+|' + S + '+$', 'g');
  const BLANK_ONLY_RE = new RegExp('^' + S + '*$');
  const TOKEN_RE = new RegExp(NS + '+', 'g');

  function trimWs(text) {
    return text.replace(TRIM_RE, '');
  }

  function tokens(text) {
    return text.match(TOKEN_RE) || [];
  }

  // Visual lines of one page, top to bottom. Items share a line exactly when their
  // baselines round to the same integer; no other tolerance.
  function groupItemsIntoLines(items) {
    const byKey = new Map();
    for (const item of items) {
      const str = item && item.str;
      if (typeof str !== 'string' || BLANK_ONLY_RE.test(str)) continue;
      // Math.round rounds an exact half upward (100.5 -> 101, -2.5 -> -2).
      const key = Math.round(item.y);
      let line = byKey.get(key);
      if (!line) {
        line = [];
        byKey.set(key, line);
      }
      line.push(item);
    }
    const keys = Array.from(byKey.keys()).sort((a, b) => b - a);
    return keys.map((key) => {
      // Array sort is stable: items with equal x keep their extraction order.
      const line = byKey.get(key).slice().sort((a, b) => a.x - b.x);
      return line.map((item) => trimWs(item.str)).join(' ');
    });
  }

  function normalizeDateToIso(ddmmyyyy) {
    if (typeof ddmmyyyy !== 'string') return null;
    const m = DATE_RE.exec(ddmmyyyy);
    if (!m) return null;
    return m[3] + '-' + m[2] + '-' + m[1];
  }

  // The end of a data line, read from the right: retrocession, fee, an optional
  // invoice number of four digits or more, and the cotation words before them.
  function splitCotationInvoiceAmounts(remainder) {
    const parts = tokens(remainder);
    if (parts.length < 3) return null;
    const retro = parts[parts.length - 1];
    const honoraires = parts[parts.length - 2];
    if (!AMOUNT_RE.test(honoraires) || !AMOUNT_RE.test(retro)) return null;
    const cotationTokens = parts.slice(0, parts.length - 2);
    let invoiceNumber = null;
    if (INVOICE_RE.test(cotationTokens[cotationTokens.length - 1])) {
      invoiceNumber = cotationTokens.pop();
    }
    if (cotationTokens.length === 0) return null;
    return {
      cotation: cotationTokens.join(' '),
      invoiceNumber,
      honoraires: honoraires.replace(',', '.'),
      retro: retro.replace(',', '.'),
    };
  }

  function parseDataLine(line, ordonnanceOwner) {
    const start = ROW_START_RE.exec(line);
    if (!start) return null;
    const nameTrt = NAME_TRT_RE.exec(start[2]);
    if (!nameTrt) return null;
    const tail = splitCotationInvoiceAmounts(nameTrt[3]);
    if (!tail) return null;
    const date = normalizeDateToIso(start[1]);
    if (date === null) return null;
    return {
      date,
      patientRaw: trimWs(nameTrt[1]),
      trtNumber: nameTrt[2],
      cotation: tail.cotation,
      invoiceNumber: tail.invoiceNumber,
      honoraires: tail.honoraires,
      retro: tail.retro,
      ordonnanceOwner: ordonnanceOwner ? ordonnanceOwner : null,
    };
  }

  function parseRetrocessionReport(pagesItems) {
    const report = {
      practitioner: null,
      dateRangeStart: null,
      dateRangeEnd: null,
      variant: null,
      rows: [],
    };
    let owner = null;
    pagesItems.forEach((items, pageIndex) => {
      const lines = groupItemsIntoLines(items);
      if (pageIndex === 0 && lines.length > 0) report.practitioner = lines[0];
      for (const line of lines) {
        const header = SECTION_HEADER_RE.exec(line);
        if (header) {
          if (header[2] !== undefined) {
            report.variant = 'effectuees_et_facturees';
            owner = null;
          } else {
            report.variant = 'effectuees';
            owner = header[3];
          }
          continue;
        }
        const period = DATE_RANGE_RE.exec(line);
        if (period) {
          if (report.dateRangeStart === null) report.dateRangeStart = normalizeDateToIso(period[1]);
          report.dateRangeEnd = normalizeDateToIso(period[2]);
          continue;
        }
        if (line.startsWith('Total') || line === 'Montant') continue;
        const row = parseDataLine(line, owner);
        if (row) report.rows.push(row);
      }
    });
    return report;
  }

  const api = {
    groupItemsIntoLines,
    parseRetrocessionReport,
    parseDataLine,
    splitCotationInvoiceAmounts,
    normalizeDateToIso,
  };
  if (typeof module === 'object' && module.exports) {
    module.exports = api;
  } else {
    Object.assign(global, api);
  }
})(typeof globalThis !== 'undefined' ? globalThis : this);
