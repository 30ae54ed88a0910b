// Work that comes back late or again: an import that ends after its profile
// logged out, a search answer overtaken by a newer query, a statement picked
// again under the same path, and what an undo or a reset leaves in the search
// and the import card, in Chromium against the headless server.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  REPO, useSuite, enterApp, importBatch, nextAnswer, settle, quiet, cellTexts, querySql, loginApp, waitForAlerts,
  holdCommand, importBehindThePage,
} = require('./harness.js');
const { buildStatement, dataLine, periodLine, ownerHeader } = require('../fixtures/make-fixtures.js');

const FIXTURES = path.join(REPO, 'tests', 'fixtures');
const suite = useSuite({ serverArgs: ['--now', '2024-03-20T09:00:00+00:00'], enter: true });

const isActive = (id) => suite.app.page.$eval('#' + id, (e) => e.classList.contains('active'));
const resultLines = (id) => suite.app.page.$$eval('#' + id + ' .import-result', (l) => l.map((x) => x.textContent));
const count = (sql) => querySql(suite.server, sql)[0].n;

// Back to an empty database, with no review open, the dashboard emptied.
async function emptyDatabase(page) {
  await page.evaluate(() => praxaloTests.invoke('reset_database'));
  await page.evaluate(() => praxaloTests.refreshPendingAmbiguities());
  await page.evaluate(() => praxaloTests.refreshDashboard());
}

// Starts the import of a statement whose rows the review would hold, and logs
// out while its command is held; `finish` lets it end and waits until the page
// is quiet again.
async function logoutDuringImport(page) {
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-vus.pdf'));
  const held = await holdCommand(page, 'import_pdf_report');
  const imported = nextAnswer(page, 'import_pdf_report');
  await page.setInputFiles('#file-seances', path.join(FIXTURES, 'statement-doute.pdf'));
  await held.reached;
  await page.click('.sidebar-footer >> text=Déconnexion');
  return async () => {
    held.release();
    await imported;
    await quiet(page);
    await held.stop();
  };
}

test('a logout while an import is in flight leaves the login screen on top: no review, no message box', async () => {
  const { page, alerts, calls } = suite.app;
  const finish = await logoutDuringImport(page);
  assert.ok(await isActive('auth-screen'));
  const seen = alerts.length;
  const sent = calls.length;
  await finish();

  // the rows wait in the database, but nothing of the batch reached the screen
  assert.equal(count("SELECT COUNT(*) AS n FROM pending_ambiguities WHERE status = 'pending'"), 4);
  assert.ok(await page.isVisible('#auth-screen'));
  assert.ok(!(await page.isVisible('#app-content')));
  assert.equal(await isActive('ambiguity-modal-overlay'), false);
  assert.equal(alerts.length, seen);
  assert.deepEqual(calls.slice(sent).map((c) => c.cmd), []);
  // whoever has the PIN sees the review at once
  await loginApp(page, 'Florence');
  await page.waitForSelector('#ambiguity-modal-overlay.active');
  await emptyDatabase(page);
});

// Waits for the review to show the four rows that statement-doute.pdf holds.
async function reviewOfTheHeldBatch(page) {
  await page.waitForSelector('#ambiguity-modal-overlay.active');
  await page.waitForFunction(() => document.querySelectorAll('#ambiguity-list .ambiguity-card').length === 4);
  assert.equal(await page.textContent('#badge-ambiguites'), '4');
}

test('a batch that ends after a new login reviews its held rows in that session, without its lines', async () => {
  const { page, alerts } = suite.app;
  // the same profile again, then another one: whoever is open when the batch ends
  for (const [nom, enter] of [['Florence', (p) => loginApp(p, 'Florence')], ['Bastien', (p) => enterApp(p, 'Bastien')]]) {
    const finish = await logoutDuringImport(page);
    await enter(page);
    assert.equal(await isActive('ambiguity-modal-overlay'), false, nom);
    const seen = alerts.length;
    await finish();

    assert.equal(await page.textContent('#current-user-display'), nom);
    await reviewOfTheHeldBatch(page);
    assert.ok(!(await resultLines('nom-fichier-seances')).some((l) => l.startsWith('statement-doute.pdf')), nom);
    assert.equal(alerts.length, seen, nom);
    await emptyDatabase(page);
    await page.click('.sidebar-footer >> text=Déconnexion');
    await loginApp(page, 'Florence');
  }
});

test('"Actualiser le tableau de bord" brings up rows held behind the page', async () => {
  const { page } = suite.app;
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-vus.pdf'));
  // another program on the same database holds four rows; the page was told nothing
  assert.equal(count("SELECT COUNT(*) AS n FROM pending_ambiguities WHERE status = 'pending'"), 0);
  await importBehindThePage(page, path.join(FIXTURES, 'statement-doute.pdf'));
  assert.equal(await isActive('ambiguity-modal-overlay'), false);

  await page.click('#btn-croiser');
  await reviewOfTheHeldBatch(page);
  await emptyDatabase(page);
});

