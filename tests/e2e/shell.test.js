// The page's shared helpers, tabs and modals, and the report parser run through
// the page's own extraction on generated statements, in Chromium against the
// headless server.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { REPO, useSuite } = require('./harness.js');

const FIXTURES = path.join(REPO, 'tests', 'fixtures');
const suite = useSuite();

// Runs extraction, hash and parse in the page on the given bytes, as the import does.
function parseInPage(bytes, name) {
  return suite.app.page.evaluate(async ({ b64, name }) => {
    const raw = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const fichier = new File([raw], name, { type: 'application/pdf' });
    try {
      const [pagesItems, hash] = await Promise.all([praxaloTests.extraitePagesItems(fichier), praxaloTests.calculerHashFichier(fichier)]);
      return { hash, pageCount: pagesItems.length, report: parseRetrocessionReport(pagesItems) };
    } catch (e) {
      return { error: String(e && e.name) + ': ' + String(e && e.message) };
    }
  }, { b64: Buffer.from(bytes).toString('base64'), name });
}

test('centsVersEuros and escapeHtml', async () => {
  const out = await suite.app.page.evaluate(() => ({
    euros: [0, 5, 99, 100, 123456, -250, -5, 100000000].map(praxaloTests.centsVersEuros),
    escaped: [`O'Brien & <Fils>`, 'a "b"', 42, null, '&amp;'].map(praxaloTests.escapeHtml),
  }));
  assert.deepEqual(out.euros,
    ['0,00 €', '0,05 €', '0,99 €', '1,00 €', '1234,56 €', '-2,50 €', '-0,05 €', '1000000,00 €']);
  assert.deepEqual(out.escaped, ['O&#39;Brien &amp; &lt;Fils&gt;', 'a &quot;b&quot;', '42', 'null', '&amp;amp;']);
});

test('patient links: only the id enters the markup, one delegated listener opens the card', async () => {
  const opened = await suite.app.page.evaluate(() => {
    // the card each click opens, as the commands it sends tell
    const seen = [];
    const stop = praxaloTests.surCommande((cmd, args) => { if (cmd === 'get_patient_history') seen.push(args.patientId); });
    const table = document.createElement('table');
    table.innerHTML = '<tbody id="test-rows"></tbody>';
    document.body.appendChild(table);
    praxaloTests.wireDelegatedPatientLinks('test-rows');
    const tbody = document.getElementById('test-rows');
    // rows rebuilt after wiring need nothing of their own
    tbody.innerHTML = '<tr><td>' + praxaloTests.renderPatientNameCell(7, `D'Arc "Jeanne" <b>`) + '</td><td class="autre">x</td></tr>' +
      '<tr><td>' + praxaloTests.renderPatientNameCell(12, 'Autre') + '</td></tr>';
    const links = tbody.querySelectorAll('a.patient-link');
    const ev = new MouseEvent('click', { bubbles: true, cancelable: true });
    links[0].dispatchEvent(ev);
    tbody.querySelector('.autre').click();
    links[1].click();
    const result = {
      seen,
      prevented: ev.defaultPrevented,
      text: links[0].textContent,
      attrs: links[0].getAttributeNames(),
      id: links[0].getAttribute('data-patient-id'),
      bold: tbody.querySelectorAll('b').length,
    };
    stop();
    table.remove();
    return result;
  });
  assert.deepEqual(opened, {
    seen: [7, 12], prevented: true, text: `D'Arc "Jeanne" <b>`,
    attrs: ['href', 'class', 'data-patient-id'], id: '7', bold: 0,
  });
});

test('tab switch shows one tab and closes the patient card; modals close on their backdrop only', async () => {
  const { page } = suite.app;
  await page.evaluate(() => praxaloTests.entrerDansLApp('Essai'));
  await page.evaluate(() => document.getElementById('patient-detail-overlay').classList.add('active'));
  // an open overlay covers the sidebar, so the switch is called as its button calls it
  await page.evaluate(() => ouvrirOnglet('tab-export', document.querySelectorAll('.nav-link')[2]));
  const state = await page.evaluate(() => ({
    tabs: [...document.querySelectorAll('.tab-content.active')].map((t) => t.id),
    nav: [...document.querySelectorAll('.nav-link.active')].map((b) => b.textContent.trim()),
    card: document.getElementById('patient-detail-overlay').classList.contains('active'),
  }));
  assert.deepEqual(state, { tabs: ['tab-export'], nav: ['Export Comptable'], card: false });

  await page.evaluate(() => document.getElementById('patient-detail-overlay').classList.add('active'));
  await page.click('#patient-detail-overlay .modal-box');
  assert.ok(await page.isVisible('#patient-detail-overlay'));
  await page.mouse.click(5, 5);
  assert.ok(!(await page.isVisible('#patient-detail-overlay')));
  await page.evaluate(() => document.getElementById('ambiguity-modal-overlay').classList.add('active'));
  await page.mouse.click(5, 5);
  assert.ok(await page.isVisible('#ambiguity-modal-overlay'));
  await page.evaluate(() => document.getElementById('ambiguity-modal-overlay').classList.remove('active'));
  await page.click('text=Réglages');
  assert.deepEqual(await page.$$eval('.tab-content.active', (t) => t.map((x) => x.id)), ['tab-reglages']);
  await page.click('text=Priorité Facturation');
  await page.evaluate(() => praxaloTests.deconnexion());
});

