// The settings tab: the weekly SMS reminder stored in the open profile and
// prepared at login on its weekday, the support mail, and the update check
// (refused by the headless server; its update path through a stand-in bridge).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const {
  REPO, SHOTS, useSuite, enterApp, openApp, importBatch, settle, waitForAlerts, openedUrls, waitForOpened, nextAnswer,
} = require('./harness.js');
const { failNextCommand } = require('./failures.js');

const FIXTURES = path.join(REPO, 'tests', 'fixtures');
const suite = useSuite({ serverArgs: ['--now', '2024-03-20T09:00:00+00:00'] });

// Answers received per backend command, so a login can wait for the reminder
// check to have had every answer it asked for.
const answered = new Map();
function countAnswers() {
  suite.app.page.on('response', (res) => {
    if (!res.url().endsWith('/ipc')) return;
    const { cmd } = JSON.parse(res.request().postData());
    answered.set(cmd, (answered.get(cmd) || 0) + 1);
  });
}

async function allAnswered(cmd) {
  const deadline = Date.now() + 10000;
  while ((answered.get(cmd) || 0) < callsOf(cmd) && Date.now() < deadline) await suite.app.page.waitForTimeout(20);
  await settle(suite.app.page);
}

// A local time on the given day that lies on another UTC day wherever the time zone
// allows it (just after midnight east of Greenwich, just before it west of it), so
// that a page reading the UTC date or weekday picks the wrong day. The suite also
// runs under TZ=America/Los_Angeles and TZ=Pacific/Kiritimati.
function onLocalDay(day) {
  const eastOfUtc = -new Date(day + 'T12:00:00').getTimezoneOffset();
  return day + (eastOfUtc > 0 ? 'T00:30:00' : eastOfUtc < 0 ? 'T23:30:00' : 'T10:00:00');
}

const MONDAY = onLocalDay('2024-03-18');
const SUNDAY = onLocalDay('2024-03-24');
const PHONE = '+33 6 12 34 56 78';
const READY = "Votre rappel hebdomadaire des dossiers prioritaires est prêt — vérifiez le SMS qui va s'ouvrir avant de l'envoyer.";

const profile = () => suite.app.page.evaluate(() =>
  JSON.parse(localStorage.getItem('praxalo_users')).find((p) => p.nom === 'Florence'));
const reminderFields = async () => {
  const p = await profile();
  return Object.fromEntries(Object.entries(p).filter(([k]) => k.startsWith('weeklyReminder')));
};
// The sent date is stored once the hand-over's answer is back in the page.
const waitForLastSent = (date) => suite.app.page.waitForFunction((d) =>
  JSON.parse(localStorage.getItem('praxalo_users')).find((p) => p.nom === 'Florence').weeklyReminderLastSent === d, date);
const callsOf = (cmd) => suite.app.calls.filter((c) => c.cmd === cmd).length;

// What the system handler was asked to open, once it holds `count` entries.
async function openSettings() {
  await suite.app.page.click('.nav-link:has-text("Réglages")');
}

async function saveReminder({ enabled, day, count, phone }) {
  const { page } = suite.app;
  await openSettings();
  if (day !== undefined) await page.selectOption('#reglage-rappel-jour', day);
  if (count !== undefined) await page.fill('#reglage-rappel-nombre', count);
  if (phone !== undefined) await page.fill('#reglage-rappel-telephone', phone);
  if (enabled !== undefined && (await page.isChecked('#reglage-rappel-active')) !== enabled) {
    await page.click('#reglage-rappel-active'); // the change stores the card
  } else {
    await page.click('#tab-reglages button:text-is("Enregistrer")');
  }
}

// Logs out and opens the profile again at the given local time; waits until
// the reminder check has had every answer it asked for.
async function loginAt(time) {
  const { page } = suite.app;
  await page.clock.setFixedTime(new Date(time));
  await page.click('text=Déconnexion');
  if (await page.isVisible('#register-form')) await page.click('#register-form >> text=Retour');
  await page.selectOption('#select-session', 'Florence');
  await page.fill('#login-pin', '1234');
  const lists = callsOf('get_problematic_patients');
  const loaded = nextAnswer(page, 'get_pending_ambiguities');
  await page.click('text=Accéder aux données');
  await loaded;
  await allAnswered('get_problematic_patients');
  // the dashboard asks once; a reminder that reached the list asks a second time
  return callsOf('get_problematic_patients') - lists - 1;
}

