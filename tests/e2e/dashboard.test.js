// The billing dashboard fed by real imports: result lines, progress card, stat
// cards, problematic-patients table, search, patient card, contact storage and
// the prepared sms:/mailto: messages, in Chromium against the headless server
// with its clock fixed.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const {
  REPO, SHOTS, useSuite, enterApp, importBatch, cellTexts, waitForAlerts, openedUrls,
  querySql, waitForOpened,
} = require('./harness.js');
const { withAnswers } = require('./failures.js');

const FIXTURES = path.join(REPO, 'tests', 'fixtures');
const suite = useSuite({ serverArgs: ['--now', '2024-03-20T09:00:00+00:00'] });

const text = (selector) => suite.app.page.textContent(selector);
const callsOf = (cmd) => suite.app.calls.filter((c) => c.cmd === cmd);

async function dashboardFigures() {
  const { page } = suite.app;
  return {
    percent: await text('#billing-progress-percent'),
    width: await page.$eval('#billing-progress-fill', (e) => e.style.width),
    detail: await text('#billing-progress-detail'),
    stats: [await text('#stat-prioritaires'), await text('#stat-dormants'), await text('#stat-ca-perdu')],
  };
}

// Each table row as its cells, its count badge class and its priority dot class.
function tableRows() {
  return suite.app.page.$$eval('#result-rows tr', (rows) => rows.map((r) => ({
    cells: [...r.cells].map((c) => c.textContent.trim()),
    badge: r.querySelector('.badge') && r.querySelector('.badge').className,
    dot: r.querySelector('.priority-dot') && r.querySelector('.priority-dot').className,
  })));
}

async function openCardFromDashboard(name) {
  await suite.app.page.click(`#result-rows a.patient-link:text-is("${name}")`);
  await suite.app.page.waitForSelector('#patient-detail-overlay.active');
}

test('before any import: load placeholders, then zeros after login', async () => {
  const { page } = suite.app;
  assert.deepEqual(await cellTexts(page, '#result-rows'), [['Importez vos fichiers pour voir les résultats.']]);
  assert.equal(await text('#billing-progress-percent'), '—');
  await enterApp(page);
  await page.waitForFunction(() => document.getElementById('billing-progress-percent').textContent === '100%');
  assert.deepEqual(await dashboardFigures(), {
    percent: '100%', width: '100%', detail: 'Aucune séance importée pour le moment.', stats: ['0', '0', '0,00 €'],
  });
  assert.deepEqual(await cellTexts(page, '#result-rows'), [['Aucune séance non facturée en attente.']]);
  // the second box is hidden for a Kiné4000 profile
  assert.ok(await page.isVisible('label[for="file-seances"]'));
  assert.ok(!(await page.isVisible('#upload-box-facture')));
});

