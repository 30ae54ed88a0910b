// The sidebar's destructive actions: the undo of the newest import behind a
// dialog that names its file, and the reset of the imported data behind a
// typed word, with their failures and the dashboard refresh after success.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const {
  REPO, SHOTS, useSuite, importBatch, settle, cellTexts, waitForAlerts, querySql, nextAnswer, holdCommand,
  importBehindThePage, loginApp,
} = require('./harness.js');
const { failNextCommand } = require('./failures.js');
const { ipc } = require('./held-rows.js');

const FIXTURES = path.join(REPO, 'tests', 'fixtures');
const suite = useSuite({ serverArgs: ['--now', '2024-03-20T09:00:00+00:00'], enter: true });

const isOpen = (id) => suite.app.page.$eval('#' + id, (e) => e.classList.contains('active'));
const callsOf = (cmd) => suite.app.calls.filter((c) => c.cmd === cmd).length;
const backdropClick = () => suite.app.page.mouse.click(8, 8);

// Presses a sidebar button and waits for the dialog it opens.
async function openDialog(button, overlayId) {
  await suite.app.page.click(button);
  await suite.app.page.waitForSelector('#' + overlayId + '.active');
}
const openUndoDialog = () => openDialog('button:has-text("Annuler le dernier import")', 'undo-confirm-overlay');
const openResetDialog = () => openDialog('button:text-is("Réinitialiser la base")', 'reset-confirm-overlay');

test('with no import recorded the undo opens no dialog', async () => {
  const { page, alerts } = suite.app;
  const seen = alerts.length;
  await page.click('button:has-text("Annuler le dernier import")');
  assert.equal(await waitForAlerts(page, alerts, seen + 1), 'Aucun import à annuler.');
  await settle(page);
  assert.equal(await isOpen('undo-confirm-overlay'), false);
  assert.equal(callsOf('undo_last_import'), 0);
});

test('a history that cannot be read is reported and opens no dialog', async () => {
  const { page, alerts } = suite.app;
  const seen = alerts.length;
  await failNextCommand(page, 'get_import_history', 'disk I/O error');
  await page.click('button:has-text("Annuler le dernier import")');
  assert.equal(await waitForAlerts(page, alerts, seen + 1), 'Erreur : disk I/O error');
  assert.equal(await isOpen('undo-confirm-overlay'), false);
});

test('the undo dialog names the newest file; Annuler and the backdrop send nothing', async () => {
  const { page } = suite.app;
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-vus.pdf'));
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-facture.pdf'));

  await openUndoDialog();
  assert.equal(await page.textContent('#undo-confirm-message'),
    "Annuler l'import « statement-facture.pdf » ? Toutes les lignes qu'il a ajoutées seront supprimées, " +
    "et celles qu'il a modifiées reviendront à leur état précédent.");
  await page.screenshot({ path: path.join(SHOTS, 'undo-dialog.png') });
  await page.click('#undo-confirm-overlay button:text-is("Annuler")');
  assert.equal(await isOpen('undo-confirm-overlay'), false);

  await openUndoDialog();
  await page.click('#undo-confirm-message'); // inside the box: stays open
  assert.equal(await isOpen('undo-confirm-overlay'), true);
  await backdropClick();
  assert.equal(await isOpen('undo-confirm-overlay'), false);
  await settle(page);
  assert.equal(callsOf('undo_last_import'), 0);
  assert.equal(querySql(suite.server, 'SELECT COUNT(*) AS n FROM import_batches')[0].n, 2);
});

