// The keyboard on the screens, from the first page on: every screen that appears
// puts the focus on its first control, every Tab stop shows its focus, Tab and
// Shift+Tab go round the same stops, and no hidden element keeps the keys. In
// Chromium against the headless server, with the probe script of the desktop
// window's tests reading the focus.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { REPO, useSuite, nextAnswer, settle } = require('./harness.js');

const PROBE = path.join(REPO, 'backend', 'tests', 'support', 'keyboard_probe.js');
const suite = useSuite({ serverArgs: ['--now', '2024-03-20T09:00:00+00:00'] });

// The Tab stops of each screen, shared with the desktop window's keyboard suite.
const STOPS = require('../keyboard-stops.json');
const LOGIN = STOPS.login;
const CREATION = STOPS.creation;
const MAIN = STOPS.main;
// The stops of each other tab after the sidebar's, by the link that opens it.
const OTHER_TABS = STOPS.otherTabs;

async function where() {
  const { page } = suite.app;
  await settle(page);
  return page.evaluate(() => window.keyboardProbe(true));
}

async function press(key) {
  await suite.app.page.keyboard.press(key);
  return where();
}

// From the focus on `stops[0]`: Tab goes through every stop and back to the first,
// each one shown, then Shift+Tab through the same stops the other way. A field
// whose parts are stops of their own (a date) counts once, however many parts the
// engine gives it.
async function goRound(stops, key) {
  const seen = [stops[0]];
  for (let i = 0; i < 3 * stops.length && (seen.length === 1 || seen.at(-1) !== stops[0]); i++) {
    const f = await press(key);
    // Chromium's date field has a calendar button of its own among its parts, which
    // draws its own ring while the field itself does not match :focus.
    assert.ok(f.shown || f.what === 'INPUT:expense-date', `${key} from ${seen.at(-1)}: ${f.what} shows no focus`);
    if (f.what !== seen.at(-1)) seen.push(f.what);
  }
  return seen;
}

async function expectCycle(stops) {
  assert.deepEqual(await goRound(stops, 'Tab'), [...stops, stops[0]]);
  assert.deepEqual(await goRound(stops, 'Shift+Tab'), [stops[0], ...[...stops].reverse()]);
}

async function tabTo(what, key = 'Tab') {
  let f = await where();
  for (let i = 0; i < 20 && f.what !== what; i++) f = await press(key);
  assert.equal(f.what, what);
  return f;
}

test('the login screen, the creation form and the PIN reset', async () => {
  const { page } = suite.app;
  await page.addScriptTag({ path: PROBE });
  assert.equal((await where()).what, LOGIN[0], 'the login screen opens on its first control');
  await expectCycle(LOGIN);

  await tabTo('BUTTON:+ Créer un nouveau profil');
  await page.keyboard.press('Enter');
  assert.equal((await where()).what, CREATION[0]);
  await expectCycle(CREATION);
  await page.click('#register-form >> text=Retour');
  assert.equal((await where()).what, LOGIN[0], 'a click on "Retour" leaves the focus on the profile list');

  await tabTo('BUTTON:PIN oublié ?');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#forgot-pin-overlay.active');
  const reset = STOPS.pinReset;
  assert.equal((await where()).what, reset[0]);
  await expectCycle(reset);
  await page.click('#forgot-pin-submit');
  const f = await press('Shift+Tab');
  assert.ok(f.what === 'BUTTON:Annuler' && f.shown, JSON.stringify(f));
  await page.keyboard.press('Escape');
  assert.equal((await where()).what, 'BUTTON:PIN oublié ?');
});

