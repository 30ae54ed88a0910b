// The page against the bare page (bare.html) at ten years of data, path by path,
// in the same engine on the same data: in the desktop window (WebKitGTK under Xvfb,
// build/bench/page_speed_praxalo and page_speed_bare) and in Chromium against the
// headless server. Runs alternate between the page and the bare page, each on a
// fresh copy of the data made once by ten-years.js; page-speed-driver.js walks the
// paths inside the page. Prints the median of every path, page / bare, and the web
// process's peak resident memory (VmHWM) for each.
// Run: node tests/bench/page-speed.js [--runs N] [--window] [--chromium] [--brotli] [--phases]
//   (both engines unless one is named; --brotli leaves the /ipc replies compressed
//   as Chromium asks them, by default it asks for none; --phases also prints, for each
//   path, when its last reply came, when the page last changed the document, and the frame)
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { REPO, startServer, launchBrowser } = require('../e2e/harness.js');
const { tenYears } = require('./ten-years.js');
const { startXvfb, probeHome, reportIn } = require('../e2e/window-probe.js');

const argv = process.argv.slice(2);
const RUNS = Number((argv.find((a, i) => argv[i - 1] === '--runs')) || 5);
const ENGINES = ['--window', '--chromium'].filter((e) => argv.includes(e));
const WITH_WINDOW = ENGINES.length === 0 || ENGINES.includes('--window');
const WITH_CHROMIUM = ENGINES.length === 0 || ENGINES.includes('--chromium');
const BROTLI = argv.includes('--brotli');
const PHASES = argv.includes('--phases');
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
    try {
      const report = await reportIn(opened, PREFIX, 900000);
      if (report.erreur) throw new Error(which + ': ' + report.erreur);
      const web = descendants(app.pid).filter((p) => /WebKitWebProcess/.test(p.cmd));
      report.peakMb = Math.max(...web.map((p) => peakMb(p.pid) || 0));
      return report;
    } finally {
      const ended = new Promise((resolve) => app.once('exit', resolve));
      app.kill('SIGTERM');
      await ended;
    }
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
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
    const report = await page.evaluate(() => window.__banc.lancerBanc());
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

function table(title, all) {
  const paths = Object.keys(all.page[0].mesures);
  const lines = [`${title}`, '| path | page / bare | ratio |', '|---|---|---|'];
  for (const p of paths) {
    const page = median(all.page.flatMap((r) => r.mesures[p]));
    const bare = median(all.bare.flatMap((r) => r.mesures[p]));
    lines.push(`| ${p} | ${page} / ${bare} ms | ${(page / bare).toFixed(2)}× |`);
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

module.exports = { startXvfb, windowRun, chromiumRun };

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
