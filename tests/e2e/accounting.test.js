// The accounting card of the "Export Comptable" tab: the revenue basis kept in
// the profile, the four figures, the expense form and its checks, the expense
// table with its receipt and delete buttons, in Chromium against the headless
// server with its clock fixed.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  REPO, SHOTS, useSuite, enterApp, importBatch, nextAnswer, settle, cellTexts, waitForAlerts, openedUrls, querySql,
  answerDialog, dialogRequests, waitForDialogRequests, skipWithoutFileCommands, loginApp, quiet,
} = require('./harness.js');
const { withAnswers } = require('./failures.js');

const FIXTURES = path.join(REPO, 'tests', 'fixtures');
const suite = useSuite({ serverArgs: ['--now', '2024-03-20T09:00:00+00:00'] });

const text = (selector) => suite.app.page.textContent(selector);
const callsOf = (cmd) => suite.app.calls.filter((c) => c.cmd === cmd);
const euros = (cents) => (cents / 100).toFixed(2).replace('.', ',') + ' €';
const storedProfile = (nom) => suite.app.page.evaluate(
  (n) => JSON.parse(localStorage.getItem('praxalo_users')).find((p) => p.nom === n), nom);

async function figures() {
  return [await text('#ca-revenue'), await text('#ca-fixed-charges'), await text('#ca-variable-charges'),
    await text('#ca-net')];
}

async function openExportTab() {
  await suite.app.page.click('.nav-link:has-text("Export Comptable")');
}

// Fills the expense form; a field left undefined keeps what it holds.
async function fillExpense({ label, amount, date, category, isFixed, recurrence }) {
  const { page } = suite.app;
  if (label !== undefined) await page.fill('#expense-label', label);
  if (amount !== undefined) await page.fill('#expense-amount', amount);
  if (date !== undefined) await page.fill('#expense-date', date);
  if (category !== undefined) await page.selectOption('#expense-category', category);
  if (isFixed !== undefined) await page.selectOption('#expense-is-fixed', isFixed);
  if (recurrence !== undefined) await page.selectOption('#expense-recurrence', recurrence);
}

// Presses "Ajouter" and waits for the add and the two refreshes behind it.
async function addExpense(fields) {
  const { page } = suite.app;
  await fillExpense(fields);
  const recomputed = nextAnswer(page, 'compute_ca');
  await page.click('text=Ajouter');
  await recomputed;
  await settle(page);
  return callsOf('add_expense').at(-1).args;
}

async function logoutAndLogin(nom) {
  const { page } = suite.app;
  await page.click('text=Déconnexion');
  const loaded = Promise.all([nextAnswer(page, 'compute_ca'), nextAnswer(page, 'list_expenses')]);
  await loginApp(page, nom);
  await loaded;
  await settle(page);
}

test('the card at load, then a profile without a basis opens on "Séances payées"', async () => {
  const { page } = suite.app;
  assert.deepEqual(await figures(), ['0,00 €', '0,00 €', '0,00 €', '0,00 €']);
  assert.deepEqual(await cellTexts(page, '#expense-rows'), []);
  assert.equal(await page.inputValue('#expense-category'), 'autre');
  assert.equal(await page.inputValue('#expense-is-fixed'), 'true');
  assert.equal(await page.inputValue('#expense-recurrence'), '');
  assert.deepEqual(await page.$$eval('.expense-table th', (h) => h.map((x) => x.textContent)),
    ['Date', 'Libellé', 'Catégorie', 'Type', 'Récurrence', 'Montant', 'Justificatif', '']);

  const loaded = Promise.all([nextAnswer(page, 'compute_ca'), nextAnswer(page, 'list_expenses')]);
  await enterApp(page);
  await loaded;
  await settle(page);
  assert.equal((await storedProfile('Florence')).caBasis, undefined);
  await openExportTab();
  assert.equal(await page.inputValue('#profil-basis'), 'paye');
  assert.ok(await page.isVisible('#profil-paye-note'));
  assert.deepEqual(callsOf('compute_ca').map((c) => c.args),
    [{ ownerName: 'Florence', basis: 'paye', periodStart: null, periodEnd: null }]);
  assert.deepEqual(callsOf('list_expenses').map((c) => c.args), [{ ownerName: 'Florence' }]);
  assert.deepEqual(await cellTexts(page, '#expense-rows'), [['Aucune charge enregistrée.']]);
  assert.equal(await page.getAttribute('#expense-rows td', 'colspan'), '8');
  assert.deepEqual(await figures(), ['0,00 €', '0,00 €', '0,00 €', '0,00 €']);
});

