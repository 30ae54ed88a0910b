// The review of held rows: the badge, the blocking modal that opens by itself,
// one card per pending row, each answer landing in the database, and report
// texts holding markup shown literally on every screen, in Chromium against
// the headless server.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {
  REPO, SHOTS, useSuite, enterApp, importBatch, nextAnswer, settle, cellTexts, waitForAlerts,
  querySql,
} = require('./harness.js');
const { MARKUP_NAME } = require('../fixtures/make-fixtures.js');
const { holdRows, sessionRow } = require('./held-rows.js');

const FIXTURES = path.join(REPO, 'tests', 'fixtures');
const suite = useSuite({ serverArgs: ['--now', '2024-03-20T09:00:00+00:00'], enter: true });

const badge = () => suite.app.page.evaluate(() => {
  const b = document.getElementById('badge-ambiguites');
  return getComputedStyle(b).display === 'none' ? null : b.textContent;
});

// Each card as its two paragraphs and its button labels.
const cards = () => suite.app.page.$$eval('#ambiguity-list .ambiguity-card', (list) => list.map((c) => ({
  row: c.querySelector('strong').textContent,
  message: c.querySelectorAll('p')[1].textContent,
  buttons: [...c.querySelectorAll('button')].map((b) => b.textContent),
})));

// Clicks an answer of the first card and waits for its two refreshes.
async function answer(label) {
  const { page } = suite.app;
  // The pointer comes from elsewhere, as a reader's does: a card that has just moved
  // under a pointer held still takes no click at once.
  await page.mouse.move(1, 1);
  const refreshed = nextAnswer(page, 'get_problematic_patients');
  await page.click(`#ambiguity-list .ambiguity-card >> nth=0 >> button:text-is("${label}")`);
  await refreshed;
  await settle(page);
}

const lastResolution = () => suite.app.calls.filter((c) => c.cmd === 'resolve_ambiguity').at(-1).args;
const one = (sql) => querySql(suite.server, sql)[0];

test('no pending row: badge hidden, modal closed and empty', async () => {
  assert.equal(await badge(), null);
  assert.ok(!(await suite.app.page.isVisible('#ambiguity-modal-overlay')));
  assert.equal(await suite.app.page.innerHTML('#ambiguity-list'), '');
});

