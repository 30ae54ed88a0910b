// Speed of the review in the desktop window (WebKitGTK under Xvfb) at 40, 400
// and 4,000 pending: the held rows are laid out through the headless server on
// the window's data directory, then build/bench/review_window_praxalo (praxalo
// with review-timing.js in its page) logs in by itself, answers the first card
// five times and hands its times to a system handler of this script's own.
// Run: node tests/e2e/review-speed-window.js [counts...]
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { REPO } = require('./harness.js');
const { holdRows } = require('./held-rows.js');
const { lineOf, startXvfb, probeHome, reportIn } = require('./window-probe.js');

const HEADLESS = process.env.PRAXALO_HEADLESS || path.join(REPO, 'build', 'shell', 'headless', 'praxalo-headless');
const WINDOW = process.env.PRAXALO_REVIEW_WINDOW || path.join(REPO, 'build', 'bench', 'review_window_praxalo');
const COUNTS = process.argv.slice(2).map(Number).filter((n) => n > 0);
const PREFIX = 'x-praxalo-probe:review:';

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function layOut(dataDir, count) {
  const child = spawn(HEADLESS, ['--data-dir', dataDir, '--now', '2024-03-20T09:00:00+00:00'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const [, address, token] = await lineOf(child, 'stdout', /^READY (\S+) (\S+)/, 20000);
  try {
    await holdRows({ url: new URL(address).origin, token }, count, 'releves-' + count + '.pdf');
  } finally {
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await ended;
  }
}

async function measure(display, count) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'praxalo-review-window-'));
  try {
    const opened = probeHome(root);
    await layOut(path.join(root, 'data', 'fr.praxalo.desktop'), count);
    const app = spawn(WINDOW, [], {
      stdio: ['ignore', 'ignore', 'inherit'],
      env: Object.assign({}, process.env, {
        DISPLAY: display, HOME: path.join(root, 'home'), XDG_DATA_HOME: path.join(root, 'data'),
        XDG_CACHE_HOME: path.join(root, 'cache'), XDG_CONFIG_HOME: path.join(root, 'config'),
        XDG_CONFIG_DIRS: path.join(root, 'config'), XDG_DATA_DIRS: path.join(root, 'handler') + ':/usr/share',
      }),
    });
    try {
      const report = await reportIn(opened, PREFIX, 600000);
      const [open, ...answers] = report.mesures;
      const figures = (ms) => `median ${median(ms).toFixed(0)} ms, max ${Math.max(...ms).toFixed(0)} ms`;
      console.log(`${String(report.pending).padStart(5)} pending: open ${open.ms.toFixed(0)} ms after the list ` +
        `arrived (page updated at ${open.domMs.toFixed(0)} ms); answer ${figures(answers.map((m) => m.ms))} after ` +
        `the reply (page updated: ${figures(answers.map((m) => m.domMs))}; ${answers.length} answers: ` +
        `${answers.map((m) => m.ms.toFixed(0)).join(", ")} ms)`);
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

(async () => {
  const xvfb = await startXvfb();
  try {
    let agent = null;
    for (const count of COUNTS.length ? COUNTS : [40, 400, 4000]) agent = (await measure(xvfb.display, count)).userAgent;
    console.log('window: ' + agent);
  } finally {
    xvfb.stop();
  }
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
