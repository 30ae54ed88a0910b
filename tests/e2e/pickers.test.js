// One native dialog at a time, the file inputs included: while the receipt
// chooser or the save dialog waits for its answer, the import boxes' "Choisir
// des fichiers" and the payments tab's "Choisir un fichier" open no chooser of
// their own, by mouse or by key; once it is answered they open one again, in
// Chromium against the headless server.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const {
  REPO, useSuite, importBatch, nextAnswer, settle, answerDialog, waitForDialogRequests, dialogRequests,
  skipWithoutFileCommands, querySql,
} = require('./harness.js');

const FIXTURES = path.join(REPO, 'tests', 'fixtures');
const suite = useSuite({ serverArgs: ['--now', '2024-03-20T09:00:00+00:00'], enter: true });

const tab = (label) => suite.app.page.click(`.sidebar-nav >> text=${label}`);

// Every press that could open a file input's chooser: a click on each label,
// and Space and Enter on each input (focused, though hidden).
async function pressEveryPicker(page) {
  for (const [label, input] of [['Priorité Facturation', 'file-seances'], ['Facturé vs Payé', 'file-rejets']]) {
    await tab(label);
    await page.click(`label[for="${input}"]`);
    await page.focus('#' + input);
    await page.keyboard.press('Space');
    await page.keyboard.press('Enter');
  }
}

test('while the receipt chooser or the save dialog waits, no file input opens a chooser', async (t) => {
  const { page } = suite.app;
  if (await skipWithoutFileCommands(t, page)) return;
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-vus.pdf'));
  await page.evaluate(() => praxaloTests.invoke('add_expense', {
    ownerName: 'Florence', label: 'Blouses', amountCents: 4200, isFixed: false, incurredOn: '2024-03-12',
    category: 'materiel', recurrence: null,
  }));
  await page.evaluate(() => praxaloTests.refreshExpenses());
  const [{ id }] = querySql(suite.server, "SELECT id FROM expenses WHERE label = 'Blouses'");
  let choosers = 0;
  page.on('filechooser', () => { choosers++; });

  const dialogs = [
    ['attach_expense_file', () => page.click(`#expense-rows button[data-expense-action="joindre"][data-expense-id="${id}"]`)],
    ['save_text_file', () => page.click('text=Exporter au format CSV')],
  ];
  for (const [cmd, open] of dialogs) {
    const asked = (await dialogRequests(suite.server)).length;
    await tab('Export Comptable');
    await open();
    await waitForDialogRequests(suite.server, asked + 1);
    await pressEveryPicker(page);

    // the native dialog is cancelled; a press then opens a chooser, the first of this round
    const answered = nextAnswer(page, cmd);
    await answerDialog(suite.server, null);
    await answered;
    await settle(page);
    const before = choosers;
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('label[for="file-rejets"]')]);
    assert.equal(choosers - before, 1, cmd);
    assert.equal(before, dialogs.findIndex((d) => d[0] === cmd), cmd + ': a chooser opened while the dialog waited');
    assert.equal((await dialogRequests(suite.server)).length, asked + 1);
    await chooser.setFiles([]);
  }
  assert.deepEqual(suite.app.errors, []);
});