test('held rows open the blocking modal by itself; every answer lands in the database', async () => {
  const { page, alerts } = suite.app;
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-vus.pdf'));
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-doute.pdf'));
  assert.equal(await page.textContent('#nom-fichier-seances'),
    'statement-doute.pdf : 1 nouvelles séances, 4 à confirmer.');
  await page.waitForSelector('#ambiguity-modal-overlay.active');
  const importId = one("SELECT id FROM import_batches WHERE file_name = 'statement-doute.pdf'").id;
  const patientId = (name) => one(`SELECT id FROM patients WHERE canonical_name = '${name}'`).id;
  const dupont = patientId('DUPONT Jean');

  // at login, rows left from an earlier import show the modal straight away
  await page.reload();
  await page.selectOption('#select-session', 'Florence');
  await page.fill('#login-pin', '1234');
  const listed = nextAnswer(page, 'get_pending_ambiguities');
  await page.click('text=Accéder aux données');
  await listed;
  await settle(page);
  assert.ok(await page.isVisible('#ambiguity-modal-overlay'));
  assert.equal(await badge(), '4');

  const pending = await page.evaluate(() => praxaloTests.invoke('get_pending_ambiguities'));
  assert.equal(pending.length, 4);
  const fuzzy = pending[0].candidatePatients;
  // only the best candidates are kept: at most ten, none under 50 %
  assert.ok(fuzzy.length >= 1 && fuzzy.length <= 10, JSON.stringify(fuzzy));
  assert.ok(fuzzy.every((c, i) => c.score >= 0.5 && (i === 0 || fuzzy[i - 1].score >= c.score)), JSON.stringify(fuzzy));
  const shown = await cards();
  assert.deepEqual(shown.map((c) => c.row), [
    '2024-03-19 — DUPOND Jean — AMK 8 (17.20 €)',
    '2024-03-19 — MARTINS Léa — AMK 7 (15.05 €)',
    '2024-03-07 — DUPONT Jean — AMK 8 (18.20 €)',
    '2024-03-06 — LEFÈVRE Éloïse — NMI 10 (23.00 €)',
  ]);
  assert.deepEqual(shown.map((c) => c.message), pending.map((p) => p.detailMessage));
  assert.deepEqual(shown[0].buttons, [
    "Oui, c'est DUPONT Jean (93%)",
    ...fuzzy.slice(1, 3).map((c) => `Oui, c'est ${c.canonicalName} (${Math.round(c.score * 100)}%)`),
    'Non, nouveau patient',
  ]);
  assert.deepEqual(shown[1].buttons.slice(0, 1), ["Oui, c'est MARTIN Léa (97%)"]);
  assert.deepEqual(shown[2].buttons, ["Garder l'ancienne valeur", 'Utiliser la nouvelle valeur']);
  assert.deepEqual(shown[3].buttons, shown[2].buttons);
  await page.screenshot({ path: path.join(SHOTS, 'review.png') });

  // nothing behind the modal can be reached, and its backdrop does not close it
  const logout = await page.$eval('.sidebar-footer .btn-action', (b) => {
    const r = b.getBoundingClientRect();
    return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
  });
  await page.mouse.click(logout.x, logout.y);
  await page.mouse.click(5, 5);
  assert.ok(await page.isVisible('#app-content'));
  assert.ok(await page.isVisible('#ambiguity-modal-overlay'));

  // an answer that does not fit the type: the backend's text, the row stays
  const n = alerts.length;
  await page.evaluate((id) => praxaloTests.resolveAmbiguityChoice(id, { kind: 'keepOldValue' }), pending[0].id);
  assert.equal(await waitForAlerts(page, alerts, n + 1), 'Erreur lors de la résolution : ' +
    "résolution 'KeepOldValue' incompatible avec le type d'ambiguïté 'fuzzy_patient_match'");
  assert.equal((await cards()).length, 4);

  await answer("Oui, c'est DUPONT Jean (93%)");
  assert.deepEqual(lastResolution(),
    { ambiguityId: pending[0].id, resolution: { kind: 'useExistingPatient', patientId: dupont } });
  assert.equal(await badge(), '3');
  assert.equal((await cards())[0].row, '2024-03-19 — MARTINS Léa — AMK 7 (15.05 €)');
  assert.deepEqual(querySql(suite.server, "SELECT patient_id, source_import_id, confirmed_by_user AS confirmed FROM patient_aliases " +
    "WHERE alias_normalized = 'DUPOND JEAN'"), [{ patient_id: dupont, source_import_id: importId, confirmed: 1 }]);
  assert.deepEqual(querySql(suite.server, "SELECT patient_id, honoraires_cents, first_seen_import_id FROM actes " +
    "WHERE acte_date = '2024-03-19' AND cotation = 'AMK 8'"),
  [{ patient_id: dupont, honoraires_cents: 1720, first_seen_import_id: importId }]);

  await answer('Non, nouveau patient');
  assert.deepEqual(lastResolution().resolution, { kind: 'createNewPatient' });
  assert.equal(await badge(), '2');
  const martins = patientId('MARTINS Léa');
  assert.notEqual(martins, patientId('MARTIN Léa'));
  assert.deepEqual(querySql(suite.server, `SELECT acte_date, honoraires_cents FROM actes WHERE patient_id = ${martins}`),
    [{ acte_date: '2024-03-19', honoraires_cents: 1505 }]);

  await answer("Garder l'ancienne valeur");
  assert.deepEqual(lastResolution().resolution, { kind: 'keepOldValue' });
  assert.deepEqual(querySql(suite.server, `SELECT honoraires_cents, retro_cents FROM actes WHERE patient_id = ${dupont} ` +
    "AND acte_date = '2024-03-07'"), [{ honoraires_cents: 1720, retro_cents: 344 }]);

  assert.equal(await badge(), '1');
  await answer('Utiliser la nouvelle valeur');
  assert.deepEqual(lastResolution().resolution, { kind: 'useNewValue' });
  const lefevre = patientId('LEFÈVRE Éloïse');
  assert.deepEqual(querySql(suite.server, `SELECT honoraires_cents, retro_cents, last_updated_import_id FROM actes ` +
    `WHERE patient_id = ${lefevre} AND acte_date = '2024-03-06'`),
  [{ honoraires_cents: 2300, retro_cents: 460, last_updated_import_id: importId }]);
  assert.deepEqual(querySql(suite.server, 'SELECT field AS field_name, old_value, new_value, import_id FROM acte_changelog ' +
    `WHERE import_id = ${importId} ORDER BY id`), [
    { field_name: 'honoraires_cents', old_value: '2150', new_value: '2300', import_id: importId },
    { field_name: 'retro_cents', old_value: '430', new_value: '460', import_id: importId },
  ]);

  // the last answer closes the modal and hides the badge; the dashboard followed
  assert.ok(!(await page.isVisible('#ambiguity-modal-overlay')));
  assert.equal(await badge(), null);
  assert.equal(await page.innerHTML('#ambiguity-list'), '');
  assert.deepEqual(querySql(suite.server, 'SELECT DISTINCT status FROM pending_ambiguities'), [{ status: 'resolved' }]);
  assert.ok((await cellTexts(page, '#result-rows')).some((r) => r[0] === 'MARTINS Léa' && r[1] === '1 actes'));
  // the batch's own counters stay as the import wrote them
  assert.deepEqual(querySql(suite.server, `SELECT rows_inserted, rows_ambiguous, status FROM import_batches ` +
    `WHERE id = ${importId}`), [{ rows_inserted: 1, rows_ambiguous: 4, status: 'completed_with_resolutions' }]);
  assert.deepEqual(suite.app.errors, []);
});

