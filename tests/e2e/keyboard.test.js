// The keyboard with an overlay open: the rest of the page takes no focus and
// no key, Tab cycles inside the overlay, Escape closes what a backdrop click
// closes and nothing else, focus comes back where it was; Enter in the PIN
// field logs in. In Chromium against the headless server.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { REPO, useSuite, importBatch, nextAnswer, settle, querySql } = require('./harness.js');

const FIXTURES = path.join(REPO, 'tests', 'fixtures');
const suite = useSuite({ serverArgs: ['--now', '2024-03-20T09:00:00+00:00'], enter: true });

const isActive = (id) => suite.app.page.$eval('#' + id, (e) => e.classList.contains('active'));
// An element as a short text: its kind, its id or text, and its place in the
// document, since several answer buttons read the same.
const DESCRIBE = `(el) => el === document.body ? 'body' : el.tagName + ':' + (el.id || el.textContent.trim().slice(0, 30)) +
  '@' + Array.prototype.indexOf.call(document.querySelectorAll('*'), el)`;
const name = (what) => what.replace(/@\d+$/, '');

// The focused element and whether it lies in the overlay.
const focused = (overlayId) => suite.app.page.evaluate(([id, describe]) => {
  const el = document.activeElement;
  return { inside: document.getElementById(id).contains(el), what: eval(describe)(el) };
}, [overlayId, DESCRIBE]);

// The children of the body hidden from assistive technologies, by id; and every
// overlay of the page, by id.
const hiddenFromAssistiveTechnologies = () => suite.app.page.evaluate(() =>
  Array.from(document.body.children).filter((e) => e.getAttribute('aria-hidden') === 'true').map((e) => e.id));
const overlayIds = () => suite.app.page.evaluate(() => Array.from(document.querySelectorAll('.modal-overlay'), (o) => o.id));

// Presses Tab (or Shift+Tab) `times` times; every focused element must lie in
// the overlay. Gives the distinct elements reached, in order.
async function tabAround(overlayId, times, key = 'Tab') {
  const { page } = suite.app;
  const reached = [];
  for (let i = 0; i < times; i++) {
    await page.keyboard.press(key);
    const f = await focused(overlayId);
    assert.ok(f.inside, `${key} #${i + 1} left #${overlayId} for ${f.what}`);
    if (!reached.includes(f.what)) reached.push(f.what);
  }
  return reached;
}

// The focusable controls that a user can see in an overlay, in document order.
const controlsOf = (overlayId) => suite.app.page.evaluate(([id, describe]) =>
  Array.from(document.querySelectorAll(`#${id} button, #${id} input, #${id} a[href]`))
    .filter((e) => e.getClientRects().length > 0).map(eval(describe)), [overlayId, DESCRIBE]);

test('Tab never leaves the open review and Enter on a focused sidebar button does nothing behind it', async () => {
  const { page, calls } = suite.app;
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-vus.pdf'));
  const logout = '.sidebar-footer >> text=Déconnexion';
  await page.focus(logout);
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-doute.pdf'));
  await page.waitForSelector('#ambiguity-modal-overlay.active');

  await page.keyboard.press('Enter');
  await page.keyboard.press('Escape');
  await settle(page);
  assert.ok(await page.isVisible('#app-content'));
  assert.equal(await isActive('auth-screen'), false);
  assert.equal(await isActive('ambiguity-modal-overlay'), true);
  assert.equal(calls.filter((c) => c.cmd === 'resolve_ambiguity').length, 0);

  // both ways round, every control of the review is reached and nothing else
  const controls = await controlsOf('ambiguity-modal-overlay');
  assert.ok(controls.length >= 8, JSON.stringify(controls));
  assert.deepEqual(await tabAround('ambiguity-modal-overlay', 2 * controls.length + 1), controls);
  assert.deepEqual(await tabAround('ambiguity-modal-overlay', 2 * controls.length + 1, 'Shift+Tab'),
    [...controls].reverse());
  // what lies behind takes no focus at all
  await page.evaluate(() => document.querySelector('#patient-search-input').focus());
  assert.ok((await focused('ambiguity-modal-overlay')).inside);

  // answering with the keyboard: focus stays in the review until it closes,
  // then comes back to the sidebar button
  while (await isActive('ambiguity-modal-overlay')) {
    assert.ok((await focused('ambiguity-modal-overlay')).inside);
    await page.keyboard.press('Tab');
    const answered = nextAnswer(page, 'get_problematic_patients');
    await page.keyboard.press('Enter');
    await answered;
    await settle(page);
  }
  assert.equal(name((await focused('app-content')).what), 'BUTTON:Déconnexion');
  assert.equal(querySql(suite.server, "SELECT COUNT(*) AS n FROM pending_ambiguities WHERE status = 'pending'")[0].n, 0);
});

