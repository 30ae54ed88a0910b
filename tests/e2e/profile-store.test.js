// The stored lists of the page under real use: a double click on "Créer la
// session", entries of the profile list that are not profiles, and unreadable
// lists found more than once, in Chromium against the headless server.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer, launchBrowser, openApp } = require('./harness.js');

let server;
let browser;
test.before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
test.after(async () => {
  if (browser) await browser.close();
  if (server) server.stop();
});

const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const options = (page) => page.$$eval('#select-session option', (o) => o.map((x) => [x.textContent, x.value]));

async function fillRegister(page, nom) {
  if (!(await page.isVisible('#register-form'))) await page.click('text=+ Créer un nouveau profil');
  await page.fill('#reg-name', nom);
  await page.fill('#reg-pin', '1234');
  await page.fill('#reg-email', 'flo@example.fr');
  await page.fill('#reg-phone', '0612345678');
}

async function reloadWith(page, key, text) {
  await page.evaluate(([k, t]) => localStorage.setItem(k, t), [key, text]);
  await page.reload();
  await page.waitForFunction(() => document.getElementById('auth-screen').classList.contains('active'));
}

test('a double click on "Créer la session" stores one profile and says nothing', async () => {
  const { context, page, alerts, calls } = await openApp(browser, server);
  try {
    await fillRegister(page, 'Florence');
    await page.dblclick('text=Créer la session');
    await page.waitForFunction(() => document.getElementById('app-content').style.display === 'flex');
    // a PIN hashing started now ends after any second one the double click began
    await page.evaluate(() => praxaloTests.champsPin('0000'));
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.deepEqual(JSON.parse(await stored(page, 'praxalo_users')).map((p) => p.nom), ['Florence']);
    assert.deepEqual(alerts, []);
    assert.equal(calls.filter((c) => c.cmd === 'get_pending_ambiguities').length, 1);
  } finally {
    await context.close();
  }
});

test('entries of the profile list that are not profiles are left out of the select', async () => {
  const { context, page } = await openApp(browser, server);
  try {
    const anne = { nom: 'Anne', pinSalt: '00', pinHash: '00', logiciel: 'kine4000' };
    await reloadWith(page, 'praxalo_users', JSON.stringify([null, 5, 'Bruno', [], {}, { nom: 7 }, { nom: '' }, anne]));
    assert.deepEqual(await options(page), [['Anne', 'Anne']]);
    await reloadWith(page, 'praxalo_users', JSON.stringify([null, { pin: '1234' }]));
    assert.deepEqual(await options(page), [['Aucun profil', '']]);
  } finally {
    await context.close();
  }
});

test('a second unreadable list does not overwrite the first one kept aside: both are kept', async () => {
  const { context, page } = await openApp(browser, server);
  try {
    const writers = {
      praxalo_users: () => page.evaluate(() => praxaloTests.saveSessions([{ nom: 'Florence' }])),
      praxalo_empreintes: () => page.evaluate(() => praxaloTests.genererEmpreinteSecurite()),
    };
    const broken = ['[{"nom": "Perdu 1", ', '{"pas": "une liste"}', '[{"nom": "Perdu 3"'];
    for (const [key, write] of Object.entries(writers)) {
      for (const text of broken) {
        await reloadWith(page, key, text);
        await write();
        assert.ok(Array.isArray(JSON.parse(await stored(page, key))), key);
      }
      const kept = await page.evaluate((k) => Object.keys(localStorage).filter((x) => x.startsWith(k + '.bak'))
        .map((x) => localStorage.getItem(x)), key);
      assert.deepEqual(kept.sort(), [...broken].sort(), key);
      assert.equal(await stored(page, key + '.bak'), broken[0], key);
    }
  } finally {
    await context.close();
  }
});