test('markup in names, cotations and file names is shown literally everywhere', async () => {
  const { page } = suite.app;
  const fileName = '<b>relevé</b> & "février".pdf';
  const nearCopy = MARKUP_NAME.replace("O'Brien", "O'Brian");
  await importBatch(page, '#file-seances', {
    name: fileName, mimeType: 'application/pdf', buffer: fs.readFileSync(path.join(FIXTURES, 'statement-balises.pdf')),
  });
  assert.equal(await page.textContent('#nom-fichier-seances'), fileName + ' : 2 nouvelles séances, 1 à confirmer.');

  await page.waitForSelector('#ambiguity-modal-overlay.active');
  const [card] = await cards();
  assert.equal(card.row, `2024-02-07 — ${nearCopy} — <i>AMK</i> 8 (17.20 €)`);
  assert.equal(card.message, `Le patient "${nearCopy}" ressemble à un ou plusieurs patients déjà connus, ` +
    "sans correspondance exacte. Confirmez de qui il s'agit.");
  assert.match(card.buttons[0], /^Oui, c'est <img src=x onerror="window.__pwned=1">O'Brien & <Fils> \(\d+%\)$/);
  await answer('Non, nouveau patient');
  assert.ok(!(await page.isVisible('#ambiguity-modal-overlay')));

  const names = (await cellTexts(page, '#result-rows')).map((r) => r[0]);
  for (const name of [MARKUP_NAME, nearCopy, `D'ARC "Jeanne"`]) assert.ok(names.includes(name), name);

  await page.fill('#patient-search-input', 'fils>');
  await page.waitForFunction(() => document.querySelectorAll('#search-result-rows a').length === 2);
  assert.deepEqual((await cellTexts(page, '#search-result-rows')).map((r) => r[0]), [nearCopy, MARKUP_NAME]);
  await page.click('#search-result-rows a >> nth=1');
  await page.waitForSelector('#patient-detail-overlay.active');
  assert.equal(await page.textContent('#patient-detail-name'), MARKUP_NAME);
  assert.deepEqual(await cellTexts(page, '#patient-detail-rows'),
    [['2024-02-05', '<b>AMK</b> 8', 'Pas facturé', '17,20 €', '3,44 €']]);
  await page.click('#patient-detail-overlay >> text=← Retour');

  // a name with an apostrophe and double quotes opens its own card
  await page.click(`#result-rows a.patient-link:text-is('D\\'ARC "Jeanne"')`);
  await page.waitForSelector('#patient-detail-overlay.active');
  assert.equal(await page.textContent('#patient-detail-name'), `D'ARC "Jeanne"`);
  await page.click('#patient-detail-overlay >> text=← Retour');

  assert.deepEqual(await page.evaluate(() => ({
    injected: document.querySelectorAll('img, #nom-fichier-seances b, #ambiguity-list i, #patient-detail-rows b').length,
    pwned: window.__pwned,
  })), { injected: 0, pwned: undefined });
  assert.deepEqual(suite.app.errors, []);
});