test('a profile that never saved the settings has the reminder off, with the defaults', async () => {
  const { page } = suite.app;
  countAnswers();
  await page.clock.setFixedTime(new Date(MONDAY));
  await enterApp(page);
  await openSettings();
  assert.equal(await page.isChecked('#reglage-rappel-active'), false);
  assert.equal(await page.inputValue('#reglage-rappel-jour'), '1');
  assert.equal(await page.inputValue('#reglage-rappel-nombre'), '10');
  assert.equal(await page.inputValue('#reglage-rappel-telephone'), '');
  assert.equal(await page.textContent('#reglage-rappel-dernier-envoi'), 'Aucun rappel envoyé pour le moment.');
  assert.equal(await page.textContent('#update-status'), 'Cliquez pour vérifier si une nouvelle version est disponible.');
  assert.deepEqual(await page.$$eval('#reglage-rappel-jour option', (o) => o.map((x) => [x.value, x.textContent])), [
    ['1', 'Lundi'], ['2', 'Mardi'], ['3', 'Mercredi'], ['4', 'Jeudi'], ['5', 'Vendredi'], ['6', 'Samedi'], ['0', 'Dimanche'],
  ]);
  assert.deepEqual(await reminderFields(), {});
  assert.equal(callsOf('get_problematic_patients'), 1);
});

test('ticking the box without a phone is refused and stores nothing', async () => {
  const { page, alerts } = suite.app;
  const seen = alerts.length;
  await saveReminder({ count: '5', enabled: true });
  assert.equal(await waitForAlerts(page, alerts, seen + 1),
    'Renseignez votre numéro de téléphone pour activer le rappel hebdomadaire.');
  assert.equal(await page.isChecked('#reglage-rappel-active'), false);
  assert.deepEqual(await reminderFields(), {});
});

test('the count is stored as a whole number of at least 1, the phone trimmed', async () => {
  const { page, alerts } = suite.app;
  const seen = alerts.length;
  for (const [typed, stored] of [['0', 10], ['', 10], ['-5', 1], ['80', 80], ['3', 3]]) {
    await saveReminder({ count: typed, phone: '  ' + PHONE + ' ' });
    assert.deepEqual(await reminderFields(), {
      weeklyReminderEnabled: false, weeklyReminderDay: '1', weeklyReminderCount: stored, weeklyReminderPhone: PHONE,
    }, JSON.stringify(typed));
  }
  // a revenue basis stored meanwhile survives the settings' writes
  await page.evaluate(() => praxaloTests.updateSession('Florence', { caBasis: 'vu' }));
  await saveReminder({ enabled: true });
  assert.equal((await profile()).caBasis, 'vu');
  assert.equal((await reminderFields()).weeklyReminderEnabled, true);
  assert.equal(alerts.length, seen);
  await page.screenshot({ path: path.join(SHOTS, 'settings.png'), fullPage: true });
});

test('an empty list on the reminder day prepares nothing and records nothing', async () => {
  assert.equal(await loginAt(MONDAY), 1);
  assert.deepEqual(await openedUrls(suite.server), []);
  assert.equal((await reminderFields()).weeklyReminderLastSent, undefined);
});

const FIRST_THREE = 'Rappel hebdomadaire Praxalo — 3 dossier(s) prioritaire(s) à facturer :\n' +
  '1. MARTIN Léa — 7 actes, 105,35 €\n2. DUPONT Jean — 6 actes, 103,20 €\n3. LEFÈVRE Éloïse — 3 actes, 64,50 €';