test('a "patients vus" statement, its "facturé" statement, then the first again', async () => {
  const { page } = suite.app;
  const lines = () => page.$$eval('#nom-fichier-seances .import-result',
    (l) => l.map((x) => [x.textContent, x.classList.contains('import-result--error')]));

  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-vus.pdf'));
  assert.deepEqual(await lines(), [['statement-vus.pdf : 24 nouvelles séances.', false]]);
  await page.waitForFunction(() => document.getElementById('billing-progress-percent').textContent === '8%');
  assert.deepEqual(await dashboardFigures(), {
    percent: '8%', width: '8%', detail: '2 / 24 séances facturées — il en reste 22 à facturer.',
    stats: ['2', '2', '382,71 €'],
  });

  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-facture.pdf'));
  // a new batch replaces the box's list
  assert.deepEqual(await lines(), [['statement-facture.pdf : 4 désormais facturées, 2 déjà connues.', false]]);
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-vus.pdf'));
  assert.deepEqual(await lines(), [['statement-vus.pdf : déjà importé précédemment, aucun changement.', false]]);

  await page.waitForFunction(() => document.getElementById('billing-progress-percent').textContent === '25%');
  assert.deepEqual(await dashboardFigures(), {
    percent: '25%', width: '25%', detail: '6 / 24 séances facturées — il en reste 18 à facturer.',
    stats: ['2', '2', '305,31 €'],
  });
  // largest amount first; MARTIN is prioritised and dormant, PETIT only dormant
  assert.deepEqual(await tableRows(), [
    { cells: ['MARTIN Léa', '7 actes', '105,35 €', 'Prioritaire', 'Contact'],
      badge: 'badge badge-rouge', dot: 'priority-dot priority-dot--danger' },
    { cells: ['DUPONT Jean', '6 actes', '103,20 €', 'Prioritaire', 'Contact'],
      badge: 'badge badge-rouge', dot: 'priority-dot priority-dot--danger' },
    { cells: ['LEFÈVRE Éloïse', '3 actes', '64,50 €', 'Intermédiaire', 'Contact'],
      badge: 'badge badge-orange', dot: 'priority-dot priority-dot--warning' },
    { cells: ['PETIT Louis', '2 actes', '32,26 €', 'Dormant', 'Contact'],
      badge: 'badge badge-dormant', dot: 'priority-dot priority-dot--muted' },
  ]);
  assert.deepEqual(querySql(suite.server, 'SELECT report_variant AS v, rows_inserted AS i, rows_updated AS u, ' +
    'rows_unchanged AS n FROM import_batches ORDER BY id'),
  [{ v: 'effectuees', i: 24, u: 0, n: 0 }, { v: 'effectuees_et_facturees', i: 0, u: 4, n: 2 }]);

  await page.setViewportSize({ width: 1280, height: 1500 });
  await page.screenshot({ path: path.join(SHOTS, 'dashboard.png') });
  await page.setViewportSize({ width: 1280, height: 800 });
});

test('values the backend may send: rounding, an unknown priority word, a failing refresh', async () => {
  const { page } = suite.app;
  // answers given in place of the backend's, by command name
  const answers = {
    get_billing_progress: { ok: { totalActes: 200, billedActes: 133, unbilledActes: 67, percentBilled: 66.5 } },
    get_problematic_patients: { ok: [{
      patientId: 99, canonicalName: 'X', unbilledCount: 1, unbilledAmountCents: 5, oldestUnbilledDate: null,
      mostRecentActeDate: null, isDormant: false, priority: '<i>urgent</i>', email: null, phone: null,
    }] },
    search_patients: { ok: [{ patientId: 98, canonicalName: 'Sans acte', unbilledCount: 0, mostRecentActeDate: null }] },
  };
  await withAnswers(page, answers, async () => {
    await page.click('#btn-croiser');
    await page.waitForFunction(() => document.getElementById('billing-progress-percent').textContent === '67%');
    await page.waitForFunction(() => document.querySelectorAll('#result-rows tr').length === 1);
    assert.deepEqual(await tableRows(), [{
      cells: ['X', '1 actes', '0,05 €', '<i>urgent</i>', 'Contact'],
      badge: 'badge badge-gris', dot: 'priority-dot priority-dot--muted',
    }]);
    assert.equal(await page.$$eval('#result-rows i', (e) => e.length), 0);
    await page.fill('#patient-search-input', 'sa');
    await page.waitForSelector('#patient-search-table', { state: 'visible' });
    assert.deepEqual(await cellTexts(page, '#search-result-rows'), [['Sans acte', '0', '—']]);
    await page.fill('#patient-search-input', '');

    answers.get_billing_progress = { ok: { totalActes: 3, billedActes: 1, unbilledActes: 2, percentBilled: 33.333 } };
    answers.get_problematic_patients = { err: 'disque plein' };
    const logged = page.waitForEvent('console', (m) => m.text().startsWith('get_problematic_patients failed'));
    await page.click('#btn-croiser');
    await logged;
    await page.waitForFunction(() => document.getElementById('billing-progress-percent').textContent === '33%');
    // the failed refresh left the table and the figures as they were
    assert.equal((await tableRows())[0].cells[3], '<i>urgent</i>');
    assert.equal(await text('#stat-ca-perdu'), '0,05 €');
  });
  await page.click('#btn-croiser');
  await page.waitForFunction(() => document.querySelectorAll('#result-rows tr').length === 4);
});

