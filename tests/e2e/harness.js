// Starts praxalo-headless on a fresh data directory, with its test controls, and
// Debian's Chromium, and opens the served page at the printed address. Shared by the end-to-end suites and the speed script.
'use strict';
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const REPO = path.resolve(__dirname, '..', '..');
const SHOTS = path.join(REPO, 'test-results');
const HEADLESS = process.env.PRAXALO_HEADLESS || path.join(REPO, 'build', 'shell', 'headless', 'praxalo-headless');
const CHROMIUM = process.env.PRAXALO_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// `dataFrom` names a data directory whose files the fresh one starts with.
function startServer(extraArgs = [], { dataFrom = null } = {}) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'praxalo-e2e-'));
  if (dataFrom) fs.cpSync(dataFrom, dataDir, { recursive: true });
  const child = spawn(HEADLESS, ['--data-dir', dataDir, '--test-controls', ...extraArgs],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('praxalo-headless did not print READY')), 20000);
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error('praxalo-headless exited with ' + code)));
    const lines = readline.createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const m = /^READY (\S+) (\S+)/.exec(line);
      if (!m) return;
      clearTimeout(timer);
      // `address` is the page's, with the token; `url` is the server's origin.
      resolve({
        address: m[1],
        url: new URL(m[1]).origin,
        token: m[2],
        dataDir,
        stop() {
          child.removeAllListeners('exit');
          child.kill('SIGTERM');
          fs.rmSync(dataDir, { recursive: true, force: true });
        },
      });
    });
  });
}

async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true });
}

// A page of the served application with the message boxes it showed and the
// backend commands it sent recorded.
async function openApp(browser, server) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const alerts = [];
  const commands = [];
  const calls = [];
  const errors = [];
  page.on('dialog', (d) => {
    alerts.push(d.message());
    d.accept();
  });
  page.on('request', (req) => {
    if (!req.url().endsWith('/ipc')) return;
    const body = JSON.parse(req.postData());
    commands.push(body.cmd);
    calls.push(body);
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(server.address);
  await page.waitForFunction(() => document.getElementById('auth-screen').classList.contains('active'));
  return { context, page, alerts, commands, calls, errors };
}

// One server, one browser and one page for a whole suite, started before its
// first test and stopped after its last; `enter` also opens a profile.
// The returned object is filled in when the suite starts.
function useSuite({ serverArgs = [], enter = false } = {}) {
  const test = require('node:test');
  const suite = { server: null, browser: null, app: null };
  test.before(async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    suite.server = await startServer(serverArgs);
    suite.browser = await launchBrowser();
    suite.app = await openApp(suite.browser, suite.server);
    if (enter) await enterApp(suite.app.page);
  });
  test.after(async () => {
    if (suite.browser) await suite.browser.close();
    if (suite.server) suite.server.stop();
  });
  return suite;
}

// The answer to the next request of the given backend command.
function nextAnswer(page, cmd) {
  return page.waitForResponse((res) => res.url().endsWith('/ipc') && JSON.parse(res.request().postData()).cmd === cmd);
}

// Holds every request of one command that `matches` accepts until `release` is
// called; `reached` resolves when the first one has arrived.
async function holdCommand(page, cmd, matches = () => true) {
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  let arrived;
  const reached = new Promise((resolve) => { arrived = resolve; });
  const handler = async (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.cmd !== cmd || !matches(body.args)) return route.continue();
    arrived();
    await released;
    return route.continue();
  };
  await page.route('**/ipc', handler);
  return { reached, release, stop: () => page.unroute('**/ipc', handler) };
}

// Holds the replies of the next `count` requests of one command: each request
// reaches the backend at once, so its answer is what the backend held then, but
// the page receives it only when its slot is released. Later requests pass.
async function holdReplies(page, cmd, count = 1) {
  const slots = Array.from({ length: count }, () => {
    const slot = {};
    slot.reached = new Promise((resolve) => { slot.arrived = resolve; });
    slot.released = new Promise((resolve) => { slot.release = resolve; });
    return slot;
  });
  let next = 0;
  const handler = async (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.cmd !== cmd || next >= count) return route.fallback();
    const slot = slots[next++];
    const response = await route.fetch();
    slot.arrived();
    await slot.released;
    return route.fulfill({ response });
  };
  await page.route('**/ipc', handler);
  return { slots, stop: () => page.unroute('**/ipc', handler) };
}

// Imports a statement file as another program on the same database would: the
// page parses it, the command is sent straight to the backend, and the page is
// told nothing (no result line, no refresh).
async function importBehindThePage(page, filePath, fileName = path.basename(filePath)) {
  return page.evaluate(async ({ b64, fileName }) => {
    const fichier = new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], fileName);
    const [pages, fileHash] = await Promise.all([praxaloTests.extraitePagesItems(fichier), praxaloTests.calculerHashFichier(fichier)]);
    const report = parseRetrocessionReport(pages);
    return window.__PRAXALO__.core.invoke('import_pdf_report', { rows: report.rows, meta: {
      fileName, fileHash, reportVariant: report.variant || 'inconnue', practitioner: report.practitioner || null,
      dateRangeStart: report.dateRangeStart || null, dateRangeEnd: report.dateRangeEnd || null } });
  }, { b64: fs.readFileSync(filePath).toString('base64'), fileName });
}

