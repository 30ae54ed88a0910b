// Login screen, profiles, PIN lock, Véga screen, PIN reset and logout, in
// Chromium against the headless server.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { REPO, startServer, launchBrowser, openApp, waitForAlerts } = require('./harness.js');

const SHOTS = path.join(REPO, 'test-results');
let server;
let browser;

test.before(async () => {
  server = await startServer();
  browser = await launchBrowser();
  fs.mkdirSync(SHOTS, { recursive: true });
});
test.after(async () => {
  if (browser) await browser.close();
  if (server) server.stop();
});

const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('praxalo_users')));
const inApp = (page) => page.waitForFunction(() => document.getElementById('app-content').style.display === 'flex');
const visible = (page, selector) => page.isVisible(selector);

async function createProfile(page, { nom, pin = '1234', email = 'flo@example.fr', phone = '0612345678', logiciel }) {
  if (!(await visible(page, '#register-form'))) await page.click('text=+ Créer un nouveau profil');
  await page.fill('#reg-name', nom);
  await page.fill('#reg-pin', pin);
  await page.fill('#reg-email', email);
  await page.fill('#reg-phone', phone);
  if (logiciel) await page.selectOption('#reg-logiciel', logiciel);
  await page.click('text=Créer la session');
}

async function login(page, nom, pin) {
  if (!(await visible(page, '#login-form'))) await page.click('#register-form >> text=Retour');
  await page.selectOption('#select-session', nom);
  await page.fill('#login-pin', pin);
  await page.click('text=Accéder aux données');
}

test('the login screen at start, with no command invoked', async () => {
  const { context, page, alerts, commands, errors } = await openApp(browser, server);
  assert.equal(await page.title(), 'Praxalo - Audit & Gestion');
  assert.ok(await visible(page, '#login-form'));
  assert.ok(!(await visible(page, '#register-form')));
  assert.ok(!(await visible(page, '#app-content')));
  assert.equal(await page.textContent('#auth-title'), 'Ouvrir une session Praxalo');
  assert.deepEqual(await page.$$eval('#select-session option', (o) => o.map((x) => [x.textContent, x.value])),
    [['Aucun profil', '']]);
  await page.screenshot({ path: path.join(SHOTS, 'login.png') });

  await page.fill('#login-pin', '1234');
  await page.click('text=Accéder aux données');
  assert.equal(await waitForAlerts(page, alerts, 1), 'Code PIN incorrect.');
  assert.ok(!(await visible(page, '#app-content')));
  await page.waitForTimeout(300);
  assert.deepEqual(commands, []);
  assert.deepEqual(errors, []);
  await context.close();
});

