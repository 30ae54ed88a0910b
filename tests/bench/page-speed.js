// The page against the bare page (bare.html) at ten years of data, path by path,
// in the same engine on the same data: in the desktop window (WebKitGTK under Xvfb,
// build/bench/page_speed_praxalo and page_speed_bare) and in Chromium against the
// headless server. Runs alternate between the page and the bare page, each on a
// fresh copy of the data made once by ten-years.js; page-speed-driver.js walks the
// paths inside the page. Prints the median of every path, page / bare, and the web
// process's peak resident memory (VmHWM) for each. In the window the answered card's
// going is also timed on the X screen (screen-watch.c, built with cc at the first
// window run), since that is where the user sees it. Tab and Shift+Tab are timed on
// the page alone, against the browser's own Tab with the page's key handlers left
// out; the keys come from Playwright in Chromium and from xdotool in the window.
// Run: node tests/bench/page-speed.js [--runs N] [--window] [--chromium] [--brotli] [--phases] [--plan JSON]
//   (both engines unless one is named; --brotli leaves the /ipc replies compressed
//   as Chromium asks them, by default it asks for none; --phases also prints, for each
//   path, when its last reply came, when the page last changed the document, and the frame)
'use strict';
const { execFile, execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { REPO, startServer, launchBrowser } = require('../e2e/harness.js');
const { tenYears } = require('./ten-years.js');
const { startXvfb, probeHome, reportIn } = require('../e2e/window-probe.js');

// The runs and engines that a speed script's command line asks for: both engines
// unless one is named.
function benchArgs(argv, defaultRuns) {
  const engines = ['--window', '--chromium'].filter((e) => argv.includes(e));
  return {
    runs: Number((argv.find((a, i) => argv[i - 1] === '--runs')) || defaultRuns),
    withWindow: engines.length === 0 || engines.includes('--window'),
    withChromium: engines.length === 0 || engines.includes('--chromium'),
  };
}

const argv = process.argv.slice(2);
const { runs: RUNS, withWindow: WITH_WINDOW, withChromium: WITH_CHROMIUM } = benchArgs(argv, 5);
const BROTLI = argv.includes('--brotli');
const PHASES = argv.includes('--phases');
// The paths walked in Chromium (the driver's JSON plan); the window programs have theirs built in.
const PLAN = JSON.parse(argv.find((a, i) => argv[i - 1] === '--plan') || 'null');
const PROGRAMS = {
  page: process.env.PRAXALO_SPEED_PAGE || path.join(REPO, 'build', 'bench', 'page_speed_praxalo'),
  bare: process.env.PRAXALO_SPEED_BARE || path.join(REPO, 'build', 'bench', 'page_speed_bare'),
};
const DRIVER = path.join(__dirname, 'page-speed-driver.js');
const BARE = path.join(__dirname, 'bare.html');
const PREFIX = 'x-praxalo-probe:speed:';

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The peak resident memory of a process, in MB, from /proc.
function peakMb(pid) {
  try {
    const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Math.round(Number(m[1]) / 1024) : null;
  } catch (e) {
    return null;
  }
}

// Every process below `root`, with its command line.
function descendants(root) {
  const children = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(d));
    } catch (e) {
      // gone meanwhile
    }
  }
  const out = [];
  const walk = (pid) => {
    for (const c of children.get(pid) || []) {
      let cmd = '';
      try {
        cmd = fs.readFileSync(`/proc/${c}/cmdline`, 'utf8').replace(/\0/g, ' ');
      } catch (e) {
        // gone meanwhile
      }
      out.push({ pid: c, cmd });
      walk(c);
    }
  };
  walk(root);
  return out;
}

// One run of a window program (`which` names one of PROGRAMS, or is a path) on a copy of `data`.
async function windowRun(display, data, which) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'praxalo-page-speed-'));
  try {
    const opened = probeHome(root, data);
    const app = spawn(PROGRAMS[which] || which, [], {
      stdio: ['ignore', 'ignore', 'inherit'],
      env: Object.assign({}, process.env, {
        DISPLAY: display, HOME: path.join(root, 'home'), XDG_DATA_HOME: path.join(root, 'data'),
        XDG_CACHE_HOME: path.join(root, 'cache'), XDG_CONFIG_HOME: path.join(root, 'config'),
        XDG_CONFIG_DIRS: path.join(root, 'config'), XDG_DATA_DIRS: path.join(root, 'handler') + ':/usr/share',
      }),
    });
    const keys = pressKeys(display, opened);
    const screen = watchScreen(display);
    try {
      const report = await reportIn(opened, PREFIX, 900000);
      screen.stop();
      onTheScreen(report, await screen.changes);
      if (report.erreur) throw new Error(which + ': ' + report.erreur);
      const web = descendants(app.pid).filter((p) => /WebKitWebProcess/.test(p.cmd));
      report.peakMb = Math.max(...web.map((p) => peakMb(p.pid) || 0));
      return report;
    } finally {
      keys.stop();
      screen.stop();
      const ended = new Promise((resolve) => app.once('exit', resolve));
      app.kill('SIGTERM');
      await ended;
    }
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

// The driver's frames in the window mark the end of the web process's work for
// them, not what the screen shows: the window draws them later, on the main loop of
// the program, which also runs the backend's commands. So the card's going is also
// timed on the X screen itself: a small program watches the column of the window
// that crosses the first card (the driver's COLONNE_ECRAN) and prints when it changes.
const WATCH_SOURCE = path.join(__dirname, 'screen-watch.c');
let watchProgram = null;
function screenWatchProgram() {
  if (watchProgram) return watchProgram;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'praxalo-screen-watch-'));
  watchProgram = path.join(dir, 'screen-watch');
  execFileSync('cc', ['-O2', '-o', watchProgram, WATCH_SOURCE, '-lX11']);
  return watchProgram;
}
// The driver's COLONNE_ECRAN, in window coordinates.
const COLUMN = { x: 400, top: 100, bottom: 700 };