test('cards by type: three candidates at most, rounded percentages, the skip answer', async () => {
  const { page } = suite.app;
  const row = JSON.stringify({ row: { date: '2024-01-02', patientRaw: 'X', cotation: 'AMK 8', honoraires: '25.00' } });
  const candidates = (scores) => scores.map((score, i) => ({ patientId: 10 + i, canonicalName: 'P' + i, score }));
  const cases = [
    ['fuzzy_patient_match', candidates([0.875, 0.8, 0.79, 0.5, 0.1]),
      ["Oui, c'est P0 (88%)", "Oui, c'est P1 (80%)", "Oui, c'est P2 (79%)", 'Non, nouveau patient']],
    ['fuzzy_patient_match', candidates([0.994]), ["Oui, c'est P0 (99%)", 'Non, nouveau patient']],
    ['fuzzy_patient_match', [], ['Non, nouveau patient']],
    ['conflicting_field_update', [], ["Garder l'ancienne valeur", 'Utiliser la nouvelle valeur']],
    ['autre_chose', candidates([0.9]), ['Ignorer cette ligne']],
  ];
  for (const [ambiguityType, candidatePatients, labels] of cases) {
    const card = await page.evaluate((amb) => {
      const box = document.createElement('div');
      box.innerHTML = praxaloTests.renderAmbiguityCard(amb);
      return {
        row: box.querySelector('strong').textContent,
        buttons: [...box.querySelectorAll('button')].map((b) => [b.textContent, b.dataset.kind, b.dataset.patientId]),
      };
    }, { id: 5, rawRowJson: row, ambiguityType, candidatePatients, detailMessage: 'm', status: 'pending' });
    assert.equal(card.row, '2024-01-02 — X — AMK 8 (25.00 €)');
    assert.deepEqual(card.buttons.map((b) => b[0]), labels, ambiguityType);
    const ids = card.buttons.filter((b) => b[1] === 'useExistingPatient').map((b) => Number(b[2]));
    assert.deepEqual(ids, candidatePatients.slice(0, ambiguityType === 'fuzzy_patient_match' ? 3 : 0)
      .map((c) => c.patientId));
  }

  // an unreadable stored row still gives a card that can be answered
  const n = suite.app.alerts.length;
  const answered = nextAnswer(page, 'resolve_ambiguity');
  await page.evaluate(() => praxaloTests.renderAmbiguityModal([{ id: 999, rawRowJson: '{"row": tronqué', ambiguityType: 'x',
    candidatePatients: [], detailMessage: 'illisible', status: 'pending' }]));
  assert.deepEqual(await cards(), [{ row: ' —  —  ( €)', message: 'illisible', buttons: ['Ignorer cette ligne'] }]);
  await page.click('#ambiguity-list >> text=Ignorer cette ligne');
  await answered;
  assert.deepEqual(lastResolution(), { ambiguityId: 999, resolution: { kind: 'skipRow' } });
  assert.equal(await waitForAlerts(page, suite.app.alerts, n + 1), 'Erreur lors de la résolution : Query returned no rows');
  // the refresh after the failed answer finds nothing pending and closes the modal
  await page.waitForFunction(() => !document.getElementById('ambiguity-modal-overlay').classList.contains('active'));
});