test('the main screen, the logout and the Véga screen', async () => {
  const { page } = suite.app;
  await tabTo('BUTTON:+ Créer un nouveau profil', 'Shift+Tab');
  await page.keyboard.press('Enter');
  for (const value of ['Florence', '1234', 'flo@example.fr', '0612345678']) {
    await page.keyboard.type(value);
    await page.keyboard.press('Tab');
  }
  await page.keyboard.press('Tab');
  const loaded = nextAnswer(page, 'get_pending_ambiguities');
  await page.keyboard.press('Enter');
  await loaded;
  assert.equal((await where()).what, MAIN[0], 'the main screen opens on its first control');
  await expectCycle(MAIN);
  // The other tabs, each opened by Enter on its link, which keeps the focus.
  for (const [link, stops] of OTHER_TABS) {
    await tabTo(link);
    await page.keyboard.press('Enter');
    const sidebar = MAIN.slice(0, 7);
    const i = sidebar.indexOf(link);
    await expectCycle([...sidebar.slice(i), ...stops, ...sidebar.slice(0, i)]);
  }
  await tabTo(MAIN[0], 'Shift+Tab');
  await page.keyboard.press('Enter');
  const file = await tabTo('INPUT:file-seances');
  assert.ok(file.shown);
  assert.equal(await page.$eval('label[for="file-seances"]', (l) => getComputedStyle(l).outlineStyle), 'solid');

  // "Déconnexion" by Enter: the creation form shown again, on its name field.
  await tabTo('BUTTON:Déconnexion', 'Shift+Tab');
  await page.keyboard.press('Enter');
  assert.equal((await where()).what, CREATION[0]);
  assert.equal((await press('Tab')).what, CREATION[1]);

  // A Véga profile: once in, out, then its login shows the Véga screen on its button,
  // whose Enter brings the login screen back on its first control.
  await page.fill('#reg-name', 'Valérie');
  await page.fill('#reg-pin', '4321');
  await page.fill('#reg-email', 'val@example.fr');
  await page.fill('#reg-phone', '0611111111');
  await page.selectOption('#reg-logiciel', 'vega');
  const entered = nextAnswer(page, 'get_pending_ambiguities');
  await page.click('text=Créer la session');
  await entered;
  await page.click('.sidebar-footer >> text=Déconnexion');
  await page.click('#register-form >> text=Retour');
  await page.selectOption('#select-session', 'Valérie');
  await page.fill('#login-pin', '4321');
  await page.press('#login-pin', 'Enter');
  await page.waitForSelector('#vega-unsupported-screen.active');
  let f = await where();
  assert.ok(f.what === 'BUTTON:Retour à la connexion' && f.shown, JSON.stringify(f));
  assert.equal((await press('Tab')).what, 'BUTTON:Retour à la connexion', 'the one control goes round to itself');
  await page.keyboard.press('Enter');
  f = await where();
  assert.equal(f.what, LOGIN[0]);
  assert.deepEqual(suite.app.errors, []);
});

test('the PIN reset: the new PIN field takes the keys after "Vérifier", the login PIN field after the reset', async () => {
  const { page } = suite.app;
  await page.selectOption('#select-session', 'Valérie');
  await tabTo('BUTTON:PIN oublié ?');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#forgot-pin-overlay.active');
  await page.keyboard.type('Florence');
  await page.keyboard.press('Tab');
  await page.keyboard.type('flo@example.fr');
  await page.click('#forgot-pin-submit');
  assert.equal(await page.textContent('#forgot-pin-submit'), 'Valider le nouveau PIN');
  let f = await where();
  assert.ok(f.what === 'INPUT:forgot-pin-new' && f.shown, 'after "Vérifier" the focus is on ' + JSON.stringify(f));
  await page.keyboard.type('5678');
  await page.click('#forgot-pin-submit');
  await page.waitForSelector('#forgot-pin-overlay', { state: 'hidden' });
  await settle(page);
  // The next keys are the new PIN, for the profile just reset, and Return opens it.
  f = await where();
  assert.equal(f.what, 'INPUT:login-pin', 'after the reset the focus is on ' + JSON.stringify(f));
  await page.keyboard.type('5678');
  assert.equal(await page.inputValue('#login-pin'), '5678');
  assert.equal(await page.inputValue('#select-session'), 'Florence');
  const loaded = nextAnswer(page, 'get_problematic_patients');
  await page.keyboard.press('Enter');
  await loaded;
  assert.equal(await page.textContent('#current-user-display'), 'Florence');
  assert.deepEqual(suite.app.errors, []);
});