test('every modal holds the keyboard; Escape closes it as its backdrop would; focus comes back', async () => {
  const { page } = suite.app;
  await page.evaluate(() => praxaloTests.invoke('update_patient_contact', { patientId: 1, email: 'j@example.fr', phone: '0600000000' }));
  const refreshed = nextAnswer(page, 'get_problematic_patients');
  await page.click('#btn-croiser');
  await refreshed;
  await settle(page);
  await page.click('text=Réinitialisation de la base');
  const cases = [
    // [opener, overlay, focused first]
    ['button:has-text("Annuler le dernier import")', 'undo-confirm-overlay', 'DIV:'],
    ['button:text-is("Réinitialiser la base")', 'reset-confirm-overlay', 'INPUT:reset-confirm-input'],
    ['#result-rows [data-contact-patient-id="1"]', 'contact-choice-overlay', 'DIV:'],
    ['#result-rows a.patient-link[data-patient-id="1"]', 'patient-detail-overlay', 'INPUT:patient-detail-email'],
  ];
  for (const [opener, overlay, first] of cases) {
    await page.focus(opener);
    await page.keyboard.press('Enter');
    await page.waitForSelector(`#${overlay}.active`);
    await settle(page);
    assert.ok(name((await focused(overlay)).what).startsWith(first), `${overlay}: ${(await focused(overlay)).what}`);
    const controls = await controlsOf(overlay);
    if (first === 'DIV:') {
      // from the box itself Shift+Tab goes to its last control, and Tab from there round to the first
      await page.keyboard.press('Shift+Tab');
      assert.equal((await focused(overlay)).what, controls.at(-1), overlay);
      await page.keyboard.press('Tab');
      assert.equal((await focused(overlay)).what, controls[0], overlay);
    }
    assert.deepEqual((await tabAround(overlay, 2 * controls.length + 1)).sort(), [...controls].sort(), overlay);
    await tabAround(overlay, controls.length + 1, 'Shift+Tab');
    // what lies behind takes no focus, and assistive technologies see only the overlay
    await page.evaluate(() => document.querySelector('#patient-search-input').focus());
    assert.ok((await focused(overlay)).inside, `${overlay}: a focus behind it stayed there`);
    assert.deepEqual(await hiddenFromAssistiveTechnologies(), ['auth-screen', 'vega-unsupported-screen', 'app-content',
      ...(await overlayIds()).filter((o) => o !== overlay)], overlay);
    await page.keyboard.press('Escape');
    await settle(page);
    assert.equal(await isActive(overlay), false, overlay);
    assert.ok(await page.locator(opener).evaluate((e) => e === document.activeElement),
      `${overlay}: focus did not come back to its opener but went to ${(await focused(overlay)).what}`);
  }
  assert.deepEqual(await hiddenFromAssistiveTechnologies(), []);
  // the card and the contact dialog forgot whom they showed
  assert.deepEqual(await page.evaluate(() => [praxaloTests.etat().patientDetailActuel, praxaloTests.etat().contactPatientActuel]), [null, null]);
  await page.click('text=Réinitialisation de la base');
});

test('on the login screen: the PIN reset holds the keyboard, Enter in the PIN field logs in', async () => {
  const { page } = suite.app;
  await page.click('.sidebar-footer >> text=Déconnexion');
  if (!(await page.isVisible('#login-form'))) await page.click('#register-form >> text=Retour');
  await page.focus('text=PIN oublié ?');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#forgot-pin-overlay.active');
  await settle(page);
  assert.equal(name((await focused('forgot-pin-overlay')).what), 'INPUT:forgot-pin-name');
  const controls = await controlsOf('forgot-pin-overlay');
  assert.deepEqual(await tabAround('forgot-pin-overlay', 2 * controls.length + 1), [...controls.slice(1), controls[0]]);
  await page.keyboard.press('Escape');
  await settle(page);
  assert.equal(await isActive('forgot-pin-overlay'), false);
  assert.equal(name((await focused('auth-screen')).what), 'BUTTON:PIN oublié ?');

  await page.selectOption('#select-session', 'Florence');
  await page.fill('#login-pin', '1234');
  const loaded = nextAnswer(page, 'get_problematic_patients');
  await page.press('#login-pin', 'Enter');
  await loaded;
  assert.ok(await page.isVisible('#app-content'));
  assert.equal(await page.inputValue('#login-pin'), '');
  assert.deepEqual(suite.app.errors, []);
});