test('profile creation: checks, hashed PIN, entry, exact names', async () => {
  const { context, page, alerts, errors } = await openApp(browser, server);
  const checks = [
    [{ nom: '   ', pin: '1234' }, 'Veuillez entrer un nom et un code PIN à 4 chiffres.'],
    [{ nom: 'Flo', pin: '123' }, 'Veuillez entrer un nom et un code PIN à 4 chiffres.'],
    [{ nom: 'Flo', email: '  ' }, "Merci de renseigner votre email et votre téléphone — ils permettront de récupérer votre PIN en cas d'oubli."],
    [{ nom: 'Flo', phone: '' }, "Merci de renseigner votre email et votre téléphone — ils permettront de récupérer votre PIN en cas d'oubli."],
  ];
  for (const [i, [fields, message]] of checks.entries()) {
    await createProfile(page, fields);
    assert.equal(await waitForAlerts(page, alerts, i + 1), message);
  }
  assert.equal(await page.evaluate(() => localStorage.getItem('praxalo_users')), null);

  await createProfile(page, { nom: '  Florence Leblanc ', pin: 'a&<é', email: ' flo@example.fr ', phone: ' 06 12 ' });
  await inApp(page);
  assert.equal(await page.textContent('#current-user-display'), 'Florence Leblanc');
  assert.ok(!(await visible(page, '#auth-screen')));
  assert.equal(await page.evaluate(() => praxaloTests.etat().currentUserName), 'Florence Leblanc');
  for (const id of ['#reg-name', '#reg-pin', '#reg-email', '#reg-phone']) assert.equal(await page.inputValue(id), '');
  const [profile] = await stored(page);
  assert.deepEqual(Object.keys(profile), ['nom', 'pinSalt', 'pinHash', 'logiciel', 'email', 'phone']);
  assert.match(profile.pinSalt, /^[0-9a-f]{32}$/);
  assert.match(profile.pinHash, /^[0-9a-f]{64}$/);
  assert.deepEqual([profile.nom, profile.logiciel, profile.email, profile.phone],
    ['Florence Leblanc', 'kine4000', 'flo@example.fr', '06 12']);
  // The hash is PBKDF2-HMAC-SHA-256 of the PIN's UTF-8 text, 600,000 iterations.
  const expected = require('node:crypto').pbkdf2Sync(
    Buffer.from('a&<é', 'utf8'), Buffer.from(profile.pinSalt, 'hex'), 600000, 32, 'sha256').toString('hex');
  assert.equal(profile.pinHash, expected);
  await page.screenshot({ path: path.join(SHOTS, 'main.png') });

  // Logout keeps the creation form displayed; names compare exactly after trimming.
  await page.click('.sidebar-footer >> text=Déconnexion');
  assert.ok(await visible(page, '#register-form'));
  assert.equal(await page.textContent('#auth-title'), 'Créer un profil');
  await createProfile(page, { nom: ' Florence Leblanc' });
  assert.equal(await waitForAlerts(page, alerts, checks.length + 1), 'Ce praticien existe déjà.');
  await createProfile(page, { nom: 'florence leblanc' });
  await inApp(page);
  assert.deepEqual((await stored(page)).map((p) => p.nom), ['Florence Leblanc', 'florence leblanc']);
  const salts = (await stored(page)).map((p) => p.pinSalt);
  assert.notEqual(salts[0], salts[1]);
  assert.deepEqual(errors, []);
  await context.close();
});

test('login with a wrong and a right PIN, logout', async () => {
  const { context, page, alerts } = await openApp(browser, server);
  await createProfile(page, { nom: 'Alice', pin: '1111' });
  await inApp(page);
  await page.click('.sidebar-footer >> text=Déconnexion');
  await createProfile(page, { nom: 'Bruno', pin: '2222' });
  await inApp(page);
  await page.click('.sidebar-footer >> text=Déconnexion');
  assert.equal(await page.evaluate(() => praxaloTests.etat().currentUserName), null);
  assert.ok(!(await visible(page, '#app-content')));

  await page.click('#register-form >> text=Retour');
  assert.equal(await page.textContent('#auth-title'), 'Ouvrir une session Praxalo');
  assert.deepEqual(await page.$$eval('#select-session option', (o) => o.map((x) => x.value)), ['Alice', 'Bruno']);
  assert.equal(await page.inputValue('#select-session'), 'Alice');

  await login(page, 'Alice', '2222');
  assert.equal(await waitForAlerts(page, alerts, 1), 'Code PIN incorrect.');
  assert.equal(await page.inputValue('#login-pin'), '2222');
  assert.ok(!(await visible(page, '#app-content')));

  await login(page, 'Bruno', '2222');
  await inApp(page);
  assert.equal(await page.textContent('#current-user-display'), 'Bruno');
  assert.equal(await page.inputValue('#login-pin'), '');
  // a profile without a second report box shows nothing; with one, Kiné4000 hides it
  await page.evaluate(() => {
    const box = document.createElement('div');
    box.id = 'upload-box-facture';
    document.getElementById('tab-audit').appendChild(box);
  });
  await page.click('.sidebar-footer >> text=Déconnexion');
  await login(page, 'Alice', '1111');
  await inApp(page);
  assert.equal(await page.$eval('#upload-box-facture', (b) => b.style.display), 'none');
  assert.equal(alerts.length, 1);
  await context.close();
});

