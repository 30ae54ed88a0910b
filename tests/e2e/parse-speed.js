// Speed of the page's report parse on a generated 100-page statement (about
// 5,000 rows), against PDF.js text extraction alone on the same file, both in
// Chromium through the served page. Run: node tests/e2e/parse-speed.js
'use strict';
const { startServer, launchBrowser, openApp } = require('./harness.js');
const { buildStatement, largeStatementPages } = require('../fixtures/make-fixtures.js');

const PAGES = 100;
const ROWS_PER_PAGE = 50;
const ROUNDS = Number(process.env.ROUNDS || 9);

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

(async () => {
  const bytes = await buildStatement(largeStatementPages(PAGES, ROWS_PER_PAGE));
  const server = await startServer();
  const browser = await launchBrowser();
  try {
    const { page } = await openApp(browser, server);
    await page.evaluate((b64) => {
      window.__fichier = new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], 'grand.pdf');
    }, Buffer.from(bytes).toString('base64'));

    const extractionOnly = () => page.evaluate(async () => {
      const t0 = performance.now();
      const pdf = await pdfjsLib.getDocument({ data: new Uint8Array(await window.__fichier.arrayBuffer()) }).promise;
      let items = 0;
      for (let n = 1; n <= pdf.numPages; n++) {
        const p = await pdf.getPage(n);
        items += (await p.getTextContent()).items.length;
      }
      pdf.destroy();
      return { ms: performance.now() - t0, items };
    });
    const fullParse = () => page.evaluate(async () => {
      const t0 = performance.now();
      const pagesItems = await praxaloTests.extraitePagesItems(window.__fichier);
      const t1 = performance.now();
      const report = parseRetrocessionReport(pagesItems);
      const t2 = performance.now();
      return { ms: t2 - t0, parseMs: t2 - t1, rows: report.rows.length };
    });

    await extractionOnly();
    await fullParse(); // warm-up
    const ext = [];
    const full = [];
    const parseOnly = [];
    let rows = 0;
    let items = 0;
    for (let i = 0; i < ROUNDS; i++) {
      const a = await extractionOnly();
      const b = await fullParse();
      ext.push(a.ms);
      full.push(b.ms);
      parseOnly.push(b.parseMs);
      rows = b.rows;
      items = a.items;
    }
    const e = median(ext);
    const f = median(full);
    console.log(`statement: ${PAGES} pages, ${bytes.length} bytes, ${items} text items, ${rows} rows`);
    console.log(`PDF.js text extraction alone: median ${e.toFixed(1)} ms over ${ROUNDS} rounds`);
    console.log(`page parse (extraitePagesItems + parseRetrocessionReport): median ${f.toFixed(1)} ms`);
    console.log(`  of which grouping and parsing: median ${median(parseOnly).toFixed(1)} ms`);
    console.log(`ratio: ${(f / e).toFixed(3)}x`);
  } finally {
    await browser.close();
    server.stop();
  }
})().catch((err) => {
  console.error(err);
  process.exit(1);
});