test('a logout during the first of three picked files: all three go in unseen, the next login reviews them', async () => {
  const { page, alerts, calls } = suite.app;
  const names = ['statement-vus.pdf', 'statement-doute.pdf', 'statement-facture.pdf'];
  // the first file's command waits until the logout, 0.5 s into the batch
  const held = await holdCommand(page, 'import_pdf_report', (args) => args.meta.fileName === names[0]);
  const picked = Date.now();
  await page.setInputFiles('#file-seances', names.map((n) => path.join(FIXTURES, n)));
  await held.reached;
  await page.waitForTimeout(Math.max(0, picked + 500 - Date.now()));
  assert.deepEqual(await resultLines('nom-fichier-seances'), [names[0] + ' : import en cours...']);
  await page.click('.sidebar-footer >> text=Déconnexion');
  const seen = alerts.length;
  const sent = calls.length;
  held.release();

  // every file goes in, in order, while the login screen stays as it is
  const history = () => querySql(suite.server, 'SELECT file_name FROM import_batches ORDER BY id')
    .map((r) => r.file_name);
  const deadline = Date.now() + 60000;
  while (history().length < names.length && Date.now() < deadline) await page.waitForTimeout(100);
  await quiet(page);
  await held.stop();
  assert.deepEqual(history(), names);
  assert.deepEqual(calls.slice(sent).map((c) => [c.cmd, c.args && c.args.meta ? c.args.meta.fileName : null]),
    names.slice(1).map((n) => ['import_pdf_report', n]));
  assert.ok(await isActive('auth-screen'));
  assert.ok(!(await page.isVisible('#app-content')));
  assert.deepEqual(await page.$$eval('.modal-overlay.active', (l) => l.map((o) => o.id)), []);
  assert.equal(alerts.length, seen);
  assert.deepEqual(await resultLines('nom-fichier-seances'), []);

  // the next login: the held rows of the second file are reviewed, no line of the batch shows
  await loginApp(page, 'Florence');
  await page.waitForSelector('#ambiguity-modal-overlay.active');
  const rows = await page.$$eval('#ambiguity-list .ambiguity-description', (l) => l.map((p) => p.textContent));
  assert.deepEqual(rows, [
    '2024-03-19 — DUPOND Jean — AMK 8 (17.20 €)',
    '2024-03-19 — MARTINS Léa — AMK 7 (15.05 €)',
    '2024-03-07 — DUPONT Jean — AMK 8 (18.20 €)',
    '2024-03-06 — LEFÈVRE Éloïse — NMI 10 (23.00 €)',
  ]);
  assert.deepEqual(await resultLines('nom-fichier-seances'), []);
  assert.equal(alerts.length, seen);
  await emptyDatabase(page);
});

test('a search answer that arrives after the query changed is dropped', async () => {
  const { page } = suite.app;
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-vus.pdf'));
  const searched = (query) => page.waitForResponse((res) => res.url().endsWith('/ipc') &&
    JSON.parse(res.request().postData()).cmd === 'search_patients' &&
    JSON.parse(res.request().postData()).args.query === query);
  const names = async () => (await cellTexts(page, '#search-result-rows')).map((r) => r[0]);

  // a newer query is answered first; the older answer comes after it
  let held = await holdCommand(page, 'search_patients', (args) => args.query === 'du');
  let late = searched('du');
  await page.fill('#patient-search-input', 'du');
  await held.reached;
  const newer = searched('ma');
  await page.fill('#patient-search-input', 'ma');
  await newer;
  await settle(page);
  assert.deepEqual(await names(), ['MARTIN Léa']);
  held.release();
  await late;
  await settle(page);
  await held.stop();
  assert.deepEqual(await names(), ['MARTIN Léa']);

  // the field fell under two characters meanwhile: the table stays hidden and empty
  held = await holdCommand(page, 'search_patients', (args) => args.query === 'du');
  late = searched('du');
  await page.fill('#patient-search-input', 'du');
  await held.reached;
  await page.fill('#patient-search-input', 'd');
  await page.waitForFunction(() => document.getElementById('patient-search-table').style.display === 'none');
  held.release();
  await late;
  await settle(page);
  await held.stop();
  assert.ok(!(await page.isVisible('#patient-search-table')));
  assert.deepEqual(await cellTexts(page, '#search-result-rows'), []);
  await page.fill('#patient-search-input', '');
  await emptyDatabase(page);
});