// Watches the column once the window is there, at its place on the screen; `changes`
// gives the wall-clock times (ms) of every change once stopped.
function watchScreen(display) {
  const env = Object.assign({}, process.env, { DISPLAY: display });
  let child = null;
  let stopped = false;
  let out = '';
  const changes = (async () => {
    const id = execFileSync('xdotool', ['search', '--sync', '--name', '^Praxalo'], { env }).toString().trim().split('\n')[0];
    const geometry = execFileSync('xdotool', ['getwindowgeometry', '--shell', id], { env }).toString();
    const at = (k) => Number(new RegExp('^' + k + '=(\\d+)', 'm').exec(geometry)[1]);
    if (stopped) return [];
    child = spawn(screenWatchProgram(), [display, String(at('X') + COLUMN.x), String(at('Y') + COLUMN.top), '1',
      String(COLUMN.bottom - COLUMN.top), '3600'], { stdio: ['ignore', 'pipe', 'inherit'] });
    child.stdout.on('data', (d) => { out += d; });
    await new Promise((resolve) => child.once('exit', resolve));
    return out.trim().split('\n').filter(Boolean).map(Number);
  })();
  return { changes, stop: () => { stopped = true; if (child) child.kill('SIGTERM'); } };
}

// Adds to the report, for each answer, the time from its click to the first change
// of the watched column that followed.
function onTheScreen(report, changes) {
  const path = 'one answer → its card gone, the next shown (on the screen)';
  for (const r of report.reponsesEcran || []) {
    if (!r.surLaCarte) throw new Error('the watched column misses the answered card');
    const seen = changes.find((t) => t > r.horloge);
    if (seen !== undefined) (report.mesures[path] = report.mesures[path] || []).push(Math.round(seen - r.horloge));
  }
}

