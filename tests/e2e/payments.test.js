// The payments tab: a picked file's text items are read line by line into the
// rejections table; nothing reaches the backend and the row button does nothing.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { SHOTS, useSuite, settle, cellTexts, waitForAlerts } = require('./harness.js');
const { buildStatement } = require('../fixtures/make-fixtures.js');

const suite = useSuite({ enter: true });

const pdf = async (name, lines) => ({ name, mimeType: 'application/pdf', buffer: Buffer.from(await buildStatement([lines])) });

// Each line of the statement is one baseline; each [x, text] cell one text item.
const RETOURS = [
  [[40, 'RETOURS NOEMIE DU 18/03/2024']],
  [[40, 'DUPONT JEAN - CPAM - Rejet motif 12']],
  [[40, 'Mme DUPONT - CPAM - Rejet']],
  [[40, 'DUPONT - cpam - x']],
  // one entry delivered as three items: no row
  [[40, 'MARTIN LEA'], [160, '- MSA -'], [260, 'Dossier incomplet']],
  [[40, 'BERNARD - CPAM - <img src=x onerror="document.title=1"> & co']],
];

async function analyse() {
  const { page } = suite.app;
  await page.click('text=Lancer l\'analyse des rejets');
}

test('the tab at load, and the analysis without a file', async () => {
  const { page, alerts } = suite.app;
  await page.click('.nav-link:has-text("Facturé vs Payé")');
  assert.equal(await page.textContent('#tab-paiements h3'), 'Suivi des Paiements & Rejets (Retours Noémie)');
  assert.deepEqual(await cellTexts(page, '#result-rejets'),
    [['Module en cours de construction. Importez un fichier pour tester.']]);
  assert.deepEqual(await page.$$eval('#tab-paiements th', (h) => h.map((x) => x.textContent)),
    ['Patient', 'Montant attendu', 'Motif du rejet / Statut', 'Action']);
  const seen = alerts.length;
  await analyse();
  assert.equal(await waitForAlerts(page, alerts, seen + 1), 'Veuillez importer un fichier.');
});

test('each matching text item becomes a row, markup shown literally, nothing sent', async () => {
  const { page, commands } = suite.app;
  await page.setInputFiles('#file-rejets', await pdf('retours.pdf', RETOURS));
  const sent = commands.length;
  await analyse();
  await page.waitForFunction(() => document.querySelectorAll('#result-rejets .btn-action').length === 3);
  const rows = await page.$$eval('#result-rejets tr', (trs) => trs.map((r) => ({
    cells: [...r.cells].map((c) => c.textContent),
    motif: r.querySelector('strong').textContent,
    origine: r.querySelector('small').textContent,
  })));
  assert.deepEqual(rows, [
    { cells: ['DUPONT JEAN', '-', 'Rejet motif 12Origine: CPAM', 'Résoudre'], motif: 'Rejet motif 12', origine: 'Origine: CPAM' },
    { cells: ['DUPONT', '-', 'RejetOrigine: CPAM', 'Résoudre'], motif: 'Rejet', origine: 'Origine: CPAM' },
    {
      cells: ['BERNARD', '-', '<img src=x onerror="document.title=1"> & coOrigine: CPAM', 'Résoudre'],
      motif: '<img src=x onerror="document.title=1"> & co', origine: 'Origine: CPAM',
    },
  ]);
  assert.equal(await page.$$eval('#result-rejets img', (i) => i.length), 0);
  await page.screenshot({ path: path.join(SHOTS, 'payments.png') });

  const before = await page.innerHTML('#result-rejets');
  await page.click('#result-rejets tr:first-child >> text=Résoudre');
  await settle(page);
  assert.equal(await page.innerHTML('#result-rejets'), before);
  assert.equal(commands.length, sent);
  assert.equal(await page.textContent('#nom-fichier-rejets'), '');
});

test('a file that is not a PDF is reported and the table keeps its rows', async () => {
  const { page, alerts } = suite.app;
  const before = await page.innerHTML('#result-rejets');
  await page.setInputFiles('#file-rejets',
    { name: 'retours.csv', mimeType: 'text/csv', buffer: Buffer.from('DUPONT JEAN - CPAM - Rejet\n') });
  const seen = alerts.length;
  await analyse();
  assert.match(await waitForAlerts(page, alerts, seen + 1), /^Erreur lors de la lecture du fichier : ./);
  assert.equal(await page.innerHTML('#result-rejets'), before);
});

test('a readable file without any entry leaves the table empty', async () => {
  const { page } = suite.app;
  await page.setInputFiles('#file-rejets', await pdf('vide.pdf', [[[40, 'Aucun rejet ce mois-ci']]]));
  await analyse();
  await page.waitForFunction(() => document.querySelectorAll('#result-rejets tr').length === 0);
  assert.deepEqual(suite.app.errors, []);
});
