// How the page lays out under real use: muted load-time placeholders, the
// dashboard and the patient card in a 1024 px wide window, modal buttons of
// equal width, and each tab shown from its top, in Chromium against the
// headless server.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { REPO, SHOTS, useSuite, startServer, openApp, enterApp, importBatch, nextAnswer, settle, loginApp } =
  require('./harness.js');
const { layOutWideFigures, PATIENTS, CA_EN_ATTENTE } = require('./wide-figures.js');
const { holdRows } = require('./held-rows.js');

const FIXTURES = path.join(REPO, 'tests', 'fixtures');
const suite = useSuite({ serverArgs: ['--now', '2024-03-20T09:00:00+00:00'], enter: true });

const MUTED = 'rgb(134, 134, 139)';
const PLACEHOLDER_GREY = 'rgb(142, 142, 147)';
const colourOf = (page, selector) => page.$eval(selector, (e) => getComputedStyle(e).color);

// The widths of the visible buttons of each `modal-actions` row inside an element.
const actionWidths = (page, selector) => page.$$eval(selector + ' .modal-actions', (rows) => rows
  .map((r) => [...r.children].filter((b) => b.getClientRects().length > 0).map((b) => b.getBoundingClientRect().width))
  .filter((w) => w.length > 0));

function assertEqualWidths(rows, what) {
  assert.ok(rows.length > 0, what + ': no button row');
  for (const widths of rows) {
    assert.ok(Math.max(...widths) - Math.min(...widths) < 1, `${what}: ${JSON.stringify(widths)}`);
  }
}

test('the load-time placeholders are muted; the scripts\' own are grey', async () => {
  const { context, page } = await openApp(suite.browser, suite.server);
  try {
    assert.equal(await colourOf(page, '#result-rows td'), MUTED);
    assert.equal(await colourOf(page, '#result-rejets td'), MUTED);
  } finally {
    await context.close();
  }
  assert.equal(await suite.app.page.textContent('#result-rows td'), 'Aucune séance non facturée en attente.');
  assert.equal(await colourOf(suite.app.page, '#result-rows td'), PLACEHOLDER_GREY);
});

test('in a 1024 px window: priority dots beside their labels, the card fits, modal buttons alike', async () => {
  const { page } = suite.app;
  await page.setViewportSize({ width: 1024, height: 768 });
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-vus.pdf'));
  // the dot and its label stand on one line in every row
  const statusLines = await page.$$eval('#result-rows td:nth-child(4) strong', (l) => l.map((s) => s.getClientRects().length));
  assert.ok(statusLines.length >= 3);
  assert.deepEqual(statusLines, statusLines.map(() => 1));
  assert.deepEqual(await page.$$eval('#result-rows td:nth-child(5) button', (l) => l.map((b) => b.getClientRects().length)),
    statusLines.map(() => 1));
  const card = page.locator('.card:has(#result-rows)');
  const fits = await card.evaluate((c) => [c.scrollWidth, c.clientWidth]);
  assert.ok(fits[0] <= fits[1], `the dashboard table is wider than its card: ${fits}`);
  await card.screenshot({ path: path.join(SHOTS, 'dashboard-1024.png') });

  // the card of a patient whose actes carry invoice badges has no sideways scroll
  await page.click('#result-rows a.patient-link:text-is("DUPONT Jean")');
  await page.waitForSelector('#patient-detail-overlay.active');
  assert.ok((await page.$$eval('#patient-detail-rows .badge-vert', (b) => b.length)) > 0);
  const box = await page.$eval('#patient-detail-overlay .modal-box', (b) => [b.scrollWidth, b.clientWidth]);
  assert.ok(box[0] <= box[1], `the card scrolls sideways: ${box}`);
  assertEqualWidths(await actionWidths(page, '#patient-detail-overlay'), 'carte-vitale reminder');
  await page.screenshot({ path: path.join(SHOTS, 'patient-card-1024.png') });
  await page.keyboard.press('Escape');

  await page.click('button:has-text("Annuler le dernier import")');
  await page.waitForSelector('#undo-confirm-overlay.active');
  assertEqualWidths(await actionWidths(page, '#undo-confirm-overlay'), 'undo');
  await page.keyboard.press('Escape');

  await page.click('text=Réinitialisation de la base');
  await page.click('button:text-is("Réinitialiser la base")');
  await page.waitForSelector('#reset-confirm-overlay.active');
  assertEqualWidths(await actionWidths(page, '#reset-confirm-overlay'), 'reset');
  await page.keyboard.press('Escape');
  await page.click('text=Réinitialisation de la base');

  await page.evaluate(() => praxaloTests.invoke('update_patient_contact', { patientId: 1, email: 'j@example.fr', phone: '0600000000' }));
  const refreshed = nextAnswer(page, 'get_problematic_patients');
  await page.click('#btn-croiser');
  await refreshed;
  await settle(page);
  await page.click('#result-rows [data-contact-patient-id="1"]');
  await page.waitForSelector('#contact-choice-overlay.active');
  assertEqualWidths(await actionWidths(page, '#contact-choice-overlay'), 'contact');
  await page.keyboard.press('Escape');

  // the PIN reset, with its longer second label
  await page.click('.sidebar-footer >> text=Déconnexion');
  if (!(await page.isVisible('#login-form'))) await page.click('#register-form >> text=Retour');
  await page.click('text=PIN oublié ?');
  assertEqualWidths(await actionWidths(page, '#forgot-pin-overlay'), 'PIN reset');
  await page.fill('#forgot-pin-name', 'Florence');
  await page.fill('#forgot-pin-email', 'flo@example.fr');
  await page.click('#forgot-pin-submit');
  assert.equal(await page.textContent('#forgot-pin-submit'), 'Valider le nouveau PIN');
  assertEqualWidths(await actionWidths(page, '#forgot-pin-overlay'), 'PIN reset, second step');
  await page.keyboard.press('Escape');
  await loginApp(page, 'Florence');
  await page.setViewportSize({ width: 1280, height: 800 });
});

