// Speed of the review of held rows at 40, 400 and 4,000 pending, in Chromium
// through the served page: the time from the list's arrival at login to the
// first frame that shows the open review with its first card, and, for a few
// answers clicked on the first card, the time from the backend's reply to the
// first frame in which that card is gone and the next one is first. Each time
// ends at a frame, so it counts the page's work and the drawing.
// The timing itself is review-timing.js, shared with the desktop window's script.
// Run: node tests/e2e/review-speed.js [counts...]   (ANSWERS=5 by default)
'use strict';
const path = require('node:path');
const { startServer, launchBrowser, openApp, enterApp } = require('./harness.js');
const { holdRows } = require('./held-rows.js');

const COUNTS = process.argv.slice(2).map(Number).filter((n) => n > 0);
const ANSWERS = Number(process.env.ANSWERS || 5);

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function measure(count) {
  const server = await startServer(['--now', '2024-03-20T09:00:00+00:00']);
  const browser = await launchBrowser();
  try {
    await holdRows(server, count, 'releves-' + count + '.pdf');
    const { page } = await openApp(browser, server);
    await page.addScriptTag({ path: path.join(__dirname, 'review-timing.js') });
    await page.evaluate(() => instrumenterRevue());
    await enterApp(page);
    await page.waitForFunction(() => window.__mesures.length === 1, null, { timeout: 120000 });
    const answers = [];
    for (let i = 0; i < ANSWERS; i++) {
      await page.evaluate(() => attendreRepos());
      const n = await page.evaluate(() => window.__mesures.length);
      // the answer's own re-read and dashboard refresh end before the next click
      const refreshed = page.waitForResponse((res) => res.url().endsWith('/ipc') &&
        JSON.parse(res.request().postData()).cmd === 'get_problematic_patients', { timeout: 120000 });
      // from elsewhere, as a reader's pointer: a card that moved under a still one waits
      await page.mouse.move(1, 1);
      await page.click('#ambiguity-list .ambiguity-card >> nth=0 >> button >> nth=0');
      await page.waitForFunction((k) => window.__mesures.length > k, n, { timeout: 120000 });
      await refreshed;
      answers.push((await page.evaluate(() => window.__mesures.at(-1).ms)));
    }
    const open = await page.evaluate(() => window.__mesures[0].ms);
    const shown = await page.$$eval('#ambiguity-list .ambiguity-card', (l) => l.length);
    console.log(`${String(count).padStart(5)} pending: open ${open.toFixed(1)} ms after the list arrived; ` +
      `answer median ${median(answers).toFixed(1)} ms, max ${Math.max(...answers).toFixed(1)} ms after the reply ` +
      `(${ANSWERS} answers); ${shown} cards drawn`);
  } finally {
    await browser.close();
    server.stop();
  }
}

(async () => {
  for (const count of COUNTS.length ? COUNTS : [40, 400, 4000]) await measure(count);
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