// Lets the page apply what it has just received before the test looks.
const settle = (page) => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));

// Lets any request that the page would still send after an event go out and
// come back: a few rounds of the event loop and of the backend.
async function quiet(page) {
  for (let i = 0; i < 6; i++) await settle(page);
}

// Creates a Kiné4000 profile through the login screen and waits for the main
// screen and the pending-rows check that opening it starts.
async function enterApp(page, nom = 'Florence') {
  await page.click('text=+ Créer un nouveau profil');
  await page.fill('#reg-name', nom);
  await page.fill('#reg-pin', '1234');
  await page.fill('#reg-email', 'flo@example.fr');
  await page.fill('#reg-phone', '0612345678');
  const loaded = nextAnswer(page, 'get_pending_ambiguities');
  await page.click('text=Créer la session');
  await page.waitForFunction(() => document.getElementById('app-content').style.display === 'flex');
  await loaded;
  await settle(page);
}

// Picks files in an import box and waits for the batch and its two refreshes.
// A file is a path or { name, mimeType, buffer }.
async function importBatch(page, inputSelector, files) {
  const done = nextAnswer(page, 'get_pending_ambiguities');
  await page.setInputFiles(inputSelector, files);
  await done;
  await settle(page);
}

// The text of every cell of a table body, row by row.
function cellTexts(page, tbodySelector) {
  return page.$$eval(tbodySelector + ' tr', (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent.trim())));
}

// Waits until the page has shown `count` message boxes and gives the last one.
async function waitForAlerts(page, alerts, count) {
  const deadline = Date.now() + 10000;
  while (alerts.length < count) {
    if (Date.now() > deadline) throw new Error('expected ' + count + ' message boxes, saw ' + JSON.stringify(alerts));
    await page.waitForTimeout(20);
  }
  return alerts[count - 1];
}

// What the system handler was asked to open, in order.
async function openedUrls(server) {
  const res = await fetch(server.url + '/test/opened', { headers: { 'X-Praxalo-Token': server.token } });
  return res.json();
}

// Reads a list of the server's test endpoints until it holds at least `count`
// entries, and gives it.
async function waitForListed(read, count, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const list = await read();
    if (list.length >= count) return list;
    if (Date.now() > deadline) throw new Error('expected ' + count + ' ' + what + ', saw ' + JSON.stringify(list));
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Waits until the system handler has been asked to open at least `count` targets.
function waitForOpened(server, count, timeoutMs = 10000) {
  return waitForListed(() => openedUrls(server), count, 'opened targets', timeoutMs);
}

// Queues the answer of the next native dialog: a path, or null for a cancel.
async function answerDialog(server, chosenPath) {
  const res = await fetch(server.url + '/test/dialog', {
    method: 'POST',
    headers: { 'X-Praxalo-Token': server.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ path: chosenPath }),
  });
  if (!res.ok) throw new Error('dialog answer refused: ' + res.status);
}

// What each native dialog was asked (suggested name, filters), in order.
async function dialogRequests(server) {
  const res = await fetch(server.url + '/test/dialogs', { headers: { 'X-Praxalo-Token': server.token } });
  return res.json();
}

// Waits until the native dialogs have been asked for at least `count` times.
function waitForDialogRequests(server, count) {
  return waitForListed(() => dialogRequests(server), count, 'dialog requests');
}

// Skips the test while this build answers the file-dialog and receipt commands
// with its placeholder text; true when it did.
async function skipWithoutFileCommands(t, page) {
  const reply = await page.evaluate(() => praxaloTests.invoke('open_expense_attachment', { expenseId: -1 }).then(() => null, (e) => e));
  if (!/not available in this build/.test(String(reply))) return false;
  t.skip('this build has no file-dialog or receipt commands yet (' + reply + ')');
  return true;
}

// Opens an existing profile from the login screen and waits for the
// dashboard rows that opening it loads.
async function loginApp(page, nom, pin = '1234') {
  if (!(await page.isVisible('#login-form'))) await page.click('#register-form >> text=Retour');
  await page.selectOption('#select-session', nom);
  await page.fill('#login-pin', pin);
  const loaded = nextAnswer(page, 'get_problematic_patients');
  await page.click('text=Accéder aux données');
  await loaded;
  await settle(page);
}

// Rows of a read-only query on the server's database file, as objects.
function querySql(server, sql) {
  const out = execFileSync('sqlite3', ['-readonly', '-json', path.join(server.dataDir, 'praxalo.sqlite'), sql],
    { encoding: 'utf8' });
  return out.trim() === '' ? [] : JSON.parse(out);
}

module.exports = {
  REPO, SHOTS, startServer, launchBrowser, openApp, useSuite, enterApp, importBatch, nextAnswer, settle, quiet, cellTexts,
  waitForAlerts, openedUrls, waitForOpened, querySql, answerDialog, dialogRequests, waitForDialogRequests,
  skipWithoutFileCommands, loginApp, holdCommand, holdReplies, importBehindThePage,
};