test('a tab switch shows the new tab from its top', async () => {
  const { page } = suite.app;
  await page.setViewportSize({ width: 1024, height: 600 });
  const scrollTop = () => page.$eval('.main-content', (m) => m.scrollTop);
  await page.$eval('.main-content', (m) => { m.scrollTop = m.scrollHeight; });
  assert.ok((await scrollTop()) > 200);
  await page.click('.nav-link:has-text("Export Comptable")');
  assert.equal(await scrollTop(), 0);
  await page.$eval('.main-content', (m) => { m.scrollTop = 300; });
  await page.click('.nav-link:has-text("Priorité Facturation")');
  assert.equal(await scrollTop(), 0);
  await page.setViewportSize({ width: 1280, height: 800 });
  assert.deepEqual(suite.app.errors, []);
});

test('the stat row keeps one line down to 700 px, its figures whole; the sidebar label and the expense cells ' +
  'keep to one line', async () => {
  const { page } = suite.app;
  // Unbilled sessions worth six-figure euros, held rows for the sidebar's count.
  const row = (date, patientRaw, honoraires) => ({ date, patientRaw, trtNumber: '001', cotation: 'AMK 8',
    invoiceNumber: null, honoraires, retro: '3.44', ordonnanceOwner: null });
  const meta = (fileName, digit) => ({ fileName, fileHash: digit.repeat(64), reportVariant: 'effectuees',
    practitioner: null, dateRangeStart: null, dateRangeEnd: null });
  await page.evaluate(([rows, m]) => praxaloTests.invoke('import_pdf_report', { rows, meta: m }),
    [[row('2023-05-02', 'LEGRAND Paul', '61728.39'), row('2023-05-03', 'LEGRAND Paul', '61728.39')], meta('gros.pdf', 'a')]);
  await page.evaluate(() => praxaloTests.refreshDashboard());
  await page.waitForFunction(() => document.getElementById('stat-ca-perdu').textContent.length >= 11);
  for (const width of [900, 800, 700]) {
    await page.setViewportSize({ width, height: 800 });
    const cards = await page.$$eval('.stat-row .stat-card', (l) => l.map((c) => Math.round(c.getBoundingClientRect().top)));
    assert.equal(new Set(cards).size, 1, `${width}px: the stat row breaks: ${cards}`);
    for (const id of ['stat-prioritaires', 'stat-dormants', 'stat-ca-perdu']) {
      assert.equal(await lineCount(page, '#' + id), 1, `${width}px: #${id} "${await page.textContent('#' + id)}"`);
      const where = await inside(page, '#' + id, '.stat-card');
      assert.ok(where.fits, `${width}px: #${id} leaves its card: ${JSON.stringify(where)}`);
    }
    const fits = await page.$eval('.stat-row', (r) => [r.scrollWidth, r.clientWidth]);
    assert.ok(fits[0] <= fits[1], `${width}px: the stat row is wider than its column: ${fits}`);
    await page.locator('.stat-row').screenshot({ path: path.join(SHOTS, `stat-row-${width}.png`) });
  }
  await page.setViewportSize({ width: 1280, height: 800 });

  // "Priorité Facturation" beside a two-digit count of held rows.
  const held = Array.from({ length: 12 }, (_, i) => row(`2023-06-${String(i + 1).padStart(2, '0')}`, 'DUPOND Jean', '17.20'));
  await page.evaluate(([rows, m]) => praxaloTests.invoke('import_pdf_report', { rows, meta: m }), [held, meta('doute.pdf', 'b')]);
  await page.evaluate(() => praxaloTests.refreshPendingAmbiguities());
  await page.waitForFunction(() => document.getElementById('badge-ambiguites').textContent === '12');
  assert.equal(await lineCount(page, '.nav-link >> nth=0 >> span:not(.nav-badge)'), 1, 'the label breaks beside 12');
  await page.locator('.sidebar-nav').screenshot({ path: path.join(SHOTS, 'nav-badge-12.png') });
  await page.evaluate(async () => {
    for (const amb of await praxaloTests.invoke('get_pending_ambiguities')) {
      await praxaloTests.resolveAmbiguityChoice(amb.id, { kind: 'skipRow' });
    }
  });
  await page.waitForSelector('#ambiguity-modal-overlay', { state: 'hidden' });

  // Expense labels and each category beside the row's two buttons, in the 1280 px window.
  const categories = ['loyer', 'materiel', 'essence', 'logiciel', 'autre'];
  await page.evaluate((cats) => Promise.all(cats.map((category, i) => praxaloTests.invoke('add_expense', {
    ownerName: praxaloTests.etat().currentUserName, label: ['Loyer / cabinet', 'Blouses', 'Plein gasoil',
      'Abonnement', 'Divers frais'][i], amountCents: i === 0 ? 2340000 : 8500, isFixed: i % 2 === 0,
    incurredOn: '2024-03-01', category, recurrence: 'mensuelle',
  }))), categories);
  await page.click('.nav-link:has-text("Export Comptable")');
  await page.evaluate(() => praxaloTests.refreshExpenses());
  await page.waitForFunction(() => document.querySelectorAll('#expense-rows tr').length === 5);
  for (let i = 1; i <= 5; i++) {
    for (const cell of [2, 3]) {
      const sel = `#expense-rows tr:nth-child(${i}) td:nth-child(${cell})`;
      assert.equal(await lineCount(page, sel), 1, `"${await page.textContent(sel)}" breaks`);
    }
  }
  const table = await page.$eval('.expense-table', (t) => [t.scrollWidth, t.parentElement.clientWidth]);
  assert.ok(table[0] <= table[1], `the expense table is wider than its card: ${table}`);
  await page.locator('.expense-table').screenshot({ path: path.join(SHOTS, 'expense-rows.png') });
  await page.evaluate(() => praxaloTests.invoke('list_expenses', { ownerName: praxaloTests.etat().currentUserName })
    .then((l) => Promise.all(l.map((e) => praxaloTests.invoke('delete_expense', { expenseId: e.id })))));
  await page.click('.nav-link:has-text("Priorité Facturation")');
});

