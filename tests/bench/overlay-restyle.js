// What opening and closing an overlay over the dashboard costs at ten years of data,
// in the desktop window (WebKitGTK under Xvfb, build/bench/overlay_restyle_praxalo)
// and in Chromium against the headless server: overlay-restyle-driver.js opens and
// closes the undo dialog ten times over the dashboard's 2,816 rows, as the page does,
// then ten times more with the page's scrolling area held still by a style while it
// is open. For each it prints the median time to the end of the style and layout
// that the change forces and to the first frame after it; in Chromium also the
// elements restyled and the time of each style pass, from the DevTools trace.
// Run: node tests/bench/overlay-restyle.js [--runs N] [--window] [--chromium]
'use strict';
const path = require('node:path');
const { REPO, startServer, launchBrowser } = require('../e2e/harness.js');
const { tenYears } = require('./ten-years.js');
const { benchArgs, startXvfb, windowRun } = require('./page-speed.js');

const { runs: RUNS, withWindow: WITH_WINDOW, withChromium: WITH_CHROMIUM } = benchArgs(process.argv.slice(2), 3);
const PROGRAM = process.env.PRAXALO_RESTYLE_PAGE || path.join(REPO, 'build', 'bench', 'overlay_restyle_praxalo');
const DRIVER = path.join(__dirname, 'overlay-restyle-driver.js');
const VARIANTS = ['page', 'styleBloquant'];
const CHANGES = ['ouverture', 'fermeture'];

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The style passes between each of the driver's time stamps and the next one.
function stylePasses(events) {
  const marks = events.filter((e) => e.name === 'TimeStamp' && e.args && e.args.data)
    .sort((a, b) => a.ts - b.ts);
  const out = {};
  marks.forEach((m, i) => {
    const end = i + 1 < marks.length ? marks[i + 1].ts : Infinity;
    const passes = events.filter((e) => e.ph === 'X' && e.name === 'UpdateLayoutTree' && e.ts >= m.ts && e.ts < end);
    const key = m.args.data.message;
    (out[key] = out[key] || []).push({
      elements: passes.reduce((s, e) => s + ((e.args && e.args.elementCount) || 0), 0),
      ms: passes.reduce((s, e) => s + e.dur / 1000, 0),
    });
  });
  return out;
}

async function chromiumRun(data) {
  const server = await startServer([], { dataFrom: data });
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.setExtraHTTPHeaders({ 'Accept-Encoding': 'identity' });
    const page = await context.newPage();
    page.on('dialog', (d) => d.accept());
    await page.addInitScript({ path: DRIVER });
    await page.goto(server.address);
    await page.waitForFunction(() => document.readyState === 'complete');
    const cdp = await context.newCDPSession(page);
    const events = [];
    cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
    const traced = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
    await cdp.send('Tracing.start', { categories: 'devtools.timeline', transferMode: 'ReportEvents' });
    const report = await page.evaluate(() => window.__restyle.lancer(10));
    await cdp.send('Tracing.end');
    await traced;
    report.passes = stylePasses(events);
    return report;
  } finally {
    await browser.close();
    server.stop();
  }
}

function table(title, reports) {
  const lines = [title, '| overlay change | forced style and layout | to the next frame | elements restyled | style time |',
    '|---|---|---|---|---|'];
  for (const v of VARIANTS) {
    for (const c of CHANGES) {
      const all = reports.flatMap((r) => r[v][c]);
      const passes = reports.flatMap((r) => (r.passes && r.passes[v + ' ' + c]) || []);
      const el = passes.length ? median(passes.map((p) => p.elements)) : '—';
      const ms = passes.length ? median(passes.map((p) => p.ms)).toFixed(1) + ' ms' : '—';
      lines.push(`| ${v === 'page' ? 'the page' : 'with the scrolling area held by a style'}: ${c === 'ouverture' ? 'open' : 'close'} | ` +
        `${median(all.map((x) => x[0]))} ms | ${median(all.map((x) => x[1]))} ms | ${el} | ${ms} |`);
    }
  }
  lines.push(`elements in the document: ${reports[0].elements}; engine: ${reports[0].userAgent}`);
  return lines.join('\n');
}

async function main() {
  const { dir, summary } = await tenYears();
  console.log('data: ' + JSON.stringify(summary));
  if (WITH_WINDOW) {
    const xvfb = await startXvfb();
    try {
      const reports = [];
      for (let r = 0; r < RUNS; r++) reports.push(await windowRun(xvfb.display, dir, PROGRAM));
      console.log(table(`window (WebKitGTK under Xvfb), ${RUNS} runs of 10 changes`, reports));
    } finally {
      xvfb.stop();
    }
  }
  if (WITH_CHROMIUM) {
    const reports = [];
    for (let r = 0; r < RUNS; r++) reports.push(await chromiumRun(dir));
    console.log(table(`Chromium against the headless server, ${RUNS} runs of 10 changes`, reports));
  }
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
