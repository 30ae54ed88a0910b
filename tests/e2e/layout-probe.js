// What the layout checks read of the page, the same in Chromium and in the desktop
// window: `window.layoutProbe()` gives the width, where the page stands, the stat
// row, whether each table's controls can be reached inside its card, the lines that
// labels take, and the boxes a test clicks or points at. The end-to-end suites add
// this file to the page; the window tests add it with a script that reports it.
'use strict';
(function () {
  function rect(el) {
    if (!el || el.getClientRects().length === 0) return null;
    const r = el.getBoundingClientRect();
    return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
  }

  // The lines that the text of an element takes, by the distinct tops of its line boxes.
  function lines(el) {
    if (!el) return 0;
    const range = document.createRange();
    range.selectNodeContents(el);
    const tops = new Set();
    for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
    return tops.size;
  }

  function within(inner, outer) {
    return inner.left >= outer.left - 0.5 && inner.right <= outer.right + 0.5;
  }

  function describe(el) {
    return (el.textContent || '').trim().replace(/\s+/g, ' ').slice(0, 30) || el.tagName;
  }

  // The row breaks when its cards do not share one top; a figure that breaks or
  // leaves its card, or a row wider than its column, is a problem too.
  function statRow() {
    const row = document.querySelector('.stat-row');
    if (!row || row.getClientRects().length === 0) return null;
    const cards = Array.from(row.querySelectorAll('.stat-card'));
    const tops = new Set(cards.map((c) => Math.round(c.getBoundingClientRect().top)));
    const problems = [];
    if (tops.size !== 1) problems.push('the cards stand on ' + tops.size + ' lines');
    for (const card of cards) {
      const value = card.querySelector('.stat-card-value');
      const box = value.getBoundingClientRect();
      const frame = card.getBoundingClientRect();
      if (lines(value) !== 1) problems.push('"' + value.textContent + '" takes ' + lines(value) + ' lines');
      if (!within(box, frame) || card.scrollWidth > card.clientWidth) {
        problems.push('"' + value.textContent + '" leaves its card');
      }
    }
    if (row.scrollWidth > row.clientWidth) problems.push('the row is wider than its column');
    return { figures: cards.map((c) => c.querySelector('.stat-card-value').textContent), problems };
  }

  // Every header and every control of the first rows of a table, each brought into
  // view as a user would (a focus or a scroll does the same): it must then lie inside
  // the table's card, and the page itself must not have scrolled sideways. The
  // scroll positions are put back afterwards.
  function reach(tbodySelector, rows = 3) {
    const body = document.querySelector(tbodySelector);
    const table = body && body.closest('table');
    if (!table || table.getClientRects().length === 0) return null;
    const card = table.closest('.card');
    const main = document.querySelector('.main-content');
    const scrolled = [];
    for (let e = table.parentElement; e; e = e.parentElement) scrolled.push([e, e.scrollLeft, e.scrollTop]);
    const targets = Array.from(table.tHead.rows[0].cells)
      .concat(Array.from(body.rows).slice(0, rows).flatMap((r) => Array.from(r.querySelectorAll('button, a'))));
    const problems = [];
    for (const el of targets) {
      el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
      const box = el.getBoundingClientRect();
      const frame = card.getBoundingClientRect();
      if (main.scrollLeft !== 0) problems.push('"' + describe(el) + '" needs the page scrolled sideways');
      else if (!within(box, frame)) problems.push('"' + describe(el) + '" lies outside its card');
    }
    if (card.scrollWidth > card.clientWidth) problems.push('the table runs past its card');
    for (const [e, left, top] of scrolled) {
      e.scrollLeft = left;
      e.scrollTop = top;
    }
    const box = table.parentElement;
    return { controls: targets.length, problems, sideways: box.scrollWidth > box.clientWidth };
  }

  // The cells of a column that take more than one line, by their text.
  function brokenCells(tbodySelector, column) {
    return Array.from(document.querySelectorAll(tbodySelector + ' tr > td:nth-child(' + column + ')'))
      .filter((td) => td.getClientRects().length > 0 && lines(td) > 1).map((td) => td.textContent.trim());
  }

  window.layoutProbe = function () {
    const main = document.querySelector('.main-content');
    const date = document.getElementById('expense-date');
    const dessus = Array.from(document.querySelectorAll('.modal-overlay.active')).pop() || null;
    const boite = dessus && dessus.querySelector('.modal-box');
    return {
      width: innerWidth,
      main: document.getElementById('app-content').style.display === 'flex',
      page: { top: main.scrollTop, left: main.scrollLeft, sideways: main.scrollWidth > main.clientWidth },
      statRow: statRow(),
      tables: { dashboard: reach('#result-rows'), expenses: reach('#expense-rows') },
      broken: { expenseLabels: brokenCells('#expense-rows', 2), categories: brokenCells('#expense-rows', 3) },
      overlay: dessus && { id: dessus.id, box: rect(boite), top: boite.scrollTop,
        scrolls: boite.scrollHeight > boite.clientHeight },
      date: { value: date.value, badInput: date.validity.badInput, focused: document.activeElement === date },
      boxes: {
        date: rect(date),
        label: rect(document.getElementById('expense-label')),
        amount: rect(document.getElementById('expense-amount')),
        navAudit: rect(document.querySelectorAll('.nav-link')[0]),
        navExport: rect(document.querySelectorAll('.nav-link')[2]),
        patient: rect(document.querySelector('#result-rows a.patient-link')),
        answer: rect(document.querySelector('#ambiguity-list button')),
      },
      rows: { dashboard: document.querySelectorAll('#result-rows a.patient-link').length,
        expenses: document.querySelectorAll('#expense-rows button').length,
        review: document.querySelectorAll('#ambiguity-list .ambiguity-card').length },
    };
  };
})();
