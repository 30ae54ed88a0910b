// The CSV export of the dashboard table and the export fingerprints of the
// "Export Comptable" tab, in Chromium against the headless server with its
// clock fixed.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {
  REPO, SHOTS, useSuite, openApp, enterApp, importBatch, nextAnswer, settle, waitForAlerts, answerDialog,
  dialogRequests, waitForDialogRequests, skipWithoutFileCommands, loginApp, quiet,
} = require('./harness.js');
const { withAnswers } = require('./failures.js');

const FIXTURES = path.join(REPO, 'tests', 'fixtures');
const suite = useSuite({ serverArgs: ['--now', '2024-03-20T09:00:00+00:00'] });

const callsOf = (cmd) => suite.app.calls.filter((c) => c.cmd === cmd);
const fingerprints = (page) => page.$$eval('#liste-empreintes li', (l) => l.map((x) => x.textContent));
const stored = (page) => page.evaluate(() => localStorage.getItem('praxalo_empreintes'));

// Fields of an RFC 4180 text, line by line; fails on a stray quote, a bare
// carriage return or a last line without its line feed.
function parseCsv(textCsv) {
  const lines = [];
  let fields = [];
  let field = '';
  let quoted = false;
  let closed = false;
  for (let i = 0; i < textCsv.length; i++) {
    const c = textCsv[i];
    if (quoted) {
      if (c !== '"') field += c;
      else if (textCsv[i + 1] === '"') field += textCsv[++i];
      else { quoted = false; closed = true; }
    } else if (c === '"') {
      assert.ok(field === '' && !closed, 'quote inside an unquoted field at ' + i);
      quoted = true;
    } else if (c === ',' || c === '\n') {
      fields.push(field);
      field = '';
      closed = false;
      if (c === '\n') {
        lines.push(fields);
        fields = [];
      }
    } else {
      assert.ok(!closed, 'text after a closing quote at ' + i);
      assert.notEqual(c, '\r', 'carriage return outside quotes');
      field += c;
    }
  }
  assert.ok(!quoted && field === '' && fields.length === 0, 'last line without its line feed');
  return lines;
}

// Back to the backend's own dashboard rows, through "Actualiser le tableau de bord".
async function reloadDashboard(page) {
  await page.click('.nav-link:has-text("Priorité Facturation")');
  const refreshed = nextAnswer(page, 'get_problematic_patients');
  await page.click('#btn-croiser');
  await refreshed;
  await settle(page);
  await page.click('.nav-link:has-text("Export Comptable")');
}

async function clickExport(page) {
  await page.click('text=Exporter au format CSV');
}

test('no data: refused before any dialog, at load and with nothing unbilled; empty history at start-up', async () => {
  const { page, alerts } = suite.app;
  assert.deepEqual(await fingerprints(page), ['Aucun export réalisé pour le moment.']);
  assert.equal(await stored(page), null);
  // the dashboard still holds its load placeholder
  await page.evaluate(() => praxaloTests.executerExportCSV());
  assert.equal(await waitForAlerts(page, alerts, 1), 'Aucune donnée à exporter.');

  await enterApp(page);
  await page.waitForFunction(() => document.querySelector('#result-rows td').textContent ===
    'Aucune séance non facturée en attente.');
  await page.click('.nav-link:has-text("Export Comptable")');
  await clickExport(page);
  assert.equal(await waitForAlerts(page, alerts, 2), 'Aucune donnée à exporter.');
  await settle(page);
  assert.deepEqual(callsOf('save_text_file'), []);
  assert.deepEqual(await dialogRequests(suite.server), []);
  assert.equal(await stored(page), null);
});