// Scrolls the review down until it holds `total` cards, and gives their rows.
async function scrollThroughReview(page, total) {
  for (;;) {
    const shown = await page.$$eval('#ambiguity-list .ambiguity-card', (l) => l.length);
    if (shown >= total) break;
    await page.$eval('#ambiguity-modal-overlay .modal-box', (box) => { box.scrollTop = box.scrollHeight; });
    await page.waitForFunction((n) => document.querySelectorAll('#ambiguity-list .ambiguity-card').length > n, shown);
  }
  return page.$$eval('#ambiguity-list .ambiguity-description', (l) => l.map((p) => p.textContent));
}

const described = (pending) => pending.map((p) => {
  const { row } = JSON.parse(p.rawRowJson);
  return `${row.date} — ${row.patientRaw} — ${row.cotation} (${row.honoraires} €)`;
});

test('a long review: every card by scrolling, in order; an answer takes only its own card, a conflict it raises joins', async () => {
  const { page } = suite.app;
  await page.evaluate(() => praxaloTests.invoke('reset_database'));
  // DUPONT Jean's session of 31 December 2009 is known at 17.20 €; the first held row
  // is the same session under a close name at 18.20 €: filed for DUPONT, it conflicts
  await holdRows(suite.server, 150, 'longue-liste.pdf', sessionRow('2009-12-31', 'DUPOND Jean', '18.20'));
  const listed = nextAnswer(page, 'get_pending_ambiguities');
  await page.evaluate(() => { praxaloTests.refreshPendingAmbiguities(); });
  await listed;
  await page.waitForSelector('#ambiguity-modal-overlay.active');
  assert.equal(await badge(), '150');
  let pending = await page.evaluate(() => praxaloTests.invoke('get_pending_ambiguities'));
  assert.deepEqual(await scrollThroughReview(page, 150), described(pending));

  // every card drawn so far is marked: an answer must leave the others as they are
  await page.$$eval('#ambiguity-list .ambiguity-card', (l) => l.forEach((c) => { c.dataset.vu = '1'; }));
  await page.$eval('#ambiguity-modal-overlay .modal-box', (box) => { box.scrollTop = 0; });
  await answer("Oui, c'est DUPONT Jean (93%)");
  pending = await page.evaluate(() => praxaloTests.invoke('get_pending_ambiguities'));
  assert.equal(pending.length, 150);
  assert.equal(pending.at(-1).ambiguityType, 'conflicting_field_update');
  assert.equal(await badge(), '150');
  assert.deepEqual(await scrollThroughReview(page, 150), described(pending));
  const cardsNow = await page.$$eval('#ambiguity-list .ambiguity-card', (l) => l.map((c) => c.dataset.vu || null));
  assert.deepEqual(cardsNow, [...Array(149).fill('1'), null]);
  assert.deepEqual((await cards()).at(-1).buttons, ["Garder l'ancienne valeur", 'Utiliser la nouvelle valeur']);

  await page.evaluate(() => praxaloTests.invoke('reset_database'));
  await page.evaluate(() => praxaloTests.refreshPendingAmbiguities());
  assert.ok(!(await page.isVisible('#ambiguity-modal-overlay')));
  assert.deepEqual(suite.app.errors, []);
});