test('on its weekday the reminder is handed over once, with the first patients', async () => {
  const { page, alerts } = suite.app;
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-vus.pdf'));
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-facture.pdf'));

  const seen = alerts.length;
  assert.equal(await loginAt(MONDAY), 1);
  assert.equal(await waitForAlerts(page, alerts, seen + 1), READY);
  assert.deepEqual(await waitForOpened(suite.server, 1), ['sms:' + PHONE + '&body=' + encodeURIComponent(FIRST_THREE)]);
  await waitForLastSent('2024-03-18');
  await page.waitForFunction(() =>
    document.getElementById('reglage-rappel-dernier-envoi').textContent === 'Dernier rappel envoyé le 2024-03-18.');

  // the same day again: nothing more
  assert.equal(await loginAt(MONDAY), 0);
  assert.equal((await openedUrls(suite.server)).length, 1);
  assert.equal(alerts.length, seen + 1);
});

test('another weekday prepares nothing; a Sunday reminder fires on Sunday only', async () => {
  const { page, alerts } = suite.app;
  const seen = alerts.length;
  assert.equal(await loginAt(SUNDAY), 0);
  await saveReminder({ day: '0', count: '20' });
  assert.equal(await loginAt(onLocalDay('2024-03-25')), 0); // a Monday
  assert.equal((await openedUrls(suite.server)).length, 1);

  assert.equal(await loginAt(SUNDAY), 1);
  assert.equal(await waitForAlerts(page, alerts, seen + 1), READY);
  // the message box comes before the hand-over: the SMS is waited for
  const url = (await waitForOpened(suite.server, 2))[1];
  const message = decodeURIComponent(url.slice(('sms:' + PHONE + '&body=').length));
  // a count of 20 with four patients lists four and says four
  assert.equal(message.split('\n').length, 5);
  assert.match(message, /^Rappel hebdomadaire Praxalo — 4 dossier\(s\) prioritaire\(s\) à facturer :\n1\. MARTIN Léa/);
  await waitForLastSent('2024-03-24');
});

test('a failed hand-over records nothing, so the next opening that day tries again', async () => {
  const { page, alerts } = suite.app;
  const nextSunday = onLocalDay('2024-03-31');
  let seen = alerts.length;
  await failNextCommand(page, 'open_external_url', 'Operation not supported (os error 95)');
  assert.equal(await loginAt(nextSunday), 1);
  await waitForAlerts(page, alerts, seen + 2);
  assert.deepEqual(alerts.slice(seen), [READY, 'Erreur lors de la préparation du rappel : Operation not supported (os error 95)']);
  assert.equal((await reminderFields()).weeklyReminderLastSent, '2024-03-24');

  seen = alerts.length;
  assert.equal(await loginAt(nextSunday), 1);
  assert.equal(await waitForAlerts(page, alerts, seen + 1), READY);
  assert.equal((await waitForOpened(suite.server, 3)).length, 3);
  await waitForLastSent('2024-03-31');
});

test('a failed list during the reminder check only reaches the console', async () => {
  const { page, alerts } = suite.app;
  const lines = [];
  const onConsole = (m) => lines.push(m.text());
  page.on('console', onConsole);
  await saveReminder({ day: '1' });
  const seen = alerts.length;
  // the dashboard's list is the first request, the reminder's the second
  await page.route('**/ipc', async function secondListFails(route) {
    const body = JSON.parse(route.request().postData());
    if (body.cmd !== 'get_problematic_patients') return route.continue();
    secondListFails.count = (secondListFails.count || 0) + 1;
    if (secondListFails.count < 2) return route.continue();
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ err: 'database is locked' }) });
    await page.unroute('**/ipc', secondListFails);
  });
  assert.equal(await loginAt(onLocalDay('2024-04-01')), 1);
  page.off('console', onConsole);
  assert.ok(lines.some((l) => l.startsWith('get_problematic_patients failed (rappel hebdomadaire)') &&
    l.includes('database is locked')), JSON.stringify(lines));
  assert.equal(alerts.length, seen);
  assert.equal((await reminderFields()).weeklyReminderLastSent, '2024-03-31');
});