test('the dashboard table as rendered: header, four fields a line, amounts quoted, no Contact cell', async () => {
  const { page, alerts } = suite.app;
  await page.click('.nav-link:has-text("Priorité Facturation")');
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-vus.pdf'));
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-facture.pdf'));
  await page.click('.nav-link:has-text("Export Comptable")');
  const analytics = callsOf('get_problematic_patients').length;
  await withAnswers(page, { save_text_file: { ok: false } }, async () => {
    const answered = nextAnswer(page, 'save_text_file');
    await clickExport(page);
    await answered;
    await settle(page);
  });
  // the export reads the page, not the backend
  assert.equal(callsOf('get_problematic_patients').length, analytics);
  const { args } = callsOf('save_text_file').at(-1);
  assert.deepEqual(Object.keys(args), ['suggestedName', 'contents']);
  assert.equal(args.suggestedName, 'export_praxalo_' + new Date().toISOString().slice(0, 10) + '.csv');
  assert.equal(args.contents, 'Patient,Actes,Montant,Priorite\n' +
    'MARTIN Léa,7 actes,"105,35 €",Prioritaire\n' +
    'DUPONT Jean,6 actes,"103,20 €",Prioritaire\n' +
    'LEFÈVRE Éloïse,3 actes,"64,50 €",Intermédiaire\n' +
    'PETIT Louis,2 actes,"32,26 €",Dormant\n');
  // a cancelled dialog: no message, no fingerprint
  assert.equal(alerts.length, 2);
  assert.deepEqual(await fingerprints(page), ['Aucun export réalisé pour le moment.']);
  assert.equal(await stored(page), null);
});

test('names with commas, quotes, line breaks or formula marks stay one field each', async () => {
  const { page } = suite.app;
  const row = (patientId, canonicalName, unbilledCount, cents, priority) => ({
    patientId, canonicalName, unbilledCount, unbilledAmountCents: cents, oldestUnbilledDate: '2024-01-02',
    mostRecentActeDate: '2024-03-01', isDormant: false, priority, email: null, phone: null,
  });
  const patients = [
    row(1, 'DUPONT Jean', 4, 18000, 'prioritaire'),
    row(2, 'O"NEIL, Anne', 1, 5, 'intermediaire'),
    row(3, '=HYPERLINK("http://x.example","ouvrir")', 2, 100, 'dormant'),
    row(4, '@SOMME(A1:A9)', 2, 100, 'dormant'),
    row(5, '+33 BERNARD', 2, 100, 'dormant'),
    row(6, '-1+1', 2, -250, 'a,"surveiller"'),
    row(7, 'LIGNE\nCOUPÉE', 3, 123456, 'prioritaire'),
  ];
  const contents = await withAnswers(page, {
    get_problematic_patients: { ok: patients }, save_text_file: { ok: false },
  }, async () => {
    await page.evaluate(() => praxaloTests.refreshDashboard());
    const answered = nextAnswer(page, 'save_text_file');
    await clickExport(page);
    await answered;
    return callsOf('save_text_file').at(-1).args.contents;
  });
  const lines = parseCsv(contents);
  assert.deepEqual(lines, [
    ['Patient', 'Actes', 'Montant', 'Priorite'],
    ['DUPONT Jean', '4 actes', '180,00 €', 'Prioritaire'],
    ['O"NEIL, Anne', '1 actes', '0,05 €', 'Intermédiaire'],
    ["'=HYPERLINK(\"http://x.example\",\"ouvrir\")", '2 actes', '1,00 €', 'Dormant'],
    ["'@SOMME(A1:A9)", '2 actes', '1,00 €', 'Dormant'],
    ["'+33 BERNARD", '2 actes', '1,00 €', 'Dormant'],
    ["'-1+1", '2 actes', '-2,50 €', 'a,"surveiller"'],
    ['LIGNE\nCOUPÉE', '3 actes', '1234,56 €', 'Prioritaire'],
  ]);
  assert.ok(contents.includes('\n"O""NEIL, Anne",1 actes,"0,05 €",Intermédiaire\n'), contents);
  assert.ok(contents.includes('\n"LIGNE\nCOUPÉE",'), contents);
  assert.ok(!contents.includes('\r'));

  // rows with fewer than four cells are left out; a one-cell first row means no data
  const partial = await withAnswers(page, { save_text_file: { ok: false } }, async () => {
    await page.evaluate(() => document.getElementById('result-rows').insertAdjacentHTML('beforeend',
      '<tr><td>seul</td><td>deux</td><td>trois</td></tr>'));
    const answered = nextAnswer(page, 'save_text_file');
    await clickExport(page);
    await answered;
    return callsOf('save_text_file').at(-1).args.contents;
  });
  assert.equal(parseCsv(partial).length, 8);
  const n = suite.app.alerts.length;
  await page.evaluate(() => { document.getElementById('result-rows').innerHTML = '<tr><td colspan="5">x</td></tr>'; });
  await clickExport(page);
  assert.equal(await waitForAlerts(page, suite.app.alerts, n + 1), 'Aucune donnée à exporter.');
  await reloadDashboard(page);
});

