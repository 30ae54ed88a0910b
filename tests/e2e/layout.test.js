// How the page lays out under real use: muted load-time placeholders, the
// dashboard and the patient card in a 1024 px wide window, modal buttons of
// equal width, and each tab shown from its top, in Chromium against the
// headless server.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { REPO, SHOTS, useSuite, openApp, importBatch, nextAnswer, settle, loginApp } = require('./harness.js');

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

  await page.evaluate(() => invoke('update_patient_contact', { patientId: 1, email: 'j@example.fr', phone: '0600000000' }));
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
