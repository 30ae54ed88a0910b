// Starts praxalo-headless on a fresh data directory and Debian's Chromium, and
// opens the served page. Shared by the end-to-end suites and the speed script.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const REPO = path.resolve(__dirname, '..', '..');
const HEADLESS = process.env.PRAXALO_HEADLESS || path.join(REPO, 'build', 'shell', 'headless', 'praxalo-headless');
const CHROMIUM = process.env.PRAXALO_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

function startServer(extraArgs = []) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'praxalo-e2e-'));
  const child = spawn(HEADLESS, ['--data-dir', dataDir, ...extraArgs], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('praxalo-headless did not print READY')), 20000);
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error('praxalo-headless exited with ' + code)));
    const lines = readline.createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const m = /^READY (\S+) (\S+)/.exec(line);
      if (!m) return;
      clearTimeout(timer);
      resolve({
        url: m[1],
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
  const errors = [];
  page.on('dialog', (d) => {
    alerts.push(d.message());
    d.accept();
  });
  page.on('request', (req) => {
    if (req.url().endsWith('/ipc')) commands.push(JSON.parse(req.postData()).cmd);
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(server.url + '/');
  await page.waitForFunction(() => document.getElementById('auth-screen').classList.contains('active'));
  return { context, page, alerts, commands, errors };
}

module.exports = { REPO, startServer, launchBrowser, openApp };