// The cells a spreadsheet makes of the text when it splits on "," and on ";", as
// Python's csv module reads them.
function spreadsheetCells(contents) {
  return JSON.parse(execFileSync('python3', [path.join(__dirname, 'csv-cells.py')], { input: contents, encoding: 'utf8' }));
}

test('a spreadsheet splitting on "," or ";" finds no cell that starts a formula', async () => {
  const { page } = suite.app;
  const row = (patientId, canonicalName, cents, priority) => ({
    patientId, canonicalName, unbilledCount: 2, unbilledAmountCents: cents, oldestUnbilledDate: '2024-01-02',
    mostRecentActeDate: '2024-03-01', isDormant: false, priority, email: null, phone: null,
  });
  const patients = [
    row(1, 'DUPONT;=HYPERLINK("http://x.example","ouvrir")', 18000, 'prioritaire'),
    row(2, 'MARTIN; Léa; "=1', 5, 'x;@SOMME(A1:A9)'),
    row(3, 'PETIT;-1+1;+33', -250, 'y;"=1+1'),
    row(4, '=CMD();x', 100, 'dormant'),
    row(5, 'BERNARD Paul', -99, 'z;\t=1'),
  ];
  const contents = await withAnswers(page, {
    get_problematic_patients: { ok: patients }, save_text_file: { ok: false },
  }, async () => {
    await page.evaluate(() => praxaloTests.refreshDashboard());
    await page.waitForFunction(() => document.querySelectorAll('#result-rows tr').length === 5);
    const answered = nextAnswer(page, 'save_text_file');
    await clickExport(page);
    await answered;
    return callsOf('save_text_file').at(-1).args.contents;
  });
  const cells = spreadsheetCells(contents);
  // split on ",": every line keeps its four fields, the names and words as shown
  assert.deepEqual(cells[','].map((r) => r.length), [4, 4, 4, 4, 4, 4]);
  assert.deepEqual(cells[','].slice(1).map((r) => r[0]), [
    'DUPONT;\'=HYPERLINK("http://x.example","ouvrir")', 'MARTIN; Léa; "\'=1', "PETIT;'-1+1;'+33", "'=CMD();x", 'BERNARD Paul',
  ]);
  assert.deepEqual(cells[','].slice(1).map((r) => r[2]), ['180,00 €', '0,05 €', '-2,50 €', '1,00 €', '-0,99 €']);
  // a field holding ";" is quoted, like one holding ","
  assert.equal(contents, 'Patient,Actes,Montant,Priorite\n' +
    '"DUPONT;\'=HYPERLINK(""http://x.example"",""ouvrir"")",2 actes,"180,00 €",Prioritaire\n' +
    '"MARTIN; Léa; ""\'=1",2 actes,"0,05 €","x;\'@SOMME(A1:A9)"\n' +
    '"PETIT;\'-1+1;\'+33",2 actes,"-2,50 €","y;""\'=1+1"\n' +
    '"\'=CMD();x",2 actes,"1,00 €",Dormant\n' +
    'BERNARD Paul,2 actes,"-0,99 €","z;\'\t=1"\n');
  for (const [delimiter, rows] of Object.entries(cells)) {
    for (const cell of rows.flat()) {
      assert.ok(!/^[=+\-@\t\r]/.test(cell) || /^-\d+,\d{2} €$/.test(cell),
        `split on "${delimiter}", a cell starts a formula: ${JSON.stringify(cell)}`);
    }
  }

  await reloadDashboard(page);
});