test('undo reports its counters and refreshes the dashboard, newest import first', async () => {
  const { page, alerts } = suite.app;
  const patients = querySql(suite.server, 'SELECT COUNT(*) AS n FROM patients')[0].n;
  assert.ok(patients > 1);

  // the "facturé" statement only filled in invoice numbers: six actes go back
  let seen = alerts.length;
  await openUndoDialog();
  let refreshed = nextAnswer(page, 'get_problematic_patients');
  await page.click('text=Oui, annuler cet import');
  assert.equal(await isOpen('undo-confirm-overlay'), false);
  assert.equal(await waitForAlerts(page, alerts, seen + 1),
    'Import « statement-facture.pdf » annulé.\n0 acte(s) supprimé(s), 6 acte(s) restauré(s), 0 patient(s) retiré(s).');
  await refreshed;
  await page.waitForFunction(() => document.getElementById('billing-progress-percent').textContent === '8%');

  // the first statement created everything: all of it goes
  seen = alerts.length;
  await openUndoDialog();
  assert.match(await page.textContent('#undo-confirm-message'), /^Annuler l'import « statement-vus\.pdf » \?/);
  refreshed = nextAnswer(page, 'get_problematic_patients');
  await page.click('text=Oui, annuler cet import');
  assert.equal(await waitForAlerts(page, alerts, seen + 1),
    `Import « statement-vus.pdf » annulé.\n24 acte(s) supprimé(s), 0 acte(s) restauré(s), ${patients} patient(s) retiré(s).`);
  await refreshed;
  await settle(page);
  assert.deepEqual(await cellTexts(page, '#result-rows'), [['Aucune séance non facturée en attente.']]);
  assert.equal(querySql(suite.server, 'SELECT COUNT(*) AS n FROM actes')[0].n, 0);
});

test('a failing undo is reported with the dialog closed and refreshes nothing', async () => {
  const { page, alerts } = suite.app;
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-vus.pdf'));
  await openUndoDialog();
  const seen = alerts.length;
  const refreshes = callsOf('get_problematic_patients');
  await failNextCommand(page, 'undo_last_import', 'FOREIGN KEY constraint failed');
  await page.click('text=Oui, annuler cet import');
  assert.equal(await waitForAlerts(page, alerts, seen + 1), "Erreur lors de l'annulation : FOREIGN KEY constraint failed");
  await settle(page);
  assert.equal(await isOpen('undo-confirm-overlay'), false);
  assert.equal(callsOf('get_problematic_patients'), refreshes);
  assert.equal(querySql(suite.server, 'SELECT COUNT(*) AS n FROM import_batches')[0].n, 1);
});

const fileNames = () => querySql(suite.server, 'SELECT file_name FROM import_batches ORDER BY id').map((r) => r.file_name);
const undoNames = (name) => new RegExp(`^Annuler l'import « ${name.replace(/\./g, '\\.')} » \\?`);

test('while a batch imports, the undo and the reset are refused with their reason', async () => {
  const { page, alerts } = suite.app;
  assert.deepEqual(fileNames(), ['statement-vus.pdf']);
  const undos = callsOf('undo_last_import');
  const held = await holdCommand(page, 'import_pdf_report', (args) => args.meta.fileName === 'statement-facture.pdf');
  const done = nextAnswer(page, 'get_pending_ambiguities');
  await page.setInputFiles('#file-seances', ['statement-facture.pdf', 'statement-inattendu.pdf']
    .map((n) => path.join(FIXTURES, n)));
  await held.reached;
  const seen = alerts.length;
  await page.click('button:has-text("Annuler le dernier import")');
  assert.equal(await waitForAlerts(page, alerts, seen + 1),
    "Un import est en cours : attendez qu'il soit terminé pour annuler le dernier import.");
  await page.click('text=Réinitialisation de la base');
  await page.click('button:text-is("Réinitialiser la base")');
  assert.equal(await waitForAlerts(page, alerts, seen + 2),
    "Un import est en cours : attendez qu'il soit terminé pour réinitialiser la base.");
  await page.click('text=Réinitialisation de la base');
  assert.equal(await isOpen('undo-confirm-overlay'), false);
  assert.equal(await isOpen('reset-confirm-overlay'), false);
  held.release();
  await done;
  await held.stop();
  await settle(page);

  // once the batch is over, the dialog names its last file
  await openUndoDialog();
  assert.match(await page.textContent('#undo-confirm-message'), undoNames('statement-inattendu.pdf'));
  await page.click('#undo-confirm-overlay button:text-is("Annuler")');
  assert.equal(callsOf('undo_last_import'), undos);
  assert.deepEqual(fileNames(), ['statement-vus.pdf', 'statement-facture.pdf', 'statement-inattendu.pdf']);
});

test('a confirmation whose import is no longer the newest asks again with the new name', async () => {
  const { page, alerts } = suite.app;
  await openUndoDialog();
  assert.match(await page.textContent('#undo-confirm-message'), undoNames('statement-inattendu.pdf'));
  // another program on the same database imports meanwhile
  await importBehindThePage(page, path.join(FIXTURES, 'statement-doute.pdf'), 'autre-poste.pdf');
  const undos = callsOf('undo_last_import');
  const seen = alerts.length;
  const reread = nextAnswer(page, 'get_import_history');
  await page.click('text=Oui, annuler cet import');
  await reread;
  await page.waitForFunction(() => /« autre-poste\.pdf »/.test(document.getElementById('undo-confirm-message').textContent));
  assert.equal(await isOpen('undo-confirm-overlay'), true);
  assert.equal(callsOf('undo_last_import'), undos);
  assert.equal(alerts.length, seen);
  assert.equal(fileNames().length, 4);

  // confirmed again, that very import is undone
  await page.click('text=Oui, annuler cet import');
  assert.match(await waitForAlerts(page, alerts, seen + 1), /^Import « autre-poste\.pdf » annulé\.\n/);
  assert.deepEqual(fileNames(), ['statement-vus.pdf', 'statement-facture.pdf', 'statement-inattendu.pdf']);
});

test('the review never opens under another dialog: it waits for it, then shows what is left', async () => {
  const { page, alerts } = suite.app;
  const pending = () => querySql(suite.server, "SELECT COUNT(*) AS n FROM pending_ambiguities WHERE status = 'pending'")[0].n;
  // four rows held behind the page, whose review is asked for while the undo dialog is open
  await importBehindThePage(page, path.join(FIXTURES, 'statement-doute.pdf'));
  assert.equal(pending(), 4);
  await openUndoDialog();
  assert.match(await page.textContent('#undo-confirm-message'), undoNames('statement-doute.pdf'));
  const listed = nextAnswer(page, 'get_pending_ambiguities');
  await page.evaluate(() => { praxaloTests.refreshPendingAmbiguities(); });
  await listed;
  await settle(page);
  assert.equal(await isOpen('ambiguity-modal-overlay'), false);
  assert.equal(await isOpen('undo-confirm-overlay'), true);

  // the undo takes the held rows away with their import: no review of rows gone
  const seen = alerts.length;
  const refreshed = nextAnswer(page, 'get_problematic_patients');
  await page.click('text=Oui, annuler cet import');
  assert.match(await waitForAlerts(page, alerts, seen + 1), /^Import « statement-doute\.pdf » annulé\./);
  await refreshed;
  await settle(page);
  assert.equal(pending(), 0);
  assert.equal(await isOpen('ambiguity-modal-overlay'), false);

  // with the patient card open, the review waits until the card is closed
  await importBehindThePage(page, path.join(FIXTURES, 'statement-doute.pdf'));
  await page.click('#result-rows a.patient-link >> nth=0');
  await page.waitForSelector('#patient-detail-overlay.active');
  const again = nextAnswer(page, 'get_pending_ambiguities');
  await page.evaluate(() => { praxaloTests.refreshPendingAmbiguities(); });
  await again;
  await settle(page);
  assert.equal(await isOpen('ambiguity-modal-overlay'), false);
  await page.click('#patient-detail-overlay >> text=← Retour');
  await page.waitForSelector('#ambiguity-modal-overlay.active');
  await page.waitForFunction(() => document.querySelectorAll('#ambiguity-list .ambiguity-card').length === 4);
  assert.equal(alerts.length, seen + 1);
  // the rest of the suite starts from one import and nothing held
  await ipc(suite.server, 'reset_database');
  await page.evaluate(() => praxaloTests.refreshPendingAmbiguities());
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-vus.pdf'));
});

test('the danger zone folds open and shut, and a reset does not fold it back', async () => {
  const { page } = suite.app;
  const visible = () => page.isVisible('button:text-is("Réinitialiser la base")');
  assert.equal(await visible(), false);
  await page.click('text=Réinitialisation de la base');
  assert.equal(await visible(), true);
  await page.click('text=Réinitialisation de la base');
  assert.equal(await visible(), false);
  await page.click('text=Réinitialisation de la base');
  assert.equal(await visible(), true);
});

test('only the exact word SUPPRIMER confirms the reset', async () => {
  const { page, alerts } = suite.app;
  const seen = alerts.length;
  await openResetDialog();
  assert.equal(await page.textContent('#reset-confirm-error'), '');
  for (const word of ['supprimer', ' SUPPRIMER', 'SUPPRIMER ', 'SUPPRIMÉR', '']) {
    await page.fill('#reset-confirm-input', word);
    await page.click('#reset-confirm-overlay button:text-is("Réinitialiser")');
    assert.equal(await page.textContent('#reset-confirm-error'), 'Le mot tapé ne correspond pas à SUPPRIMER.', word);
    assert.equal(await isOpen('reset-confirm-overlay'), true, word);
  }
  await page.screenshot({ path: path.join(SHOTS, 'reset-dialog.png') });
  // the error line is reserved space: the buttons did not move when it filled
  assert.ok((await page.$eval('#reset-confirm-error', (e) => e.getBoundingClientRect().height)) >= 18);

  await page.click('#reset-confirm-overlay button:text-is("Annuler")');
  assert.equal(await isOpen('reset-confirm-overlay'), false);
  await openResetDialog();
  assert.equal(await page.inputValue('#reset-confirm-input'), '');
  assert.equal(await page.textContent('#reset-confirm-error'), '');
  await page.fill('#reset-confirm-input', 'SUPPRIMER');
  await backdropClick();
  assert.equal(await isOpen('reset-confirm-overlay'), false);
  await settle(page);
  assert.equal(callsOf('reset_database'), 0);
  assert.equal(alerts.length, seen);
});

test('a failing reset is reported with the dialog closed', async () => {
  const { page, alerts } = suite.app;
  const seen = alerts.length;
  await openResetDialog();
  await page.fill('#reset-confirm-input', 'SUPPRIMER');
  await failNextCommand(page, 'reset_database', 'database is locked');
  await page.click('#reset-confirm-overlay button:text-is("Réinitialiser")');
  assert.equal(await waitForAlerts(page, alerts, seen + 1), 'Erreur lors de la réinitialisation : database is locked');
  assert.equal(await isOpen('reset-confirm-overlay'), false);
  assert.ok(querySql(suite.server, 'SELECT COUNT(*) AS n FROM actes')[0].n > 0);
});

test('a reset empties the imported data, keeps expenses and every profile', async () => {
  const { page, alerts } = suite.app;
  await page.evaluate(() => window.__PRAXALO__.core.invoke('add_expense', {
    ownerName: 'Florence', label: 'Loyer', amountCents: 80000, isFixed: true, incurredOn: '2024-03-01',
    category: 'loyer', recurrence: 'mensuelle',
  }));
  const seen = alerts.length;
  await openResetDialog();
  await page.fill('#reset-confirm-input', 'SUPPRIMER');
  const refreshed = nextAnswer(page, 'get_problematic_patients');
  await page.click('#reset-confirm-overlay button:text-is("Réinitialiser")');
  assert.equal(await waitForAlerts(page, alerts, seen + 1), 'La base de données a été réinitialisée.');
  await refreshed;
  await page.waitForFunction(() =>
    document.getElementById('billing-progress-detail').textContent === 'Aucune séance importée pour le moment.');
  assert.deepEqual(await cellTexts(page, '#result-rows'), [['Aucune séance non facturée en attente.']]);
  for (const table of ['patients', 'actes', 'import_batches', 'patient_aliases']) {
    assert.equal(querySql(suite.server, `SELECT COUNT(*) AS n FROM ${table}`)[0].n, 0, table);
  }
  assert.equal(querySql(suite.server, 'SELECT COUNT(*) AS n FROM expenses')[0].n, 1);
  assert.equal(await page.isVisible('button:text-is("Réinitialiser la base")'), true);

  await page.click('text=Déconnexion');
  assert.deepEqual(await page.$$eval('#select-session option', (o) => o.map((x) => x.textContent)), ['Florence']);
  assert.deepEqual(suite.app.errors, []);
});

test('Return in the confirmation field answers as the button does', async () => {
  const { page, alerts } = suite.app;
  await loginApp(page, 'Florence');
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-vus.pdf'));
  const seen = alerts.length;
  const resets = callsOf('reset_database');
  if (!(await page.isVisible('button:text-is("Réinitialiser la base")'))) await page.click('text=Réinitialisation de la base');
  await openResetDialog();
  await page.fill('#reset-confirm-input', 'supprimer');
  await page.press('#reset-confirm-input', 'Enter');
  assert.equal(await page.textContent('#reset-confirm-error'), 'Le mot tapé ne correspond pas à SUPPRIMER.');
  assert.equal(await isOpen('reset-confirm-overlay'), true);

  await page.fill('#reset-confirm-input', 'SUPPRIMER');
  const refreshed = nextAnswer(page, 'get_problematic_patients');
  await page.press('#reset-confirm-input', 'Enter');
  assert.equal(await waitForAlerts(page, alerts, seen + 1), 'La base de données a été réinitialisée.');
  await refreshed;
  assert.equal(await isOpen('reset-confirm-overlay'), false);
  assert.equal(callsOf('reset_database'), resets + 1);
  assert.equal(querySql(suite.server, 'SELECT COUNT(*) AS n FROM actes')[0].n, 0);
  assert.deepEqual(suite.app.errors, []);
});