test('a legacy plain-PIN profile is upgraded on login', async () => {
  const { context, page, alerts } = await openApp(browser, server);
  await page.evaluate(() => localStorage.setItem('praxalo_users', JSON.stringify([
    { nom: 'Ancien', pin: '0000', email: 'a@b.fr', caBasis: 'vu' },
    { nom: 'Sans PIN', email: 'c@d.fr' },
  ])));
  await page.reload();
  await page.waitForFunction(() => document.getElementById('auth-screen').classList.contains('active'));

  await login(page, 'Sans PIN', '');
  assert.equal(await waitForAlerts(page, alerts, 1), 'Code PIN incorrect.');
  await login(page, 'Ancien', '0001');
  assert.equal(await waitForAlerts(page, alerts, 2), 'Code PIN incorrect.');
  assert.ok('pin' in (await stored(page))[0]);

  await login(page, 'Ancien', '0000');
  await inApp(page);
  const [ancien, sansPin] = await stored(page);
  assert.ok(!('pin' in ancien));
  assert.match(ancien.pinHash, /^[0-9a-f]{64}$/);
  assert.deepEqual([ancien.nom, ancien.email, ancien.caBasis], ['Ancien', 'a@b.fr', 'vu']);
  assert.deepEqual(sansPin, { nom: 'Sans PIN', email: 'c@d.fr' });
  // no logiciel counts as Kiné4000: the main interface opens
  assert.ok(!(await visible(page, '#vega-unsupported-screen')));

  await page.click('.sidebar-footer >> text=Déconnexion');
  await login(page, 'Ancien', '0001');
  assert.equal(await waitForAlerts(page, alerts, 3), 'Code PIN incorrect.');
  await login(page, 'Ancien', '0000');
  await inApp(page);
  await context.close();
});

test('a Véga profile enters once, then shows the Véga screen', async () => {
  const { context, page } = await openApp(browser, server);
  await createProfile(page, { nom: 'Vera', pin: '4321', logiciel: 'vega' });
  await inApp(page);
  await page.evaluate(() => {
    const box = document.createElement('div');
    box.id = 'upload-box-facture';
    box.style.display = 'none';
    document.getElementById('tab-audit').appendChild(box);
  });
  await page.click('.sidebar-footer >> text=Déconnexion');
  await login(page, 'Vera', '4321');
  await page.waitForSelector('#vega-unsupported-screen.active');
  assert.ok(!(await visible(page, '#auth-screen')));
  assert.ok(!(await visible(page, '#app-content')));
  assert.equal(await page.evaluate(() => praxaloTests.etat().currentUserName), null);
  assert.equal(await page.textContent('#vega-unsupported-screen h2'), 'Véga — bientôt disponible');
  await page.screenshot({ path: path.join(SHOTS, 'vega.png') });

  await page.evaluate(() => document.getElementById('select-session').replaceChildren());
  await page.click('text=Retour à la connexion');
  assert.ok(await visible(page, '#auth-screen'));
  assert.ok(!(await visible(page, '#vega-unsupported-screen')));
  assert.deepEqual(await page.$$eval('#select-session option', (o) => o.map((x) => x.value)), ['Vera']);
  // entering as Véga shows the second report box
  await page.evaluate(() => praxaloTests.entrerDansLApp('Vera'));
  assert.equal(await page.$eval('#upload-box-facture', (b) => b.style.display), '');
  await context.close();
});