test('invoke reaches the backend and hands back its error text unchanged', async () => {
  const out = await suite.app.page.evaluate(async () => {
    const errors = [];
    for (const [cmd, args] of [['no_such_command', undefined], ['undo_last_import', undefined]]) {
      try {
        await praxaloTests.invoke(cmd, args);
        errors.push(null);
      } catch (e) {
        errors.push(e);
      }
    }
    return errors;
  });
  assert.equal(typeof out[0], 'string');
  assert.match(out[0], /no_such_command/);
  // a body's own text (or the placeholder's, until the body lands) arrives as plain text
  assert.equal(typeof out[1], 'string');
  assert.match(out[1], /^(Aucun import à annuler\.|.*not available in this build)$/);
});

test('the generated statement parses through the page', async () => {
  const bytes = fs.readFileSync(path.join(FIXTURES, 'statement-main.pdf'));
  const out = await parseInPage(bytes, 'statement-main.pdf');
  assert.equal(out.error, undefined);
  assert.equal(out.hash, crypto.createHash('sha256').update(bytes).digest('hex'));
  assert.equal(out.pageCount, 2);
  const { rows, ...facts } = out.report;
  assert.deepEqual(facts, {
    practitioner: 'FLORENCE LEBLANC', dateRangeStart: '2024-01-01', dateRangeEnd: '2024-01-31',
    variant: 'effectuees_et_facturees',
  });
  assert.deepEqual(rows, [
    { date: '2024-01-12', patientRaw: 'DUPONT Jean', trtNumber: '001', cotation: 'AMK 8', invoiceNumber: '123456',
      honoraires: '17.20', retro: '3.44', ordonnanceOwner: 'FLO' },
    { date: '2024-01-13', patientRaw: 'MARTIN - DURAND Anne', trtNumber: '012', cotation: 'NMI 10', invoiceNumber: null,
      honoraires: '21.50', retro: '4.30', ordonnanceOwner: 'FLO' },
    { date: '2024-01-14', patientRaw: 'LEFÈVRE Éloïse', trtNumber: '003', cotation: 'AMK 8', invoiceNumber: null,
      honoraires: '17.20', retro: '3.44', ordonnanceOwner: 'FLO' },
    { date: '2024-01-16', patientRaw: 'DUPONT Jean', trtNumber: '001', cotation: 'AMK 8', invoiceNumber: '123457',
      honoraires: '17.20', retro: '3.44', ordonnanceOwner: 'FLO' },
    { date: '2024-01-20', patientRaw: 'PETIT Louis', trtNumber: '020', cotation: 'AMC 7,5', invoiceNumber: '200001',
      honoraires: '16.13', retro: '3.23', ordonnanceOwner: null },
  ]);
});

test('a damaged, truncated or password-protected PDF fails the extraction; the next file still parses', async () => {
  const good = fs.readFileSync(path.join(FIXTURES, 'statement-main.pdf'));
  const cases = [
    [Buffer.from('ceci n’est pas un PDF'), /^InvalidPDFException/],
    [good.subarray(0, 200), /^InvalidPDFException/],
    [fs.readFileSync(path.join(FIXTURES, 'statement-password.pdf')), /^PasswordException/],
  ];
  for (const [bad, expected] of cases) {
    const out = await parseInPage(bad, 'abime.pdf');
    assert.match(String(out.error), expected, JSON.stringify(out));
  }
  const again = await parseInPage(good, 'statement-main.pdf');
  assert.equal(again.report.rows.length, 5);
});

test('report and profile texts holding markup are shown literally', async () => {
  const { page } = suite.app;
  const bytes = fs.readFileSync(path.join(FIXTURES, 'statement-markup.pdf'));
  const out = await parseInPage(bytes, 'statement-markup.pdf');
  assert.equal(out.report.practitioner, 'Dr <b>Lebrun</b> & "Associés"');
  const name = out.report.rows[0].patientRaw;
  assert.equal(name, `<img src=x onerror="window.__pwned=1">O'Brien & <Fils>`);
  const shown = await page.evaluate(({ name, practitioner }) => {
    const box = document.createElement('div');
    box.innerHTML = praxaloTests.renderPatientNameCell(3, name) + '<span title="' + praxaloTests.escapeHtml(practitioner) + '">' +
      praxaloTests.escapeHtml(practitioner) + '</span>';
    document.body.appendChild(box);
    const r = {
      link: box.querySelector('a').textContent,
      span: box.querySelector('span').textContent,
      title: box.querySelector('span').title,
      elements: box.querySelectorAll('*').length,
    };
    box.remove();
    return r;
  }, { name, practitioner: out.report.practitioner });
  assert.deepEqual(shown, { link: name, span: out.report.practitioner, title: out.report.practitioner, elements: 2 });

  // a profile name holding markup, through creation, the profile list and the sidebar
  const evil = '<img src=x onerror="window.__pwned=1"> & Cie';
  await page.click('text=+ Créer un nouveau profil');
  await page.fill('#reg-name', evil);
  await page.fill('#reg-pin', '1234');
  await page.fill('#reg-email', 'x@y.fr');
  await page.fill('#reg-phone', '06');
  await page.click('text=Créer la session');
  await page.waitForFunction(() => document.getElementById('app-content').style.display === 'flex');
  assert.equal(await page.textContent('#current-user-display'), evil);
  await page.click('.sidebar-footer >> text=Déconnexion');
  await page.click('#register-form >> text=Retour');
  assert.deepEqual(await page.$$eval('#select-session option', (o) => o.map((x) => [x.textContent, x.value])),
    [[evil, evil]]);
  assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(suite.app.errors, []);
});
