'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {
  groupItemsIntoLines, parseRetrocessionReport, parseDataLine, splitCotationInvoiceAmounts, normalizeDateToIso,
} = require('../../src/pdfParser.js');

const item = (str, x, y) => ({ str, x, y });
// One page's items from lines of text, each line its own baseline, top first.
const page = (...lines) => lines.map((l, i) => item(l, 40, 800 - 14 * i));

test('normalizeDateToIso keeps the digits as written, no calendar check', () => {
  const cases = [
    ['12/01/2024', '2024-01-12'],
    ['31/02/2024', '2024-02-31'],
    ['00/13/2024', '2024-13-00'],
    ['1/01/2024', null],
    ['12/01/24', null],
    ['12-01-2024', null],
    [' 12/01/2024', null],
    ['12/01/2024 ', null],
    ['١٢/01/2024', null], // Arabic-Indic digits are not ASCII digits
    ['', null],
    [undefined, null],
  ];
  for (const [input, expected] of cases) assert.equal(normalizeDateToIso(input), expected, String(input));
});

test('splitCotationInvoiceAmounts reads from the right', () => {
  const cases = [
    ['AMK 8 123456 17,20 3,44', { cotation: 'AMK 8', invoiceNumber: '123456', honoraires: '17.20', retro: '3.44' }],
    ['AMK 8 17,20 3,44', { cotation: 'AMK 8', invoiceNumber: null, honoraires: '17.20', retro: '3.44' }],
    ['NMI 10 17,20 3,44', { cotation: 'NMI 10', invoiceNumber: null, honoraires: '17.20', retro: '3.44' }],
    ['AMK 100 17,20 3,44', { cotation: 'AMK 100', invoiceNumber: null, honoraires: '17.20', retro: '3.44' }],
    ['AMK  8\u00a0 1234 17.20 3.44', { cotation: 'AMK 8', invoiceNumber: '1234', honoraires: '17.20', retro: '3.44' }],
    ['AMK 8 123 17,20 3,44', { cotation: 'AMK 8 123', invoiceNumber: null, honoraires: '17.20', retro: '3.44' }],
    ['123456 17,20 3,44', null], // only an invoice number before the amounts
    ['AMK 17,20', null],
    ['AMK 8 17,2 3,44', null],
    ['AMK 8 -17,20 3,44', null],
    ['AMK 8 17,20 3,444', null],
    ['AMK 8 1 234,00 3,44', { cotation: 'AMK 8 1', invoiceNumber: null, honoraires: '234.00', retro: '3.44' }],
    ['AMK 8 17,20€ 3,44', null],
    ['AMK 8 ١٧,20 3,44', null],
  ];
  for (const [input, expected] of cases) assert.deepEqual(splitCotationInvoiceAmounts(input), expected, input);
});

test('parseDataLine gives the eight row keys in order', () => {
  const row = parseDataLine('12/01/2024 DUPONT Jean - 001 AMK 8 123456 17,20 3,44', 'FLO');
  assert.deepEqual(Object.keys(row), [
    'date', 'patientRaw', 'trtNumber', 'cotation', 'invoiceNumber', 'honoraires', 'retro', 'ordonnanceOwner']);
  assert.deepEqual(row, {
    date: '2024-01-12', patientRaw: 'DUPONT Jean', trtNumber: '001', cotation: 'AMK 8',
    invoiceNumber: '123456', honoraires: '17.20', retro: '3.44', ordonnanceOwner: 'FLO',
  });
});

