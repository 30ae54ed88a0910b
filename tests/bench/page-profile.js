// Where the page spends one timed path in Chromium: the path of the speed driver
// run once after login, under the DevTools protocol's CPU profiler and trace, with
// the time per kind of main-thread work (script, style, layout, paint...) and the
// functions of most own time.
// Run: node tests/bench/page-profile.js PATH [ARG] [--bare]
//   PATH is a path of page-speed-driver.js: reponse, actualiser, recherche BA, fiche,
//   compta, revueRouverte (connexion profiles the login itself)
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { startServer, launchBrowser } = require('../e2e/harness.js');
const { tenYears } = require('./ten-years.js');

const args = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const BARE = process.argv.includes('--bare');
const [chemin, ...cheminArgs] = args;

(async () => {
  const { dir } = await tenYears();
  const server = await startServer([], { dataFrom: dir });
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.setExtraHTTPHeaders({ 'Accept-Encoding': 'identity' });
    const page = await context.newPage();
    await page.addInitScript({ path: path.join(__dirname, 'page-speed-driver.js') });
    let address = server.address;
    if (BARE) {
      const index = await (await fetch(server.url + '/', { headers: { 'X-Praxalo-Token': server.token } })).text();
      const injected = /<script>window\.__PRAXALO_TOKEN__[\s\S]*?<\/script><script>[\s\S]*?<\/script>/.exec(index)[0];
      const body = fs.readFileSync(path.join(__dirname, 'bare.html'), 'utf8').replace('<head>', '<head>' + injected);
      address = server.url + '/bare.html';
      await page.route(address, (route) => route.fulfill({ body, contentType: 'text/html; charset=utf-8' }));
    }
    await page.goto(address);
    if (await page.evaluate(() => window.__banc.preparerProfil())) await page.reload();
    await page.waitForFunction(() => document.readyState === 'complete');
    if (chemin !== 'connexion') await page.evaluate(() => window.__banc.lancerBanc([['connexion']]));
    const cdp = await context.newCDPSession(page);
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
    const events = [];
    cdp.on('Tracing.dataCollected', (d) => events.push(...d.value));
    const traced = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
    await cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline', transferMode: 'ReportEvents' });
    await cdp.send('Profiler.start');
    const debut = await page.evaluate(() => performance.now());
    const report = await page.evaluate((plan) => window.__banc.lancerBanc(plan), [[chemin, ...cheminArgs]]);
    const commandes = await page.evaluate((t) => window.__banc.journal.filter((e) => e.envoi >= t)
      .map((e) => `${e.cmd} ${Math.round(e.envoi - t)}→${Math.round(e.reponse - t)}`), debut);
    console.log('commands:', commandes.join(', '));
    const { profile } = await cdp.send('Profiler.stop');
    await cdp.send('Tracing.end');
    await traced;
    console.log(JSON.stringify(report.mesures));
    // Main-thread time by trace event name (complete events only, top level of each kind).
    const byName = new Map();
    for (const e of events) {
      if (e.ph !== 'X' || !e.dur) continue;
      if (!['UpdateLayoutTree', 'Layout', 'Paint', 'PrePaint', 'Layerize', 'FunctionCall', 'EvaluateScript',
        'ParseHTML', 'HitTest', 'TimerFire', 'FireAnimationFrame', 'EventDispatch', 'v8.run', 'RunMicrotasks',
        'UpdateLayerTree', 'Commit', 'ScheduleStyleRecalculation', 'v8.gc', 'MajorGC', 'MinorGC', 'V8.GC_SCAVENGER',
        'BlinkGC.AtomicPhase', 'IntersectionObserverController::computeIntersections'].includes(e.name)) continue;
      byName.set(e.name, (byName.get(e.name) || 0) + e.dur / 1000);
      byName.set(e.name + '#', (byName.get(e.name + '#') || 0) + 1);
    }
    console.log('trace (ms):', [...byName].sort((a, b) => b[1] - a[1]).map(([n, ms]) => `${n} ${ms.toFixed(0)}`).join(', '));
    // Each long style or layout pass, from the path's start, and the script that forced it when one did.
    const debutTrace = Math.min(...events.filter((e) => e.ts > 0).map((e) => e.ts));
    const longues = events.filter((e) => e.ph === 'X' && ['Layout', 'UpdateLayoutTree'].includes(e.name) && e.dur > 20000);
    for (const e of longues.sort((a, b) => a.ts - b.ts)) {
      const script = events.find((f) => f.ph === 'X' && ['FunctionCall', 'TimerFire', 'FireAnimationFrame', 'EventDispatch']
        .includes(f.name) && f.tid === e.tid && f.ts <= e.ts && f.ts + f.dur >= e.ts + e.dur);
      const ou = script ? 'forced in ' + script.name + ' ' + ((script.args.data || {}).functionName || '') : 'frame';
      const objets = e.args && e.args.beginData && e.args.beginData.dirtyObjects !== undefined
        ? ` (${e.args.beginData.dirtyObjects} of ${e.args.beginData.totalObjects} objects to lay out)`
        : e.args && e.args.elementCount !== undefined ? ` (${e.args.elementCount} elements)` : '';
      console.log(`  ${e.name} at ${((e.ts - debutTrace) / 1000).toFixed(0)} ms for ${(e.dur / 1000).toFixed(0)} ms${objets}: ${ou}`);
    }
    // Own time per function from the CPU profile.
    const self = new Map();
    const dt = profile.timeDeltas;
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    profile.samples.forEach((id, i) => {
      const n = byId.get(id);
      const key = `${n.callFrame.functionName || '(anon)'} ${path.basename(n.callFrame.url || '')}:${n.callFrame.lineNumber + 1}`;
      self.set(key, (self.get(key) || 0) + (dt[i] || 0) / 1000);
    });
    console.log('own time (ms):');
    for (const [k, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 15)) console.log(`  ${ms.toFixed(0).padStart(6)}  ${k}`);
  } finally {
    await browser.close();
    server.stop();
  }
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