test('search: 200 ms debounce, short queries, results and the card from a result', async () => {
  const { page } = suite.app;
  const before = callsOf('search_patients').length;
  // Three keystrokes well inside the 200 ms window, whatever the machine's load; the
  // page itself times how long after the last of them the search is sent.
  const waited = await page.evaluate(() => new Promise((resolve, reject) => {
    let lastKey = null;
    const stop = praxaloTests.surCommande((cmd) => {
      if (cmd !== 'search_patients') return;
      stop();
      clearTimeout(timer);
      resolve(performance.now() - lastKey);
    });
    const timer = setTimeout(() => { stop(); reject(new Error('no search was sent')); }, 10000);
    const input = document.getElementById('patient-search-input');
    input.focus();
    for (const value of ['d', 'du', 'dup']) {
      input.value = value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }
    lastKey = performance.now();
  }));
  // timers never fire early; the margin covers the clock's coarse steps
  assert.ok(waited >= 195, 'the search went out ' + waited + ' ms after the last keystroke');
  await page.waitForSelector('#patient-search-table', { state: 'visible' });
  await page.waitForFunction(() => document.querySelectorAll('#search-result-rows tr').length === 1);
  // Past the debounce window again: no second search follows.
  await page.waitForTimeout(300);
  assert.deepEqual(callsOf('search_patients').slice(before).map((c) => c.args), [{ query: 'dup' }]);
  assert.deepEqual(await cellTexts(page, '#search-result-rows'), [['DUPONT Jean', '6', '2024-03-15']]);

  await page.fill('#patient-search-input', ' ea ');
  await page.waitForFunction(() => document.querySelectorAll('#search-result-rows tr').length === 2);
  assert.deepEqual(callsOf('search_patients').at(-1).args, { query: ' ea ' });
  assert.deepEqual(await cellTexts(page, '#search-result-rows'),
    [['DUPONT Jean', '6', '2024-03-15'], ['MARTIN Léa', '7', '2024-02-29']]);

  const sent = callsOf('search_patients').length;
  for (const short of ['m', ' d ']) {
    await page.fill('#patient-search-input', short);
    await page.waitForTimeout(300);
    assert.ok(!(await page.isVisible('#patient-search-table')), short);
    assert.equal(await page.$$eval('#search-result-rows tr', (r) => r.length), 0);
  }
  await page.fill('#patient-search-input', 'zz');
  await page.waitForFunction(() => document.getElementById('patient-search-table').style.display !== 'none');
  assert.deepEqual(await cellTexts(page, '#search-result-rows'), [['Aucun patient trouvé.']]);
  assert.equal(callsOf('search_patients').length, sent + 1);

  await page.fill('#patient-search-input', 'lefevre');
  await page.waitForFunction(() => document.querySelectorAll('#search-result-rows a.patient-link').length === 1);
  await page.click('#search-result-rows a.patient-link');
  await page.waitForSelector('#patient-detail-overlay.active');
  assert.equal(await text('#patient-detail-name'), 'LEFÈVRE Éloïse');
  await page.click('#patient-detail-overlay >> text=← Retour');
  assert.ok(!(await page.isVisible('#patient-detail-overlay')));
  await page.fill('#patient-search-input', '');
});

