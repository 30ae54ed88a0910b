// What the scripts that time the desktop window share: a line a child prints, a
// private Xvfb display, a private home whose handler for the x-praxalo-probe:
// scheme writes what it receives to a file, and the report read back from it.
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

// A line printed by a child on `stream` that matches `re`, within `ms`.
function lineOf(child, stream, re, ms) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no line matching ' + re)), ms);
    readline.createInterface({ input: child[stream] }).on('line', (line) => {
      const m = re.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
  });
}

// Xvfb on a display it picks itself, never reset when its last client leaves (a
// client connecting during a reset is refused).
async function startXvfb() {
  const xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  const [, n] = await lineOf(xvfb, 'stdout', /^(\d+)$/, 20000);
  return { display: ':' + n, stop: () => xvfb.kill('SIGTERM') };
}

// The home below `root`, with the data directory copied from `data` when given
// (else made empty). Returns the file the handler writes to.
function probeHome(root, data = null) {
  for (const d of ['home', 'cache', 'config', 'handler/applications']) fs.mkdirSync(path.join(root, d), { recursive: true });
  const dataDir = path.join(root, 'data', 'fr.praxalo.desktop');
  if (data) fs.cpSync(data, dataDir, { recursive: true });
  else fs.mkdirSync(dataDir, { recursive: true });
  const opened = path.join(root, 'opened.txt');
  const script = path.join(root, 'handler.sh');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(root, 'handler', 'applications', 'probe-handler.desktop'),
    `[Desktop Entry]\nType=Application\nName=Probe\nNoDisplay=true\nExec=${script} %u\n` +
    'MimeType=x-scheme-handler/x-praxalo-probe;\n');
  fs.writeFileSync(path.join(root, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/x-praxalo-probe=probe-handler.desktop\n');
  return opened;
}

// The JSON the window handed to the handler under `prefix`, within `ms`.
async function reportIn(opened, prefix, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (fs.existsSync(opened)) {
      const line = fs.readFileSync(opened, 'utf8').split('\n').find((l) => l.startsWith(prefix));
      if (line) return JSON.parse(decodeURIComponent(line.slice(prefix.length)));
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('the window reported nothing');
}

module.exports = { lineOf, startXvfb, probeHome, reportIn };