test('the support mail carries the message, the version and the practitioner', async () => {
  const { page, alerts } = suite.app;
  await openSettings();
  const address = await page.evaluate(() => praxaloTests.SUPPORT_EMAIL);
  const before = (await openedUrls(suite.server)).length;
  const message = "  L'export & le CSV ?\nMerci  ";
  await page.fill('#support-message', message);
  await page.click('text=Contacter le support');
  await waitForOpened(suite.server, before + 1);
  await page.fill('#support-message', '');
  await page.click('text=Contacter le support');
  const urls = (await waitForOpened(suite.server, before + 2)).slice(before);
  const prefix = 'mailto:' + address + '?subject=Support%20Praxalo&body=';
  assert.deepEqual(urls, [
    prefix + encodeURIComponent("L'export & le CSV ?\nMerci\n\n---\nVersion : 0.1.1\nPraticien : Florence"),
    prefix + encodeURIComponent('---\nVersion : 0.1.1\nPraticien : Florence'),
  ]);

  const seen = alerts.length;
  await page.fill('#support-message', 'Bonjour');
  await failNextCommand(page, 'open_external_url', 'No application is registered for mailto (os error 2)');
  await page.click('text=Contacter le support');
  assert.equal(await waitForAlerts(page, alerts, seen + 1),
    "Erreur lors de l'ouverture de votre client mail : No application is registered for mailto (os error 2)");
  assert.equal(await page.inputValue('#support-message'), 'Bonjour');
});

test('an update check that the server refuses ends in the error status, no message box', async () => {
  const { page, alerts } = suite.app;
  const seen = alerts.length;
  await openSettings();
  await page.click('text=Rechercher une mise à jour');
  await page.waitForFunction(() =>
    document.getElementById('update-status').textContent === 'Erreur lors de la vérification des mises à jour.');
  assert.equal(alerts.length, seen);
});

// A bridge whose updater the test drives: `window.__updateScript` says what
// check, download and restart do; commands still reach the server.
function installStandInBridge(token) {
  window.__updaterLog = [];
  const invoke = (cmd, args) => fetch('/ipc', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Praxalo-Token': token },
    body: JSON.stringify({ cmd, args: args === undefined ? {} : args }),
  }).then((r) => r.json()).then((reply) => {
    if ('err' in reply) throw reply.err;
    return reply.ok;
  });
  const step = (name) => {
    window.__updaterLog.push(name);
    const outcome = (window.__updateScript || {})[name];
    if (outcome === 'fail') return Promise.reject(name + ' failed');
    if (outcome === 'wait') return new Promise((resolve) => { window.__release = resolve; });
    return Promise.resolve(outcome === undefined ? null : outcome);
  };
  window.__PRAXALO__ = {
    core: { invoke },
    app: { getVersion: () => invoke('plugin:app|version', {}) },
    process: { restart: () => step('restart') },
    updater: {
      check: () => step('check').then((found) => found && {
        version: found, date: null, body: '', downloadAndInstall: () => step('download'),
      }),
    },
  };
}

test('an offered update is downloaded, installed and the program restarted', async () => {
  const context = await suite.browser.newContext({ viewport: { width: 1280, height: 800 } });
  await context.addInitScript(installStandInBridge, suite.server.token);
  // openApp takes a browser; this one hands it the context with the stand-in
  const app = await openApp({ newContext: async () => context }, suite.server);
  const { page } = app;
  await enterApp(page, 'Maud');
  await page.click('.nav-link:has-text("Réglages")');
  const status = () => page.textContent('#update-status');
  const check = async (script) => {
    await page.evaluate((s) => { window.__updateScript = s; window.__updaterLog = []; }, script);
    await page.click('text=Rechercher une mise à jour');
    await settle(page);
  };

  await check({ check: null });
  assert.equal(await status(), 'Praxalo est à jour.');

  await check({ check: '0.2.0', download: 'wait' });
  assert.equal(await status(), 'Téléchargement de la version 0.2.0…');
  await page.evaluate(() => window.__release());
  await settle(page);
  assert.equal(await status(), 'Mise à jour installée — redémarrage…');
  assert.deepEqual(await page.evaluate(() => window.__updaterLog), ['check', 'download', 'restart']);

  for (const failing of ['check', 'download', 'restart']) {
    await check({ check: '0.2.0', [failing]: 'fail' });
    assert.equal(await status(), 'Erreur lors de la vérification des mises à jour.', failing);
  }
  assert.deepEqual(app.alerts, []);
  assert.deepEqual(app.errors, []);
  await context.close();
});