test('patient card: actes with their billing state, carte-vitale reminder every fifth acte', async () => {
  const { page } = suite.app;
  const reminder = () => page.isVisible('#patient-carte-vitale-reminder');

  await openCardFromDashboard('DUPONT Jean');
  assert.equal(await text('#patient-detail-name'), 'DUPONT Jean');
  const rows = await cellTexts(page, '#patient-detail-rows');
  assert.equal(rows.length, 10);
  assert.deepEqual(rows[0], ['2024-03-15', 'AMK 8', 'Pas facturé', '17,20 €', '3,44 €']);
  assert.deepEqual(rows.at(-1), ['2024-02-05', 'AMK 8', 'Facturé (410001)', '17,20 €', '3,44 €']);
  assert.equal(rows.filter((r) => r[2].startsWith('Facturé (')).length, 4);
  assert.ok(await reminder());
  assert.equal(await text('#patient-carte-vitale-message'),
    '10 séances effectuées — pensez à demander la carte vitale à DUPONT Jean.');
  await page.screenshot({ path: path.join(SHOTS, 'patient-card.png') });
  await page.mouse.click(5, 5);
  assert.ok(!(await page.isVisible('#patient-detail-overlay')));
  assert.equal(await page.evaluate(() => praxaloTests.etat().patientDetailActuel), null);

  await openCardFromDashboard('LEFÈVRE Éloïse');
  assert.equal(await text('#patient-carte-vitale-message'),
    '5 séances effectuées — pensez à demander la carte vitale à LEFÈVRE Éloïse.');
  assert.ok(await reminder());
  await page.click('#patient-detail-overlay >> text=← Retour');
  await openCardFromDashboard('MARTIN Léa');
  assert.ok(!(await reminder()));
  await page.click('#patient-detail-overlay >> text=← Retour');

  // a patient id that no longer exists: the backend's text, the card stays closed
  const n = suite.app.alerts.length;
  await page.evaluate(() => praxaloTests.openPatientDetail(123456));
  assert.equal(await waitForAlerts(page, suite.app.alerts, n + 1),
    'Erreur lors du chargement de la fiche patient : Query returned no rows');
  assert.ok(!(await page.isVisible('#patient-detail-overlay')));
});

const DUPONT_SMS_CARTE = 'sms:+33 6 12 34 56 78&body=Bonjour%20DUPONT%20Jean%2C%20pensez%20%C3%A0%20apporter%20' +
  'votre%20carte%20vitale%20%C3%A0%20jour%20lors%20de%20votre%20prochaine%20s%C3%A9ance.%20Merci%20!';
const DUPONT_MAIL_CARTE = 'mailto:jean.dupont@example.fr?subject=Carte%20vitale&body=Bonjour%20DUPONT%20Jean%2C%20' +
  'pensez%20%C3%A0%20apporter%20votre%20carte%20vitale%20%C3%A0%20jour%20lors%20de%20votre%20prochaine%20' +
  's%C3%A9ance.%20Merci%20!';
const DUPONT_CONTACT_BODY = 'Bonjour%20DUPONT%20Jean%2C%20nous%20arrivons%20%C3%A0%206%20s%C3%A9ances%20non%20' +
  'factur%C3%A9es.%20Pouvez-vous%20apporter%20votre%20carte%20vitale%20au%20prochain%20RDV%20%3F%20Merci.';