test('the basis: stored in the profile, recomputed on change only, kept across logins', async () => {
  const { page } = suite.app;
  await page.click('.nav-link:has-text("Priorité Facturation")');
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-vus.pdf'));
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-facture.pdf'));
  // an import leaves the revenue cards alone
  assert.equal(callsOf('compute_ca').length, 1);
  await openExportTab();
  assert.equal(await text('#ca-revenue'), '0,00 €');

  const [{ vu, facture }] = querySql(suite.server, 'SELECT SUM(retro_cents) AS vu, ' +
    'SUM(CASE WHEN invoice_number IS NOT NULL THEN retro_cents ELSE 0 END) AS facture FROM actes');
  assert.ok(vu > facture && facture > 0);
  for (const [basis, cents] of [['vu', vu], ['facture', facture], ['paye', 0]]) {
    const answered = nextAnswer(page, 'compute_ca');
    await page.selectOption('#profil-basis', basis);
    await answered;
    await settle(page);
    assert.equal(callsOf('compute_ca').at(-1).args.basis, basis);
    assert.equal((await storedProfile('Florence')).caBasis, basis);
    assert.equal(await page.isVisible('#profil-paye-note'), basis === 'paye', basis);
    assert.deepEqual(await figures(), [euros(cents), '0,00 €', '0,00 €', euros(cents)], basis);
  }
  await page.selectOption('#profil-basis', 'vu');
  await settle(page);
  // the other fields of the profile are kept
  const profil = await storedProfile('Florence');
  assert.equal(profil.email, 'flo@example.fr');
  assert.equal(typeof profil.pinHash, 'string');

  await logoutAndLogin('Florence');
  assert.equal(await page.inputValue('#profil-basis'), 'vu');
  assert.ok(!(await page.isVisible('#profil-paye-note')));
  assert.equal(callsOf('compute_ca').at(-1).args.basis, 'vu');
  assert.equal(await text('#ca-revenue'), euros(vu));
});

test('the form check refuses and sends nothing', async () => {
  const { page, alerts } = suite.app;
  const cases = [
    { why: 'empty label', label: '', amount: '10', date: '2024-03-01' },
    { why: 'label of spaces', label: '   ', amount: '10', date: '2024-03-01' },
    { why: 'no amount', label: 'Loyer', amount: '', date: '2024-03-01' },
    { why: 'zero amount', label: 'Loyer', amount: '0', date: '2024-03-01' },
    { why: 'negative amount', label: 'Loyer', amount: '-5', date: '2024-03-01' },
    { why: 'less than a cent', label: 'Loyer', amount: '0.004', date: '2024-03-01' },
    { why: 'no date', label: 'Loyer', amount: '10', date: '' },
  ];
  const sent = callsOf('add_expense').length;
  let n = alerts.length;
  for (const c of cases) {
    await fillExpense(c);
    await page.click('text=Ajouter');
    assert.equal(await waitForAlerts(page, alerts, ++n), 'Veuillez renseigner un libellé, un montant positif et une date.',
      c.why);
    // the form keeps what was typed
    assert.equal(await page.inputValue('#expense-label'), c.label, c.why);
  }
  await settle(page);
  assert.equal(callsOf('add_expense').length, sent);
  assert.deepEqual(querySql(suite.server, 'SELECT COUNT(*) AS n FROM expenses'), [{ n: 0 }]);
});

