// The import card: batches picked in either box, one result line per file in
// order, the rows and file description sent to the backend, and the error
// lines of files that fail, in Chromium against the headless server.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { REPO, SHOTS, useSuite, enterApp, importBatch, querySql } = require('./harness.js');
const { buildStatement, dataLine, periodLine, ownerHeader } = require('../fixtures/make-fixtures.js');

const FIXTURES = path.join(REPO, 'tests', 'fixtures');
const suite = useSuite({ enter: true });

const resultLines = (listId) => suite.app.page.$$eval('#' + listId + ' .import-result',
  (l) => l.map((x) => [x.textContent, x.classList.contains('import-result--error')]));
const pdf = (name, bytes) => ({ name, mimeType: 'application/pdf', buffer: Buffer.from(bytes) });
const fixture = (name) => pdf(name, fs.readFileSync(path.join(FIXTURES, name)));

test('a batch of three files whose second is not a PDF: lines in order, the third held in progress', async () => {
  const { page } = suite.app;
  // file names holding markup are shown, sent and stored exactly as picked
  const notPdf = '<img src=x onerror="window.__pwned=1">notes & co.pdf';
  const heldName = '<b>inattendu</b> & "mars".pdf';
  const vus = fs.readFileSync(path.join(FIXTURES, 'statement-vus.pdf'));
  // the third file's command waits until the test has seen its line in progress
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let holding;
  const reached = new Promise((resolve) => { holding = resolve; });
  await page.route('**/ipc', async (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.cmd === 'import_pdf_report' && body.args.meta.fileName === heldName) {
      holding();
      await held;
    }
    return route.continue();
  });
  const sentBefore = suite.app.calls.length;
  const batch = importBatch(page, '#file-seances', [
    fixture('statement-vus.pdf'),
    pdf(notPdf, Buffer.from('ceci n’est pas un PDF')),
    pdf(heldName, fs.readFileSync(path.join(FIXTURES, 'statement-inattendu.pdf'))),
  ]);
  await reached;
  assert.deepEqual(await resultLines('nom-fichier-seances'), [
    ['statement-vus.pdf : 24 nouvelles séances.', false],
    [notPdf + " : erreur pendant l'import (InvalidPDFException: Invalid PDF structure.).", true],
    [heldName + ' : import en cours...', false],
  ]);
  release();
  await batch;
  await page.unroute('**/ipc');
  assert.deepEqual(await resultLines('nom-fichier-seances'), [
    ['statement-vus.pdf : 24 nouvelles séances.', false],
    [notPdf + " : erreur pendant l'import (InvalidPDFException: Invalid PDF structure.).", true],
    [heldName + ' : 3 nouvelles séances, 1 désormais facturées. Attention : Ce fichier semble être ' +
      'un état "facturé", mais 3 de ses 4 lignes correspondent à des séances jamais vues auparavant, alors ' +
      'qu\'un état "patients vus" couvrant une période proche a déjà été importé. Vérifiez que le bon fichier ' +
      'a été chargé.', false],
  ]);
  assert.deepEqual(await page.evaluate(() => ({
    injected: document.querySelectorAll('#nom-fichier-seances img, #nom-fichier-seances b').length,
    pwned: window.__pwned,
  })), { injected: 0, pwned: undefined });

  await page.locator('#tab-audit .card').first().screenshot({ path: path.join(SHOTS, 'import.png') });

  // what was sent: the row and file keys in order, nulls as nulls, nothing for the bad file
  const sent = suite.app.calls.slice(sentBefore);
  const imports = sent.filter((c) => c.cmd === 'import_pdf_report');
  assert.equal(imports.length, 2);
  const { rows, meta } = imports[0].args;
  assert.equal(rows.length, 24);
  assert.deepEqual(Object.entries(rows[0]), Object.entries({
    date: '2024-02-05', patientRaw: 'DUPONT Jean', trtNumber: '001', cotation: 'AMK 8', invoiceNumber: '410001',
    honoraires: '17.20', retro: '3.44', ordonnanceOwner: 'FLO',
  }));
  assert.equal(rows[2].invoiceNumber, null);
  assert.deepEqual(Object.entries(meta), Object.entries({
    fileName: 'statement-vus.pdf', fileHash: crypto.createHash('sha256').update(vus).digest('hex'),
    reportVariant: 'effectuees', practitioner: 'FLORENCE LEBLANC', dateRangeStart: '2024-02-01',
    dateRangeEnd: '2024-03-19',
  }));
  assert.equal(imports[1].args.meta.fileName, heldName);
  assert.equal(imports[1].args.meta.reportVariant, 'effectuees_et_facturees');
  // files strictly one after another, then the dashboard, then the pending rows
  const order = sent.map((c) => c.cmd).filter((c) => c !== 'get_billing_progress');
  assert.deepEqual(order, ['import_pdf_report', 'import_pdf_report', 'get_problematic_patients',
    'get_pending_ambiguities']);
  assert.deepEqual(querySql(suite.server, 'SELECT file_name FROM import_batches ORDER BY id').map((r) => r.file_name),
    ['statement-vus.pdf', heldName]);
  assert.equal(await suite.app.page.textContent('#stat-prioritaires'), '2');
});

test('the second box: no data line, no section header, a backend rejection', async () => {
  const { page } = suite.app;
  const headerOnly = await buildStatement([[[[40, 'FLORENCE LEBLANC']], periodLine('01/04/2024', '30/04/2024'),
    ownerHeader('FLO')]]);
  const noHeader = await buildStatement([[[[40, 'FLORENCE LEBLANC']],
    dataLine('02/04/2024', 'FAURE Inès - 030', 'AMK 8', null, '17,20', '3,44')]]);
  const huge = await buildStatement([[[[40, 'FLORENCE LEBLANC']], ownerHeader('FLO'),
    dataLine('03/04/2024', 'GARNIER Luc - 031', 'AMK 8', null, '99999999999999999,99', '3,44')]]);
  const seancesBefore = await resultLines('nom-fichier-seances');

  await importBatch(page, '#file-factures', [pdf('vide.pdf', headerOnly), pdf('sans-entete.pdf', noHeader),
    pdf('enorme.pdf', huge)]);
  assert.deepEqual(await resultLines('nom-fichier-factures'), [
    ['vide.pdf : aucune ligne reconnue, format inattendu ?', true],
    ['sans-entete.pdf : 1 nouvelles séances.', false],
    ["enorme.pdf : erreur pendant l'import (montant hors limites: '99999999999999999.99').", true],
  ]);
  // each box draws only its own batch
  assert.deepEqual(await resultLines('nom-fichier-seances'), seancesBefore);
  assert.deepEqual(querySql(suite.server, "SELECT file_name, report_variant, practitioner FROM import_batches " +
    "WHERE file_name IN ('vide.pdf', 'sans-entete.pdf', 'enorme.pdf')"),
    [{ file_name: 'sans-entete.pdf', report_variant: 'inconnue', practitioner: 'FLORENCE LEBLANC' }]);
  assert.deepEqual(querySql(suite.server, "SELECT COUNT(*) AS n FROM patients WHERE canonical_name = 'GARNIER Luc'"),
    [{ n: 0 }]);
  assert.deepEqual(suite.app.errors, []);
});
