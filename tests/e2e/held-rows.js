// Held rows in any number, made straight through the headless server's command
// route: a statement of known patients, then one of sessions under close names
// (DUPOND for DUPONT, MARTINS for MARTIN), each session held on its own for the
// review. Shared by the review suite and the review speed script.
'use strict';
const crypto = require('node:crypto');

const CLOSE_NAMES = [['DUPONT Jean', 'DUPOND Jean'], ['MARTIN Léa', 'MARTINS Léa']];

async function ipc(server, cmd, args) {
  const res = await fetch(server.url + '/ipc', {
    method: 'POST',
    headers: { 'X-Praxalo-Token': server.token, 'Content-Type': 'application/json', Origin: server.url },
    body: JSON.stringify(args === undefined ? { cmd } : { cmd, args }),
  });
  const body = await res.json();
  if ('err' in body) throw new Error(cmd + ': ' + body.err);
  return body.ok;
}

const sessionRow = (date, patientRaw, honoraires = '17.20') => ({
  date, patientRaw, trtNumber: null, cotation: 'AMK 8', invoiceNumber: null, honoraires, retro: '3.44',
  ordonnanceOwner: null,
});

// One statement's description, its hash made from its name.
const statementMeta = (fileName) => ({
  fileName, fileHash: crypto.createHash('sha256').update(fileName).digest('hex'), reportVariant: 'effectuees',
  practitioner: null, dateRangeStart: null, dateRangeEnd: null,
});

// The ISO date `n` days after 1 January 2010.
function dayAfter(n) {
  return new Date(Date.UTC(2010, 0, 1 + n)).toISOString().slice(0, 10);
}

// Imports the known patients (once per server) and `count` held sessions under
// `fileName`; `first` replaces the first held session, when given.
async function holdRows(server, count, fileName, first = null) {
  const history = await ipc(server, 'get_import_history');
  if (!history.some((h) => h.fileName === 'connus.pdf')) {
    await ipc(server, 'import_pdf_report', {
      rows: CLOSE_NAMES.map(([known]) => sessionRow('2009-12-31', known)), meta: statementMeta('connus.pdf'),
    });
  }
  const rows = [];
  for (let i = 0; i < count; i++) rows.push(sessionRow(dayAfter(i), CLOSE_NAMES[i % CLOSE_NAMES.length][1]));
  if (first && count > 0) rows[0] = first;
  const result = await ipc(server, 'import_pdf_report', { rows, meta: statementMeta(fileName) });
  if (result.rowsAmbiguous !== count) throw new Error('held ' + result.rowsAmbiguous + ' rows of ' + count);
  return result;
}

module.exports = { ipc, holdRows, sessionRow, statementMeta };