test('amounts become cents; a successful add empties the form but keeps category and type', async () => {
  const { page } = suite.app;
  const cases = [
    { amount: '19.99', cents: 1999 },
    { amount: '0.1', cents: 10 },
    // read exactly, never through a binary product: 1.15 × 100 lies just below 115
    { amount: '1.15', cents: 115 },
    { amount: '12,34', cents: 1234 },
  ];
  await fillExpense({ category: 'materiel', isFixed: 'false' });
  for (const [i, c] of cases.entries()) {
    const args = await addExpense({ label: '  Bandes ' + i + ' ', amount: c.amount, date: '2024-03-0' + (i + 1),
      recurrence: 'mensuelle' });
    assert.deepEqual(Object.entries(args), [['ownerName', 'Florence'], ['label', 'Bandes ' + i],
      ['amountCents', c.cents], ['isFixed', false], ['incurredOn', '2024-03-0' + (i + 1)], ['category', 'materiel'],
      ['recurrence', 'mensuelle']], c.amount);
    assert.deepEqual(await Promise.all(['#expense-label', '#expense-amount', '#expense-date', '#expense-recurrence',
      '#expense-category', '#expense-is-fixed'].map((s) => page.inputValue(s))), ['', '', '', '', 'materiel', 'false']);
  }
  assert.deepEqual(querySql(suite.server, 'SELECT label, amount_cents AS c, is_fixed AS f, recurrence AS r ' +
    'FROM expenses ORDER BY id'), cases.map((c, i) => ({ label: 'Bandes ' + i, c: c.cents, f: 0, r: 'mensuelle' })));
  // newest date first, as the backend lists them
  assert.deepEqual(await cellTexts(page, '#expense-rows'), [...cases.entries()].reverse().map(([i, c]) =>
    ['2024-03-0' + (i + 1), 'Bandes ' + i, 'Matériel médical', 'Variable', 'Mensuelle', euros(c.cents),
      'Joindre un justificatif', 'Supprimer']));
  for (const id of querySql(suite.server, 'SELECT id FROM expenses').map((r) => r.id)) {
    await page.evaluate((i) => praxaloTests.supprimerCharge(i), id);
  }
  await settle(page);
  assert.deepEqual(await cellTexts(page, '#expense-rows'), [['Aucune charge enregistrée.']]);
});