// The lines that the text of an element takes, counted by the distinct tops of its
// line boxes.
const lineCount = (page, selector) => page.$eval(selector, (el) => {
  const range = document.createRange();
  range.selectNodeContents(el);
  return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
});

// Whether the element's box lies within its container's, and its container shows
// all of it (no sideways scroll).
const inside = (page, selector, containerSelector) => page.$eval(selector, (el, c) => {
  const box = el.getBoundingClientRect();
  const outer = el.closest(c);
  const frame = outer.getBoundingClientRect();
  return { fits: box.left >= frame.left - 0.5 && box.right <= frame.right + 0.5 && box.top >= frame.top - 0.5 &&
    box.bottom <= frame.bottom + 0.5 && outer.scrollWidth <= outer.clientWidth,
  box: [box.left, box.right, box.top, box.bottom], frame: [frame.left, frame.right, frame.top, frame.bottom] };
}, containerSelector);

test('amounts, invoice badges and dialog labels keep to one line, the review badge to its button', async () => {
  const { page } = suite.app;
  for (const width of [1280, 1024]) {
    await page.setViewportSize({ width, height: 800 });
    // A net of -23400,00 €: each figure on one line, inside its card, and no card
    // narrower than 160 px.
    await page.evaluate(() => praxaloTests.invoke('add_expense', {
      ownerName: praxaloTests.etat().currentUserName, label: 'Travaux', amountCents: 2340000, isFixed: true, incurredOn: '2024-03-01',
      category: 'autre', recurrence: null,
    }));
    await page.click('.nav-link:has-text("Export Comptable")');
    await page.evaluate(() => praxaloTests.refreshCA());
    await page.waitForFunction(() => document.getElementById('ca-net').textContent.startsWith('-'));
    for (const id of ['ca-revenue', 'ca-fixed-charges', 'ca-variable-charges', 'ca-net']) {
      assert.equal(await lineCount(page, '#' + id), 1, `${width}px: #${id} "${await page.textContent('#' + id)}"`);
      const where = await inside(page, '#' + id, '.stat-card');
      assert.ok(where.fits, `${width}px: #${id} leaves its card: ${JSON.stringify(where)}`);
    }
    const widths = await page.$$eval('#ca-summary .stat-card', (c) => c.map((e) => e.getBoundingClientRect().width));
    assert.ok(Math.min(...widths) >= 160, `${width}px: ${widths}`);
    await page.locator('#ca-summary').screenshot({ path: path.join(SHOTS, `net-card-${width}.png`) });
    await page.evaluate(() => praxaloTests.invoke('list_expenses', { ownerName: praxaloTests.etat().currentUserName })
      .then((l) => Promise.all(l.map((e) => praxaloTests.invoke('delete_expense', { expenseId: e.id })))));
  }

  // The patient card's invoice badge, in the narrower window.
  await page.click('.nav-link:has-text("Priorité Facturation")');
  await page.click('#result-rows a.patient-link:text-is("DUPONT Jean")');
  await page.waitForSelector('#patient-detail-overlay.active');
  const badges = await page.$$('#patient-detail-rows .badge-vert');
  assert.ok(badges.length > 0);
  for (let i = 0; i < badges.length; i++) {
    const sel = `#patient-detail-rows tr:nth-child(${i + 1}) .badge`;
    if (!(await page.$(sel))) continue;
    assert.equal(await lineCount(page, sel), 1, `"${await page.textContent(sel)}" breaks`);
  }
  const box = await page.$eval('#patient-detail-overlay .modal-box', (b) => [b.scrollWidth, b.clientWidth]);
  assert.ok(box[0] <= box[1], `the card scrolls sideways: ${box}`);
  await page.$eval('#patient-detail-overlay .modal-box', (b) => { b.scrollTop = b.scrollHeight; });
  await page.screenshot({ path: path.join(SHOTS, 'patient-card-badges-1024.png') });
  await page.keyboard.press('Escape');

  // The undo dialog's confirm label, on one line inside its button, the buttons alike.
  await page.click('button:has-text("Annuler le dernier import")');
  await page.waitForSelector('#undo-confirm-overlay.active');
  const confirm = '#undo-confirm-overlay .btn-danger';
  assert.equal(await lineCount(page, confirm), 1, 'the undo confirmation breaks');
  const label = await page.$eval(confirm, (b) => [b.scrollWidth, b.clientWidth]);
  assert.ok(label[0] <= label[1], `the label leaves its button: ${label}`);
  assertEqualWidths(await actionWidths(page, '#undo-confirm-overlay'), 'undo');
  await page.locator('#undo-confirm-overlay .modal-box').screenshot({ path: path.join(SHOTS, 'undo-dialog.png') });
  await page.keyboard.press('Escape');

  // A four-digit count of held rows: the badge stays inside its button (the review
  // it opens leaves the sidebar in sight at this width).
  await page.setViewportSize({ width: 1280, height: 800 });
  const rows = Array.from({ length: 1000 }, (_, i) => ({
    date: `2023-${String(1 + Math.floor(i / 28) % 12).padStart(2, '0')}-${String(1 + i % 28).padStart(2, '0')}`,
    patientRaw: i < 336 ? 'DUPONTT Jean' : i < 672 ? 'DUPONNT Jean' : 'DUUPONT Jean', trtNumber: '001',
    cotation: 'AMK 8', invoiceNumber: null, honoraires: '17.20', retro: '3.44', ordonnanceOwner: null,
  }));
  await page.evaluate((r) => praxaloTests.invoke('import_pdf_report', { rows: r, meta: {
    fileName: 'proches.pdf', fileHash: 'e'.repeat(64), reportVariant: 'effectuees', practitioner: null,
    dateRangeStart: null, dateRangeEnd: null,
  } }), rows);
  const listed = nextAnswer(page, 'get_pending_ambiguities');
  await page.evaluate(() => praxaloTests.refreshPendingAmbiguities());
  await listed;
  await page.waitForFunction(() => document.getElementById('badge-ambiguites').textContent.length >= 4);
  const badge = await inside(page, '#badge-ambiguites', '.nav-link');
  assert.ok(badge.fits, `the badge "${await page.textContent('#badge-ambiguites')}" leaves its button: ${JSON.stringify(badge)}`);
  assert.equal(await lineCount(page, '#badge-ambiguites'), 1);
  assert.equal(await lineCount(page, '.nav-link >> nth=0 >> span:not(.nav-badge)'), 1, 'the label breaks beside the count');
  await page.locator('.sidebar-nav').screenshot({ path: path.join(SHOTS, 'nav-badge.png') });
});