test('PIN reset: checks on both presses, then the new PIN only', async () => {
  const { context, page, alerts } = await openApp(browser, server);
  await createProfile(page, { nom: 'Alice', pin: '1111', email: 'alice@example.fr' });
  await inApp(page);
  await page.click('.sidebar-footer >> text=Déconnexion');
  await createProfile(page, { nom: 'Bruno', pin: '2222', email: 'bruno@example.fr' });
  await inApp(page);
  await page.click('.sidebar-footer >> text=Déconnexion');
  await page.click('#register-form >> text=Retour');
  const before = await stored(page);

  await page.click('text=PIN oublié ?');
  assert.ok(await visible(page, '#forgot-pin-overlay'));
  assert.ok(!(await visible(page, '#forgot-pin-new')));
  const error = () => page.textContent('#forgot-pin-error');
  const submit = () => page.click('#forgot-pin-submit');

  for (const [nom, email] of [['alice', 'alice@example.fr'], ['Alice', 'bruno@example.fr'], ['Nobody', '']]) {
    await page.fill('#forgot-pin-name', nom);
    await page.fill('#forgot-pin-email', email);
    await submit();
    assert.equal(await error(), 'Nom ou email introuvable pour ce profil.');
    assert.ok(!(await visible(page, '#forgot-pin-new')));
  }
  await page.fill('#forgot-pin-name', ' Alice ');
  await page.fill('#forgot-pin-email', 'ALICE@Example.FR');
  await submit();
  assert.equal(await error(), '');
  assert.ok(await visible(page, '#forgot-pin-new'));
  assert.equal(await page.textContent('#forgot-pin-submit'), 'Valider le nouveau PIN');

  // the check runs again on the second press, with the fields as they are then
  await page.fill('#forgot-pin-name', 'Bruno');
  await page.fill('#forgot-pin-new', '9999');
  await submit();
  assert.equal(await error(), 'Nom ou email introuvable pour ce profil.');
  assert.deepEqual(await stored(page), before);

  await page.fill('#forgot-pin-name', 'Alice');
  await page.fill('#forgot-pin-new', '999');
  await submit();
  assert.equal(await error(), 'Le nouveau PIN doit faire 4 chiffres.');
  await page.fill('#forgot-pin-new', '9999');
  await submit();
  assert.equal(await waitForAlerts(page, alerts, 1), 'PIN réinitialisé avec succès. Vous pouvez vous reconnecter.');
  assert.ok(!(await visible(page, '#forgot-pin-overlay')));
  const after = await stored(page);
  assert.notEqual(after[0].pinHash, before[0].pinHash);
  assert.deepEqual(after[1], before[1]);
  assert.equal(after[0].email, 'alice@example.fr');

  await login(page, 'Alice', '1111');
  assert.equal(await waitForAlerts(page, alerts, 2), 'Code PIN incorrect.');
  await login(page, 'Alice', '9999');
  await inApp(page);

  // reopening starts afresh; the backdrop closes the dialog, a click inside does not
  await page.click('.sidebar-footer >> text=Déconnexion');
  await page.click('text=PIN oublié ?');
  assert.ok(!(await visible(page, '#forgot-pin-new')));
  assert.equal(await page.inputValue('#forgot-pin-name'), '');
  assert.equal(await page.textContent('#forgot-pin-submit'), 'Vérifier');
  await page.click('#forgot-pin-overlay .modal-box h3');
  assert.ok(await visible(page, '#forgot-pin-overlay'));
  await page.mouse.click(10, 10);
  assert.ok(!(await visible(page, '#forgot-pin-overlay')));
  await page.click('text=PIN oublié ?');
  await page.click('#forgot-pin-overlay >> text=Annuler');
  assert.ok(!(await visible(page, '#forgot-pin-overlay')));
  await context.close();
});

test('an unreadable profile list is read as empty and kept aside before it is written over', async () => {
  const { context, page } = await openApp(browser, server);
  const logged = [];
  page.on('console', (m) => { if (m.type() === 'error') logged.push(m.text()); });
  await page.evaluate(() => localStorage.setItem('praxalo_users', '[{"nom": "Perdu", '));
  await page.reload();
  await page.waitForFunction(() => document.getElementById('auth-screen').classList.contains('active'));
  assert.deepEqual(await page.$$eval('#select-session option', (o) => o.map((x) => x.textContent)), ['Aucun profil']);
  assert.ok(logged.some((l) => l.includes('praxalo_users')), JSON.stringify(logged));
  assert.equal(await page.evaluate(() => localStorage.getItem('praxalo_users.bak')), null);

  await createProfile(page, { nom: 'Nouveau' });
  await inApp(page);
  assert.equal(await page.evaluate(() => localStorage.getItem('praxalo_users.bak')), '[{"nom": "Perdu", ');
  assert.deepEqual((await stored(page)).map((p) => p.nom), ['Nouveau']);
  await context.close();
});