// Typed one key at a time, as the user types: the field keeps every key pressed,
// and what is recorded is the amount typed or nothing at all.
test('amounts typed key by key as a French user writes them', async () => {
  const { page, alerts } = suite.app;
  const accepted = [
    ['19,99', 1999], ['19.99', 1999], ['1 234,56', 123456], ['1\u00a0234,56', 123456], ['12,50 €', 1250],
    ['12,50€', 1250], ['1 234 567,8', 123456780], ['800', 80000], ['0,5', 50], ['1\u202f000', 100000],
  ];
  const refused = [
    // more decimals than cents: no other amount is recorded in their place
    '12,345', '1.005', '0,004',
    // mixed or misplaced separators, groups that are not thousands
    '1.234,56', '1,234.56', '12 34,50', '1234 567', '12,', ',50', '12,5,0', '12 €50',
    // no amount, or not a positive one
    'abc', '-5', '0,00', '+3', '1e3', '€ 12', '12,50 $', '19,99 euros',
  ];
  const field = page.locator('#expense-amount');
  const typeAmount = async (amount) => {
    await page.fill('#expense-amount', '');
    await field.pressSequentially(amount);
  };
  const sentBefore = callsOf('add_expense').length;
  let n = alerts.length;
  for (const amount of refused) {
    await page.fill('#expense-label', 'Fournitures');
    await page.fill('#expense-date', '2024-03-05');
    await typeAmount(amount);
    await page.click('text=Ajouter');
    assert.equal(await waitForAlerts(page, alerts, ++n), 'Veuillez renseigner un libellé, un montant positif et une date.',
      JSON.stringify(amount));
    // the field keeps what was typed, so that it can be corrected
    assert.equal(await page.inputValue('#expense-amount'), amount, JSON.stringify(amount));
  }
  await settle(page);
  assert.equal(callsOf('add_expense').length, sentBefore);
  assert.deepEqual(querySql(suite.server, 'SELECT COUNT(*) AS n FROM expenses'), [{ n: 0 }]);

  for (const [i, [amount, cents]] of accepted.entries()) {
    await page.fill('#expense-label', 'Fournitures ' + i);
    await page.fill('#expense-date', '2024-03-05');
    await typeAmount(amount);
    assert.equal(await page.inputValue('#expense-amount'), amount, JSON.stringify(amount));
    const args = await addExpense({});
    assert.equal(args.amountCents, cents, JSON.stringify(amount));
    assert.deepEqual(querySql(suite.server, `SELECT amount_cents AS c FROM expenses WHERE label = 'Fournitures ${i}'`),
      [{ c: cents }], JSON.stringify(amount));
    assert.equal(await page.inputValue('#expense-amount'), '');
  }
  assert.equal(alerts.length, n);
  for (const id of querySql(suite.server, 'SELECT id FROM expenses').map((r) => r.id)) {
    await page.evaluate((i) => praxaloTests.supprimerCharge(i), id);
  }
  await settle(page);
  assert.deepEqual(querySql(suite.server, 'SELECT COUNT(*) AS n FROM expenses'), [{ n: 0 }]);
});

test('the figures: monthly charges counted per month, net below zero, each profile its own charges', async () => {
  const { page } = suite.app;
  const revenue = querySql(suite.server, 'SELECT SUM(retro_cents) AS c FROM actes')[0].c;
  // today is 2024-03-20: a monthly charge of January counts three times
  await addExpense({ label: 'Loyer', amount: '800', date: '2024-01-31', category: 'loyer', isFixed: 'true',
    recurrence: 'mensuelle' });
  await addExpense({ label: 'Essence', amount: '35.50', date: '2024-03-02', category: 'essence', isFixed: 'false',
    recurrence: '' });
  assert.deepEqual(await figures(), [euros(revenue), euros(240000), euros(3550), euros(revenue - 240000 - 3550)]);
  assert.match(await text('#ca-net'), /^-\d+,\d\d €$/);
  assert.deepEqual(await cellTexts(page, '#expense-rows'), [
    ['2024-03-02', 'Essence', 'Essence / Transport', 'Variable', '—', '35,50 €', 'Joindre un justificatif', 'Supprimer'],
    ['2024-01-31', 'Loyer', 'Loyer / Local', 'Fixe', 'Mensuelle', '800,00 €', 'Joindre un justificatif', 'Supprimer'],
  ]);
  await page.setViewportSize({ width: 1280, height: 1300 });
  await page.screenshot({ path: path.join(SHOTS, 'accounting.png') });
  await page.setViewportSize({ width: 1280, height: 800 });

  // a second profile sees the same revenue and none of these charges
  await page.click('text=Déconnexion');
  const loaded = Promise.all([nextAnswer(page, 'compute_ca'), nextAnswer(page, 'list_expenses')]);
  await enterApp(page, 'Marc');
  await loaded;
  await settle(page);
  assert.equal(await page.inputValue('#profil-basis'), 'paye');
  assert.deepEqual(await cellTexts(page, '#expense-rows'), [['Aucune charge enregistrée.']]);
  assert.deepEqual(await figures(), ['0,00 €', '0,00 €', '0,00 €', '0,00 €']);
  await page.selectOption('#profil-basis', 'facture');
  await logoutAndLogin('Florence');
  // Florence's basis was not touched by Marc's choice
  assert.equal(await page.inputValue('#profil-basis'), 'vu');
  assert.equal((await storedProfile('Marc')).caBasis, 'facture');
  assert.equal(await text('#ca-fixed-charges'), euros(240000));
});