test('fingerprints: one per written export, appended and shown at once; none on failure', async () => {
  const { page, alerts } = suite.app;
  let n = alerts.length;
  const before = Date.now();
  await withAnswers(page, { save_text_file: { ok: true } }, async () => {
    for (let i = 0; i < 2; i++) {
      await clickExport(page);
      await page.waitForFunction((count) => JSON.parse(localStorage.getItem('praxalo_empreintes') || '[]').length === count,
        i + 1);
    }
  });
  const after = Date.now();
  const records = JSON.parse(await stored(page));
  assert.equal(records.length, 2);
  for (const r of records) {
    assert.deepEqual(Object.keys(r), ['id', 'date']);
    assert.match(r.id, /^EXP-[0-9A-Z]+$/);
    const ms = parseInt(r.id.slice(4), 36);
    assert.ok(ms >= before && ms <= after, r.id);
    assert.equal(typeof r.date, 'string');
    assert.ok(r.date.length > 0);
  }
  assert.deepEqual(await fingerprints(page), records.map((r) => r.id + ' - ' + r.date));

  await withAnswers(page, { save_text_file: { err: 'Permission denied (os error 13)' } }, async () => {
    await clickExport(page);
    assert.equal(await waitForAlerts(page, alerts, ++n), "Erreur lors de l'export : Permission denied (os error 13)");
  });
  await settle(page);
  assert.equal(JSON.parse(await stored(page)).length, 2);

  // the list survives a reload and is rendered at start-up, before any login
  await page.evaluate(() => {
    const liste = JSON.parse(localStorage.getItem('praxalo_empreintes'));
    liste.push({ id: '<b>EXP-X</b>', date: '<i>hier</i>' });
    localStorage.setItem('praxalo_empreintes', JSON.stringify(liste));
  });
  await page.reload();
  await page.waitForFunction(() => document.getElementById('auth-screen').classList.contains('active'));
  assert.deepEqual(await fingerprints(page), records.map((r) => r.id + ' - ' + r.date).concat(['<b>EXP-X</b> - <i>hier</i>']));
  assert.equal(await page.$$eval('#liste-empreintes b, #liste-empreintes i', (e) => e.length), 0);

  // back in the application, with the dashboard loaded again
  await loginApp(page, 'Florence');
  await page.click('.nav-link:has-text("Export Comptable")');
  await page.setViewportSize({ width: 1280, height: 1400 });
  await page.screenshot({ path: path.join(SHOTS, 'export.png') });
  await page.setViewportSize({ width: 1280, height: 800 });
});

test('an unreadable fingerprint store reads as empty and is kept aside before it is written over', async () => {
  const { context, page } = await openApp(suite.browser, suite.server);
  try {
    const logged = [];
    page.on('console', (m) => { if (m.type() === 'error') logged.push(m.text()); });
    await page.evaluate(() => localStorage.setItem('praxalo_empreintes', '[{"id": "EXP-1",'));
    await page.reload();
    await page.waitForFunction(() => document.getElementById('auth-screen').classList.contains('active'));
    assert.deepEqual(await fingerprints(page), ['Aucun export réalisé pour le moment.']);
    assert.ok(logged.some((l) => l.includes('praxalo_empreintes')), JSON.stringify(logged));
    await page.evaluate(() => praxaloTests.genererEmpreinteSecurite());
    assert.equal(await page.evaluate(() => localStorage.getItem('praxalo_empreintes.bak')), '[{"id": "EXP-1",');
    assert.equal(JSON.parse(await stored(page)).length, 1);
    assert.equal((await fingerprints(page)).length, 1);
  } finally {
    await context.close();
  }
});