test('parseDataLine edge cases', () => {
  const cases = [
    // [line, owner, expected subset or null]
    ['12/01/2024 DUPONT Jean - 001 AMK 8 17,20 3,44', null, { invoiceNumber: null, ordonnanceOwner: null }],
    ['12/01/2024 DUPONT Jean - 001 AMK 8 17,20 3,44', '', { ordonnanceOwner: null }],
    ['13/01/2024 MARTIN - DURAND Anne - 012 NMI 10 21.50 4.30', 'FLO',
      { patientRaw: 'MARTIN - DURAND Anne', trtNumber: '012', cotation: 'NMI 10', honoraires: '21.50' }],
    ['12/01/2024 DUPONT Jean - 001 AMK 8 - 500 17,20 3,44', null, null], // splits at the later " - 500"
    ['12/01/2024 DUPONT Jean - 0012 AMK 8 17,20 3,44', null, null],
    ['12/01/2024 DUPONT Jean-001 AMK 8 17,20 3,44', null, null],
    ['12/01/2024 DUPONT Jean - 001 123456 17,20 3,44', null, null],
    ['12/01/2024 DUPONT Jean - 001 AMK 8 17,2 3,44', null, null],
    ['12/01/2024DUPONT Jean - 001 AMK 8 17,20 3,44', null, null],
    ['Date Patient - Trt Cotation Facture Honoraires Rétro', null, null],
    ['TOTAL GÉNÉRAL 89,23 17,85', null, null],
    ['12/01/2024 DUPONT\u00a0Jean\u2003-\u2003001\u3000AMK 8 17,20 3,44', null,
      { patientRaw: 'DUPONT\u00a0Jean', trtNumber: '001', cotation: 'AMK 8' }],
    // U+2028 is not matched by the any-character class
    ['12/01/2024 DUPONT\u2028Jean - 001 AMK 8 17,20 3,44', null, null],
    ['12/01/2024 DUPONT Jean\u0085 - 001 AMK 8 17,20 3,44', null, { patientRaw: 'DUPONT Jean\u0085' }],
    ['31/02/2024 X - 001 AMK 8 17,20 3,44', null, { date: '2024-02-31' }],
  ];
  for (const [line, owner, expected] of cases) {
    const row = parseDataLine(line, owner);
    if (expected === null) {
      assert.equal(row, null, line);
    } else {
      assert.ok(row, line);
      for (const [k, v] of Object.entries(expected)) assert.equal(row[k], v, `${line}: ${k}`);
    }
  }
});

test('groupItemsIntoLines: rounding keys, order, blanks', () => {
  assert.deepEqual(groupItemsIntoLines([item('bas', 0, 100.4), item('haut', 0, 100.5)]), ['haut', 'bas']);
  assert.deepEqual(groupItemsIntoLines([item('a', 0, 99.5), item('b', 0, 100.49)]), ['a b']);
  assert.deepEqual(groupItemsIntoLines([item('moins', 0, -2.5), item('zero', 0, -1.6)]), ['moins zero']);
  assert.deepEqual(groupItemsIntoLines([item('-3', 0, -2.51), item('-2', 0, -2.5)]), ['-2', '-3']);
  // x order within a line; equal x keeps extraction order; lines top to bottom
  assert.deepEqual(
    groupItemsIntoLines([
      item('3,44', 515, 700), item('12/01/2024', 40, 700), item('B', 100, 700), item('A', 100, 700),
      item('Titre', 40, 800), item('', 0, 750), item(' \u00a0\t', 0, 760), { x: 0, y: 770 },
      item('  espacé\u00a0', 300, 700),
    ]),
    ['Titre', '12/01/2024 B A espacé 3,44']);
  assert.deepEqual(groupItemsIntoLines([]), []);
});

test('parseRetrocessionReport across pages and sections', () => {
  const pages = [
    [
      item('FLORENCE LEBLANC', 40, 800),
      item('Séances effectuées du lundi 01/01/2024 au vendredi 15/01/2024', 40, 786),
      // header whose final full stop is its own item
      item("Montants à rétrocèder des séances effectuées par FLO et dont l'ordonnance appartient à FLO", 40, 772),
      item('.', 470, 772),
      item('Montant', 40, 758),
      item('12/01/2024', 40, 744), item('DUPONT Jean - 001', 100, 744), item('AMK 8', 300, 744),
      item('123456', 380, 744), item('17,20', 450, 744), item('3,44', 515, 744),
      item('Total FLO', 40, 730), item('17,20', 450, 730), item('3,44', 515, 730),
    ],
    page(
      'Séances effectuées du mardi 16/01/2024 au mercredi 31/01/2024',
      '16/01/2024 DUPONT Jean - 001 AMK 8 17,20 3,44',
      'Totaux 17,20 3,44 1/01/2024',
      'Total 01/01/2024 X - 001 AMK 8 1,00 1,00',
      'Montants à rétrocèder des séances effectuées par FLO et facturées par BEN.',
      '20/01/2024 PETIT Louis - 020 AMC 7,5 200001 16,13 3,23',
      'TOTAL 01/01/2024 X - 001 AMK 8 1,00 1,00',
    ),
  ];
  const report = parseRetrocessionReport(pages);
  assert.equal(report.practitioner, 'FLORENCE LEBLANC');
  assert.equal(report.dateRangeStart, '2024-01-01');
  assert.equal(report.dateRangeEnd, '2024-01-31');
  assert.equal(report.variant, 'effectuees_et_facturees');
  assert.deepEqual(report.rows.map((r) => [r.date, r.patientRaw, r.invoiceNumber, r.ordonnanceOwner]), [
    ['2024-01-12', 'DUPONT Jean', '123456', 'FLO'],
    ['2024-01-16', 'DUPONT Jean', null, 'FLO'], // owner carried across the page break
    ['2024-01-20', 'PETIT Louis', '200001', null],
  ]);
});