// A tenth year's figures (tests/e2e/wide-figures.js) on a server of their own, read
// through the same probe as the window suite's.
test('a tenth year\'s figures from 700 px up: the stat row keeps one line and every table control is ' +
  'reached inside its card; at 1280 px the expense table fits, its cells on one line', async () => {
  const server = await startServer(['--now', '2024-03-20T09:00:00+00:00']);
  const { context, page } = await (async () => {
    await layOutWideFigures(server, 'Florence');
    return openApp(suite.browser, server);
  })();
  try {
    await page.addScriptTag({ path: path.join(__dirname, 'layout-probe.js') });
    await enterApp(page);
    await page.waitForFunction((n) => document.querySelectorAll('#result-rows a.patient-link').length === n, PATIENTS);
    const probe = () => page.evaluate(() => layoutProbe());
    assert.deepEqual((await probe()).statRow.figures, ['1050', '1050', CA_EN_ATTENTE]);
    for (const width of [900, 800, 700]) {
      await page.setViewportSize({ width, height: 800 });
      const r = await probe();
      assert.deepEqual(r.statRow.problems, [], `${width}px: the stat row`);
      assert.deepEqual(r.tables.dashboard.problems, [], `${width}px: the dashboard's table`);
      assert.equal(r.page.sideways, false, `${width}px: the page scrolls sideways`);
      await page.locator('.stat-row').screenshot({ path: path.join(SHOTS, `stat-row-wide-${width}.png`) });
      await page.locator('.card:has(#result-rows)').scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(SHOTS, `dashboard-wide-${width}.png`) });
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.click('.nav-link:has-text("Export Comptable")');
    await page.waitForFunction(() => document.querySelectorAll('#expense-rows tr').length === 14);
    let r = await probe();
    assert.deepEqual(r.broken, { expenseLabels: [], categories: [] }, '1280px: cells that break');
    assert.deepEqual(r.tables.expenses.problems, [], '1280px: the expense table');
    assert.equal(r.tables.expenses.sideways, false, '1280px: the expense table scrolls sideways');
    for (const width of [900, 800, 700]) {
      await page.setViewportSize({ width, height: 800 });
      r = await probe();
      assert.deepEqual(r.tables.expenses.problems, [], `${width}px: the expense table`);
      assert.deepEqual(r.broken.categories, [], `${width}px: categories that break`);
      assert.equal(r.page.sideways, false, `${width}px: the page scrolls sideways`);
      await page.locator('.expense-table-box').screenshot({ path: path.join(SHOTS, `expenses-wide-${width}.png`) });
    }
  } finally {
    await context.close();
    server.stop();
  }
});