test('contact details: stored values only, exact sms:/mailto: URLs, the contact dialog', async () => {
  const { page, alerts } = suite.app;
  let n = alerts.length;
  const nextAlert = () => waitForAlerts(page, alerts, ++n);

  await openCardFromDashboard('DUPONT Jean');
  // typed but not saved: the stored (empty) channels decide
  await page.fill('#patient-detail-phone', '+33 6 12 34 56 78');
  await page.fill('#patient-detail-email', '  jean.dupont@example.fr ');
  await page.click('text=Envoyer un SMS');
  assert.equal(await nextAlert(), 'Aucun numéro de téléphone enregistré pour ce patient.');
  await page.click('text=Envoyer un email');
  assert.equal(await nextAlert(), 'Aucun email enregistré pour ce patient.');
  assert.deepEqual(await openedUrls(suite.server), []);

  await page.click('#patient-detail-overlay >> text=Enregistrer');
  assert.equal(await nextAlert(), 'Coordonnées enregistrées.');
  const dupontId = await page.evaluate(() => praxaloTests.etat().patientDetailActuel.patientId);
  assert.deepEqual(callsOf('update_patient_contact').at(-1).args,
    { patientId: dupontId, email: 'jean.dupont@example.fr', phone: '+33 6 12 34 56 78' });
  assert.deepEqual(querySql(suite.server, `SELECT email, phone FROM patients WHERE id = ${dupontId}`),
    [{ email: 'jean.dupont@example.fr', phone: '+33 6 12 34 56 78' }]);
  await page.click('text=Envoyer un SMS');
  await page.click('text=Envoyer un email');
  assert.deepEqual(await waitForOpened(suite.server, 2), [DUPONT_SMS_CARTE, DUPONT_MAIL_CARTE]);
  await page.click('#patient-detail-overlay >> text=← Retour');

  // the dashboard row was patched in place: no refresh between save and contact
  const refreshes = callsOf('get_problematic_patients').length;
  const contact = (name) => page.click(`#result-rows tr:has(a:text-is("${name}")) >> text=Contact`);
  await contact('DUPONT Jean');
  await page.waitForSelector('#contact-choice-overlay.active');
  await page.screenshot({ path: path.join(SHOTS, 'contact.png') });
  assert.equal(await text('#contact-choice-overlay h3'), 'Contacter DUPONT Jean');
  assert.deepEqual([await page.isVisible('#contact-choice-sms'), await page.isVisible('#contact-choice-email')],
    [true, true]);
  await page.click('#contact-choice-email');
  assert.ok(!(await page.isVisible('#contact-choice-overlay')));
  await contact('DUPONT Jean');
  await page.click('#contact-choice-sms');
  assert.deepEqual((await waitForOpened(suite.server, 4)).slice(2), [
    'mailto:jean.dupont@example.fr?subject=Facturation&body=' + DUPONT_CONTACT_BODY,
    'sms:+33 6 12 34 56 78&body=' + DUPONT_CONTACT_BODY,
  ]);

  // e-mail only: only the Email button; then both emptied: no contact at all
  await openCardFromDashboard('LEFÈVRE Éloïse');
  await page.fill('#patient-detail-email', 'eloise@example.fr');
  await page.click('#patient-detail-overlay >> text=Enregistrer');
  assert.equal(await nextAlert(), 'Coordonnées enregistrées.');
  await page.click('#patient-detail-overlay >> text=← Retour');
  await contact('LEFÈVRE Éloïse');
  assert.deepEqual([await page.isVisible('#contact-choice-sms'), await page.isVisible('#contact-choice-email')],
    [false, true]);
  await page.click('#contact-choice-overlay >> text=Annuler');
  assert.ok(!(await page.isVisible('#contact-choice-overlay')));
  assert.equal(await page.evaluate(() => praxaloTests.etat().contactPatientActuel), null);

  await openCardFromDashboard('LEFÈVRE Éloïse');
  assert.equal(await page.inputValue('#patient-detail-email'), 'eloise@example.fr');
  await page.fill('#patient-detail-email', '   ');
  await page.click('#patient-detail-overlay >> text=Enregistrer');
  assert.equal(await nextAlert(), 'Coordonnées enregistrées.');
  assert.deepEqual(callsOf('update_patient_contact').at(-1).args.email, '');
  assert.deepEqual(callsOf('update_patient_contact').at(-1).args.phone, '');
  await page.click('#patient-detail-overlay >> text=← Retour');
  for (const name of ['LEFÈVRE Éloïse', 'MARTIN Léa']) {
    await contact(name);
    assert.equal(await nextAlert(),
      `Aucune coordonnée enregistrée pour ${name}. Renseignez-les depuis sa fiche patient.`);
    assert.ok(!(await page.isVisible('#contact-choice-overlay')));
  }
  assert.equal(callsOf('get_problematic_patients').length, refreshes);
  assert.equal((await openedUrls(suite.server)).length, 4);
  assert.deepEqual(suite.app.errors, []);
});