test('parseRetrocessionReport headers: variant, owner, names', () => {
  const H = 'Montants à rétrocèder des séances effectuées par FLO ';
  const row = '12/01/2024 DUPONT Jean - 001 AMK 8 17,20 3,44';
  const cases = [
    // [header line, variant, owner of the following row]
    [H + "et dont l'ordonnance appartient à FLO .", 'effectuees', 'FLO'],
    [H + "et dont l'ordonnance appartient à FLO.", 'effectuees', 'FLO'],
    [H + "et dont l'ordonnance appartient à J.DUPONT.", 'effectuees', 'J'],
    ['En-tête : ' + H + "et dont l'ordonnance appartient à\u00a0ANNE\u00a0. suite", 'effectuees', 'ANNE'],
    [H + 'et facturées par BEN .', 'effectuees_et_facturees', null],
    [H + "et dont l'ordonnance appartient à JEAN PAUL.", null, null], // two words: not a header
    [H + "et dont l'ordonnance appartient à FLO", null, null], // no full stop
    [H + 'et factur\u0065\u0301es par BEN.', null, null], // decomposed é is another text
    [H.toUpperCase() + 'ET FACTURÉES PAR BEN.', null, null], // case-sensitive
    ["Montants à rétrocéder des séances effectuées par FLO et dont l'ordonnance appartient à FLO.", null, null],
  ];
  for (const [header, variant, owner] of cases) {
    const report = parseRetrocessionReport([page('Praticien', header, row)]);
    assert.equal(report.variant, variant, header);
    assert.equal(report.rows.length, 1, header);
    assert.equal(report.rows[0].ordonnanceOwner, owner, header);
  }
});

test('parseRetrocessionReport: practitioner, periods and empty reports', () => {
  // a first page without text gives no practitioner even when later pages have lines
  const noFirst = parseRetrocessionReport([[item('   ', 0, 800)], page('Praticien B', '12/01/2024 A - 001 AMK 8 1,00 1,00')]);
  assert.equal(noFirst.practitioner, null);
  assert.equal(noFirst.rows.length, 1);
  assert.equal(noFirst.variant, null);
  assert.equal(noFirst.rows[0].ordonnanceOwner, null);

  // the practitioner line is also tested: here it is a data line
  const dataFirst = parseRetrocessionReport([page('12/01/2024 A - 001 AMK 8 1,00 1,00')]);
  assert.equal(dataFirst.practitioner, '12/01/2024 A - 001 AMK 8 1,00 1,00');
  assert.equal(dataFirst.rows.length, 1);

  // start from the first period line only, end from the last; an unreadable period is no period
  const periods = parseRetrocessionReport([
    page('P', 'Séances effectuées du lundi 01/03/2024 au mardi 02/03/2024'),
    page('Séances effectuées du lundi 03/03/2024 au mardi 04/03/2024'),
    page('Séances effectuées du 05/03/2024 au 06/03/2024'),
  ]);
  assert.deepEqual([periods.dateRangeStart, periods.dateRangeEnd], ['2024-03-01', '2024-03-04']);

  assert.deepEqual(parseRetrocessionReport([]), {
    practitioner: null, dateRangeStart: null, dateRangeEnd: null, variant: null, rows: [],
  });
});