test('just after midnight in Paris the file name still carries the UTC date', async () => {
  const context = await suite.browser.newContext({
    viewport: { width: 1280, height: 800 }, timezoneId: 'Europe/Paris', locale: 'fr-FR',
  });
  try {
    const page = await context.newPage();
    // 00:30 on 2 March in Paris is 23:30 on 1 March in UTC
    await page.clock.setFixedTime(new Date('2024-03-01T23:30:00Z'));
    const sent = [];
    await page.route('**/ipc', (route) => {
      const body = JSON.parse(route.request().postData());
      if (body.cmd !== 'save_text_file') return route.continue();
      sent.push(body.args);
      return route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true }) });
    });
    await page.goto(suite.server.address);
    await page.waitForFunction(() => document.getElementById('auth-screen').classList.contains('active'));
    const rows = nextAnswer(page, 'get_problematic_patients');
    await enterApp(page, 'Nuit');
    await rows;
    await page.click('.nav-link:has-text("Export Comptable")');
    await clickExport(page);
    await page.waitForFunction(() => localStorage.getItem('praxalo_empreintes') !== null);
    assert.deepEqual(sent.map((a) => a.suggestedName), ['export_praxalo_2024-03-01.csv']);
    // the fingerprint carries the local date and time
    const [record] = JSON.parse(await page.evaluate(() => localStorage.getItem('praxalo_empreintes')));
    assert.match(record.date, /02\/03\/2024.*00:30/);
    assert.equal(parseInt(record.id.slice(4), 36), Date.parse('2024-03-01T23:30:00Z'));
  } finally {
    await context.close();
  }
});

test('a written export through the real save dialog', async (t) => {
  const { page, alerts } = suite.app;
  if (await skipWithoutFileCommands(t, page)) return;
  const target = path.join(suite.server.dataDir, 'compta.csv');
  fs.writeFileSync(target, 'ancien contenu bien plus long que le nouveau '.repeat(20));
  const count = JSON.parse(await stored(page) || '[]').length;
  await answerDialog(suite.server, target);
  await clickExport(page);
  await page.waitForFunction((c) => JSON.parse(localStorage.getItem('praxalo_empreintes') || '[]').length === c + 1,
    count);
  const { args } = callsOf('save_text_file').at(-1);
  assert.equal(fs.readFileSync(target, 'utf8'), args.contents);
  assert.deepEqual((await dialogRequests(suite.server)).at(-1),
    { kind: 'save', suggestedName: args.suggestedName, filters: [{ name: 'CSV', extensions: ['csv'] }] });

  // a cancelled dialog adds nothing and says nothing
  const shown = alerts.length;
  await answerDialog(suite.server, null);
  const answered = nextAnswer(page, 'save_text_file');
  await clickExport(page);
  await answered;
  await settle(page);
  assert.equal(JSON.parse(await stored(page)).length, count + 1);
  assert.equal(alerts.length, shown);
  assert.equal((await dialogRequests(suite.server)).filter((d) => d.kind === 'save').length, 2);
  assert.deepEqual(suite.app.errors, []);
});

test('one save dialog at a time: a press while it is open opens nothing', async (t) => {
  const { page, alerts } = suite.app;
  if (await skipWithoutFileCommands(t, page)) return;
  const target = path.join(suite.server.dataDir, 'une-fois.csv');
  const count = JSON.parse(await stored(page) || '[]').length;
  const dialogs = (await dialogRequests(suite.server)).length;
  const saves = callsOf('save_text_file').length;
  const shown = alerts.length;

  // the first press opens the dialog; the same button pressed again while it
  // waits (by a key, as the dialog's keys reach the page) opens nothing
  await clickExport(page);
  await waitForDialogRequests(suite.server, dialogs + 1);
  await page.keyboard.press('Enter');
  await quiet(page);
  assert.equal(callsOf('save_text_file').length, saves + 1);
  assert.equal((await dialogRequests(suite.server)).length, dialogs + 1);

  // its answer is handled as always: the file written, one fingerprint
  await answerDialog(suite.server, target);
  await page.waitForFunction((c) => JSON.parse(localStorage.getItem('praxalo_empreintes') || '[]').length === c + 1,
    count);
  assert.equal(fs.readFileSync(target, 'utf8'), callsOf('save_text_file').at(-1).args.contents);
  await quiet(page);
  assert.equal(JSON.parse(await stored(page)).length, count + 1);
  assert.equal(alerts.length, shown);

  // once it is answered, a press opens a dialog again
  await answerDialog(suite.server, null);
  const cancelled = nextAnswer(page, 'save_text_file');
  await clickExport(page);
  await cancelled;
  assert.equal((await dialogRequests(suite.server)).length, dialogs + 2);
  assert.deepEqual(suite.app.errors, []);
});