// The wheel over the review: its box, which has more than it shows, scrolls; the page
// behind stays where it was, past the box's end too, and over the backdrop.
test('the wheel over the review scrolls its box and nothing behind it', async () => {
  const server = await startServer();
  const { context, page } = await openApp(suite.browser, server);
  try {
    await page.addScriptTag({ path: path.join(__dirname, 'layout-probe.js') });
    await holdRows(server, 12, 'proches.pdf');
    await enterApp(page);
    await page.waitForFunction(() => document.querySelectorAll('#ambiguity-list .ambiguity-card').length === 12);
    const probe = () => page.evaluate(() => layoutProbe());
    let r = await probe();
    assert.ok(r.overlay.scrolls, 'the review has nothing to scroll');
    const [left, top, width, height] = r.overlay.box;
    await page.mouse.move(left + width / 2, top + height / 2);
    await page.mouse.wheel(0, 300);
    await page.waitForFunction(() => document.querySelector('#ambiguity-modal-overlay .modal-box').scrollTop > 0);
    for (let i = 0; i < 20; i++) await page.mouse.wheel(0, 400);
    await page.mouse.move((left + width + 1280) / 2, 400);
    for (let i = 0; i < 5; i++) await page.mouse.wheel(0, 400);
    await settle(page);
    r = await probe();
    assert.equal(r.page.top, 0, 'the page behind the review scrolled');
  } finally {
    await context.close();
    server.stop();
  }
});