test('rows from the backend: raw category escaped, recurrence words, markup shown literally', async () => {
  const { page } = suite.app;
  await page.evaluate(async () => {
    await praxaloTests.invoke('add_expense', { ownerName: 'Florence', label: '<img src=x onerror="window.pwned=1">Stylo',
      amountCents: 250, isFixed: true, incurredOn: '2023-12-01', category: '<b>cadeaux</b>', recurrence: 'Mensuelle' });
    await praxaloTests.invoke('add_expense', { ownerName: 'Florence', label: "Cotisation URSSAF", amountCents: 1,
      isFixed: false, incurredOn: '2023-12-01', category: 'autre', recurrence: 'annuelle' });
    await praxaloTests.refreshExpenses();
  });
  const rows = await cellTexts(page, '#expense-rows');
  assert.deepEqual(rows.slice(2), [
    ['2023-12-01', 'Cotisation URSSAF', 'Autre', 'Variable', '—', '0,01 €', 'Joindre un justificatif', 'Supprimer'],
    ['2023-12-01', '<img src=x onerror="window.pwned=1">Stylo', '<b>cadeaux</b>', 'Fixe', '—', '2,50 €',
      'Joindre un justificatif', 'Supprimer'],
  ]);
  assert.equal(await page.$$eval('#expense-rows img, #expense-rows b', (e) => e.length), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  // the buttons carry nothing but the numeric id and their action
  const attrs = await page.$$eval('#expense-rows button', (b) => b.map((x) => x.getAttributeNames().sort().join(' ')));
  assert.ok(attrs.every((a) => a === 'class data-expense-action data-expense-id type'), JSON.stringify(attrs));
});

test('delete: no confirmation, then the table and after it the cards', async () => {
  const { page } = suite.app;
  const [{ id }] = querySql(suite.server, "SELECT id FROM expenses WHERE label = 'Essence'");
  const from = suite.app.calls.length;
  const recomputed = nextAnswer(page, 'compute_ca');
  await page.click(`#expense-rows button[data-expense-action="supprimer"][data-expense-id="${id}"]`);
  await recomputed;
  await settle(page);
  assert.deepEqual(suite.app.calls.slice(from).map((c) => c.cmd), ['delete_expense', 'list_expenses', 'compute_ca']);
  assert.deepEqual(suite.app.calls[from].args, { expenseId: id });
  assert.deepEqual(querySql(suite.server, `SELECT COUNT(*) AS n FROM expenses WHERE id = ${id}`), [{ n: 0 }]);
  assert.ok(!(await cellTexts(page, '#expense-rows')).some((r) => r[1] === 'Essence'));
  assert.equal(await text('#ca-variable-charges'), '0,01 €');
});

test('failing commands: the action message, the form kept; refresh failures leave the view', async () => {
  const { page, alerts } = suite.app;
  const answers = {};
  let n = alerts.length;
  await withAnswers(page, answers, async () => {
    answers.add_expense = { err: 'database is locked' };
    await fillExpense({ label: 'Tapis', amount: '49.90', date: '2024-03-10' });
    await page.click('text=Ajouter');
    assert.equal(await waitForAlerts(page, alerts, ++n), "Erreur lors de l'ajout de la charge : database is locked");
    assert.deepEqual([await page.inputValue('#expense-label'), await page.inputValue('#expense-amount'),
      await page.inputValue('#expense-date')], ['Tapis', '49.90', '2024-03-10']);

    answers.delete_expense = { err: 'disk I/O error' };
    const before = callsOf('list_expenses').length;
    await page.click('#expense-rows button[data-expense-action="supprimer"]');
    assert.equal(await waitForAlerts(page, alerts, ++n), 'Erreur lors de la suppression : disk I/O error');
    answers.attach_expense_file = { err: 'No such file or directory (os error 2)' };
    await page.click('#expense-rows button[data-expense-action="joindre"]');
    assert.equal(await waitForAlerts(page, alerts, ++n),
      "Erreur lors de l'ajout du justificatif : No such file or directory (os error 2)");
    await settle(page);
    assert.equal(callsOf('list_expenses').length, before);

    const shown = [await figures(), await cellTexts(page, '#expense-rows')];
    answers.compute_ca = { err: "base de calcul inconnue: ''" };
    answers.list_expenses = { err: 'disk I/O error' };
    const logged = Promise.all(['compute_ca failed', 'list_expenses failed'].map((line) =>
      page.waitForEvent('console', (m) => m.text().startsWith(line))));
    await page.selectOption('#profil-basis', 'paye');
    await page.evaluate(() => praxaloTests.refreshExpenses());
    await logged;
    // the note follows the basis even though the command failed
    assert.ok(await page.isVisible('#profil-paye-note'));
    assert.deepEqual([await figures(), await cellTexts(page, '#expense-rows')], shown);
  });
  await page.selectOption('#profil-basis', 'vu');
  await page.fill('#expense-label', '');
  await page.fill('#expense-amount', '');
  await page.fill('#expense-date', '');
  await settle(page);
});

test('receipts: a cancelled picker changes nothing, an attached one is copied and opened', async (t) => {
  const { page, alerts } = suite.app;
  if (await skipWithoutFileCommands(t, page)) return;
  const [{ id }] = querySql(suite.server, "SELECT id FROM expenses WHERE label = 'Loyer'");
  const joindre = `#expense-rows button[data-expense-action="joindre"][data-expense-id="${id}"]`;
  let n = alerts.length;

  // an expense without a receipt: the backend's text behind the action's prefix
  await page.evaluate((i) => praxaloTests.voirJustificatif(i), id);
  assert.equal(await waitForAlerts(page, alerts, ++n),
    "Erreur lors de l'ouverture du justificatif : Aucun justificatif enregistré pour cette charge.");

  await answerDialog(suite.server, null);
  const lists = callsOf('list_expenses').length;
  const cancelled = nextAnswer(page, 'attach_expense_file');
  await page.click(joindre);
  await cancelled;
  await settle(page);
  assert.equal(callsOf('list_expenses').length, lists);
  assert.equal(alerts.length, n);
  assert.deepEqual(querySql(suite.server, `SELECT attachment_path AS p FROM expenses WHERE id = ${id}`), [{ p: null }]);
  assert.deepEqual((await dialogRequests(suite.server)).at(-1),
    { kind: 'open', filters: [{ name: 'Justificatif', extensions: ['pdf', 'png', 'jpg', 'jpeg', 'heic'] }] });

  // a picked file that cannot be read: the system's text, nothing stored
  await answerDialog(suite.server, path.join(suite.server.dataDir, 'absent.pdf'));
  await page.click(joindre);
  assert.match(await waitForAlerts(page, alerts, ++n),
    /^Erreur lors de l'ajout du justificatif : .+ \(os error 2\)$/);
  assert.deepEqual(querySql(suite.server, `SELECT attachment_path AS p FROM expenses WHERE id = ${id}`), [{ p: null }]);

  const receipt = path.join(suite.server.dataDir, 'Quittance mars.PDF');
  fs.writeFileSync(receipt, '%PDF-1.4 quittance');
  await answerDialog(suite.server, receipt);
  const listed = nextAnswer(page, 'list_expenses');
  const computes = callsOf('compute_ca').length;
  await page.click(joindre);
  await listed;
  await settle(page);
  assert.equal(callsOf('compute_ca').length, computes);
  const [{ p }] = querySql(suite.server, `SELECT attachment_path AS p FROM expenses WHERE id = ${id}`);
  assert.equal(path.dirname(p), path.join(suite.server.dataDir, 'attachments'));
  assert.match(path.basename(p), new RegExp(`^expense_${id}_\\d+\\.PDF$`));
  assert.equal(fs.readFileSync(p, 'utf8'), '%PDF-1.4 quittance');
  const row = (await cellTexts(page, '#expense-rows')).find((r) => r[1] === 'Loyer');
  assert.equal(row[6], 'Voir le justificatif');

  await page.click(`#expense-rows button[data-expense-action="voir"][data-expense-id="${id}"]`);
  await settle(page);
  assert.equal((await openedUrls(suite.server)).at(-1), p);
  assert.equal(alerts.length, n);

  // deleting the expense keeps the copied receipt
  await page.click(`#expense-rows button[data-expense-action="supprimer"][data-expense-id="${id}"]`);
  await settle(page);
  assert.ok(fs.existsSync(p));
  assert.deepEqual(suite.app.errors, []);
});

test('one native chooser at a time: a press while the receipt chooser is open opens nothing', async (t) => {
  const { page, alerts } = suite.app;
  if (await skipWithoutFileCommands(t, page)) return;
  await addExpense({ label: 'Blouses', amount: '42', date: '2024-03-12' });
  await addExpense({ label: 'Gel', amount: '9', date: '2024-03-13' });
  const idOf = (label) => querySql(suite.server, `SELECT id FROM expenses WHERE label = '${label}'`)[0].id;
  const button = (action, label) =>
    `#expense-rows button[data-expense-action="${action}"][data-expense-id="${idOf(label)}"]`;
  const shown = alerts.length;
  const dialogs = (await dialogRequests(suite.server)).length;
  const attaches = callsOf('attach_expense_file').length;

  // the first press opens the chooser; while it waits, the same button pressed
  // again (by a key, as the chooser's keys reach the page) and another row's
  // button open nothing
  await page.click(button('joindre', 'Blouses'));
  await waitForDialogRequests(suite.server, dialogs + 1);
  await page.focus(button('joindre', 'Blouses'));
  await page.keyboard.press('Enter');
  await page.click(button('joindre', 'Gel'));
  await quiet(page);
  assert.equal(callsOf('attach_expense_file').length, attaches + 1);
  assert.equal((await dialogRequests(suite.server)).length, dialogs + 1);

  // the chooser's answer is handled as always
  const receipt = path.join(suite.server.dataDir, 'blouses.png');
  fs.writeFileSync(receipt, 'png');
  const listed = nextAnswer(page, 'list_expenses');
  await answerDialog(suite.server, receipt);
  await listed;
  await settle(page);
  const stored = (label) =>
    querySql(suite.server, `SELECT attachment_path AS p FROM expenses WHERE label = '${label}'`)[0].p;
  assert.match(path.basename(stored('Blouses')), new RegExp(`^expense_${idOf('Blouses')}_\\d+\\.png$`));
  assert.equal(stored('Gel'), null);
  assert.equal((await cellTexts(page, '#expense-rows')).find((r) => r[1] === 'Blouses')[6], 'Voir le justificatif');
  assert.equal(alerts.length, shown);

  // once it is answered, a press opens a chooser again
  await answerDialog(suite.server, null);
  const cancelled = nextAnswer(page, 'attach_expense_file');
  await page.click(button('joindre', 'Gel'));
  await cancelled;
  assert.equal((await dialogRequests(suite.server)).length, dialogs + 2);
  for (const label of ['Blouses', 'Gel']) {
    const listedAgain = nextAnswer(page, 'list_expenses');
    await page.click(button('supprimer', label));
    await listedAgain;
  }
  await settle(page);
  assert.deepEqual(suite.app.errors, []);
});