test('the same path picked again imports again; unchanged, it reads as imported before', async () => {
  const { page } = suite.app;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'praxalo-repick-'));
  const file = path.join(dir, 'etat-du-mois.pdf');
  const head = [[[40, 'FLORENCE LEBLANC']], periodLine('01/04/2024', '30/04/2024'), ownerHeader('FLO')];
  const first = dataLine('02/04/2024', 'FAURE Inès - 030', 'AMK 8', null, '17,20', '3,44');
  const second = dataLine('09/04/2024', 'FAURE Inès - 030', 'AMK 8', null, '17,20', '3,44');
  // picks the file through the page's own picker, as a user would, and waits
  // for the batch to end (a pick that fires nothing fails here, not later)
  const pick = async () => {
    const done = page.waitForResponse((res) => res.url().endsWith('/ipc') &&
      JSON.parse(res.request().postData()).cmd === 'get_pending_ambiguities', { timeout: 5000 });
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'),
      page.click('label[for="file-seances"]')]);
    await chooser.setFiles(file);
    await done;
    await settle(page);
    return resultLines('nom-fichier-seances');
  };
  try {
    fs.writeFileSync(file, await buildStatement([[...head, first]]));
    assert.deepEqual(await pick(), ['etat-du-mois.pdf : 1 nouvelles séances.']);
    // the practice software rewrote the statement with one more session
    fs.writeFileSync(file, await buildStatement([[...head, first, second]]));
    assert.deepEqual(await pick(), ['etat-du-mois.pdf : 1 nouvelles séances, 1 déjà connues.']);
    assert.deepEqual(await pick(), ['etat-du-mois.pdf : déjà importé précédemment, aucun changement.']);
    assert.equal(count("SELECT COUNT(*) AS n FROM import_batches WHERE file_name = 'etat-du-mois.pdf'"), 2);
    assert.equal(count("SELECT COUNT(*) AS n FROM actes"), 2);
    assert.equal(await page.$eval('#file-seances', (i) => i.files.length), 0);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  await emptyDatabase(page);
});

test('after an undo or a reset the search and the import lines show nothing removed', async () => {
  const { page, alerts } = suite.app;
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-vus.pdf'));
  const faure = await buildStatement([[[[40, 'FLORENCE LEBLANC']], periodLine('01/04/2024', '30/04/2024'),
    ownerHeader('FLO'), dataLine('02/04/2024', 'FAURE Inès - 030', 'AMK 8', null, '17,20', '3,44')]]);
  await importBatch(page, '#file-factures', { name: 'faure.pdf', mimeType: 'application/pdf', buffer: Buffer.from(faure) });
  const searchFor = async (query) => {
    const answered = nextAnswer(page, 'search_patients');
    await page.fill('#patient-search-input', query);
    await answered;
    await settle(page);
  };
  const found = async () => (await cellTexts(page, '#search-result-rows')).map((r) => r[0]);
  await searchFor('fau');
  assert.deepEqual(await found(), ['FAURE Inès']);
  const seancesLines = await resultLines('nom-fichier-seances');
  assert.deepEqual(seancesLines, ['statement-vus.pdf : 24 nouvelles séances.']);
  assert.deepEqual(await resultLines('nom-fichier-factures'), ['faure.pdf : 1 nouvelles séances.']);

  // the undo removes the newest file: its patient leaves the search, its line goes
  let seen = alerts.length;
  await page.click('button:has-text("Annuler le dernier import")');
  await page.waitForSelector('#undo-confirm-overlay.active');
  let searched = nextAnswer(page, 'search_patients');
  await page.click('text=Oui, annuler cet import');
  await waitForAlerts(page, alerts, seen + 1);
  await searched;
  await settle(page);
  assert.deepEqual(await cellTexts(page, '#search-result-rows'), [['Aucun patient trouvé.']]);
  assert.deepEqual(await resultLines('nom-fichier-factures'), []);
  assert.deepEqual(await resultLines('nom-fichier-seances'), seancesLines);

  // the reset removes everything: no patient found, no line left
  await searchFor('du');
  assert.deepEqual(await found(), ['DUPONT Jean']);
  seen = alerts.length;
  await page.click('text=Réinitialisation de la base');
  await page.click('button:text-is("Réinitialiser la base")');
  await page.waitForSelector('#reset-confirm-overlay.active');
  await page.fill('#reset-confirm-input', 'SUPPRIMER');
  searched = nextAnswer(page, 'search_patients');
  await page.click('#reset-confirm-overlay button:text-is("Réinitialiser")');
  await waitForAlerts(page, alerts, seen + 1);
  await searched;
  await settle(page);
  assert.deepEqual(await cellTexts(page, '#search-result-rows'), [['Aucun patient trouvé.']]);
  assert.deepEqual(await resultLines('nom-fichier-seances'), []);
  assert.deepEqual(await resultLines('nom-fichier-factures'), []);
  await page.click('text=Réinitialisation de la base');
  await page.fill('#patient-search-input', '');
  assert.deepEqual(suite.app.errors, []);
});