// Presses in the window, with xdotool, each key that the driver asks for through
// the system handler (x-praxalo-probe:key:N:KEY), in order.
function pressKeys(display, opened) {
  const xdotool = (...args) => new Promise((resolve, reject) => execFile('xdotool', args,
    { env: Object.assign({}, process.env, { DISPLAY: display }) }, (err, out) => (err ? reject(err) : resolve(out))));
  let done = 0;
  let windowId = null;
  let stopped = false;
  const pump = async () => {
    while (!stopped) {
      const lines = fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n') : [];
      const asked = lines.map((l) => /^x-praxalo-probe:key:(\d+):(\S+)$/.exec(l)).filter(Boolean);
      for (const [, n, key] of asked) {
        if (Number(n) <= done) continue;
        if (windowId === null) {
          windowId = (await xdotool('search', '--sync', '--name', '^Praxalo')).trim().split('\n')[0];
          await xdotool('windowfocus', '--sync', windowId);
        }
        await xdotool('key', key);
        done = Number(n);
      }
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  pump().catch((err) => console.error('keys: ' + err));
  return { stop: () => { stopped = true; } };
}

// The bare page at the server's origin, with the token and the bridge global that
// the server writes into its own page.
async function bareDocument(server) {
  const index = await (await fetch(server.url + '/', { headers: { 'X-Praxalo-Token': server.token } })).text();
  const injected = /<script>window\.__PRAXALO_TOKEN__[\s\S]*?<\/script><script>[\s\S]*?<\/script>/.exec(index);
  if (!injected) throw new Error('the served page carries no bridge');
  return fs.readFileSync(BARE, 'utf8').replace('<head>', '<head>' + injected[0]);
}

async function chromiumRun(data, which) {
  const server = await startServer([], { dataFrom: data });
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    if (!BROTLI) await context.setExtraHTTPHeaders({ 'Accept-Encoding': 'identity' });
    const page = await context.newPage();
    page.on('dialog', (d) => d.accept());
    await page.exposeFunction('__appuyer', (key) => { page.keyboard.press(key.replace('shift+', 'Shift+')); });
    await page.addInitScript({ path: DRIVER });
    const address = which === 'bare' ? server.url + '/bare.html' : server.address;
    if (which === 'bare') {
      const body = await bareDocument(server);
      await page.route(address, (route) => route.fulfill({ body, contentType: 'text/html; charset=utf-8' }));
    }
    await page.goto(address);
    if (await page.evaluate(() => window.__banc.preparerProfil())) await page.reload();
    await page.waitForFunction(() => document.readyState === 'complete');
    await page.waitForTimeout(500);
    const report = await page.evaluate((plan) => window.__banc.lancerBanc(plan || undefined), PLAN);
    const renderers = descendants(process.pid).filter((p) => /--type=renderer/.test(p.cmd));
    report.peakMb = Math.max(...renderers.map((p) => peakMb(p.pid) || 0));
    const encoding = await page.evaluate(async () => {
      const r = await fetch('/ipc', { method: 'POST', headers: { 'Content-Type': 'application/json',
        'X-Praxalo-Token': window.__PRAXALO_TOKEN__ }, body: JSON.stringify({ cmd: 'get_problematic_patients', args: {} }) });
      await r.text();
      return performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/ipc')).pop().encodedBodySize;
    });
    report.ipcEncodedBytes = encoding;
    return report;
  } finally {
    await browser.close();
    server.stop();
  }
}

// Runs alternate: page then bare, then bare then page, and so on.
async function measure(run) {
  const all = { page: [], bare: [] };
  for (let r = 0; r < RUNS; r++) {
    for (const which of r % 2 === 0 ? ['page', 'bare'] : ['bare', 'page']) {
      const report = await run(which);
      all[which].push(report);
      process.stderr.write(`  run ${r + 1} ${which}: ${report.peakMb} MB\n`);
    }
  }
  return all;
}

const OWN_TAB = ": the browser's own Tab";
function table(title, all) {
  const allPaths = Object.keys(all.page[0].mesures);
  const paths = allPaths.filter((p) => !p.startsWith('Tab, '));
  const lines = [`${title}`, '| path | page / bare | ratio |', '|---|---|---|'];
  for (const p of paths) {
    const page = median(all.page.flatMap((r) => r.mesures[p]));
    const bare = median(all.bare.flatMap((r) => r.mesures[p]));
    lines.push(`| ${p} | ${page} / ${bare} ms | ${(page / bare).toFixed(2)}× |`);
  }
  const keys = allPaths.filter((p) => p.endsWith(': the page'));
  if (keys.length) {
    lines.push('', "| key (Tab and Shift+Tab, medians of every key) | page / the browser's own Tab | ratio |", '|---|---|---|');
    for (const p of keys) {
      const where = p.slice(0, -': the page'.length);
      const page = median(all.page.flatMap((r) => r.mesures[p]));
      const own = median(all.page.flatMap((r) => r.mesures[where + OWN_TAB] || []));
      lines.push(`| ${where} | ${page} / ${own} ms | ${(page / own).toFixed(2)}× |`);
    }
  }
  if (PHASES) {
    lines.push('', 'medians of the parts: last reply / last change to the document / frame, ms');
    for (const p of paths) {
      const part = (w, i) => median(all[w].flatMap((r) => (r.phases && r.phases[p]) || []).map((x) => x[i]));
      if (!all.page[0].phases || !all.page[0].phases[p]) continue;
      lines.push(`  ${p}: page ${[0, 1, 2].map((i) => part('page', i)).join(' / ')}; ` +
        `bare ${[0, 1, 2].map((i) => part('bare', i)).join(' / ')}`);
    }
  }
  const mem = (w) => all[w].map((r) => r.peakMb).join(', ');
  lines.push(`peak memory of the web process: page ${mem('page')} MB; bare ${mem('bare')} MB`);
  lines.push(`engine: ${all.page[0].userAgent}`);
  return lines.join('\n');
}

module.exports = { benchArgs, startXvfb, windowRun, chromiumRun };

if (require.main === module) main().catch((err) => {
  console.error(err);
  process.exit(1);
});

async function main() {
  const { dir, summary } = await tenYears();
  console.log('data: ' + JSON.stringify(summary));
  if (WITH_WINDOW) {
    const xvfb = await startXvfb();
    try {
      const all = await measure((which) => windowRun(xvfb.display, dir, which));
      console.log(table(`window (WebKitGTK under Xvfb), ${RUNS} runs each`, all));
    } finally {
      xvfb.stop();
    }
  }
  if (WITH_CHROMIUM) {
    const all = await measure((which) => chromiumRun(dir, which));
    console.log(table(`Chromium against the headless server, ${RUNS} runs each, /ipc replies ` +
      (BROTLI ? 'Brotli-compressed' : 'uncompressed') + ` (a ${all.page[0].ipcEncodedBytes}-byte list on the wire)`, all));
  }
}
