// The review can always be finished: a held row whose amount the backend refuses, or
// whose stored row cannot be read, can be skipped from its card, and the modal closes
// once every card is answered, in Chromium against the headless server.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { REPO, useSuite, importBatch, nextAnswer, settle, waitForAlerts, querySql } = require('./harness.js');

const FIXTURES = path.join(REPO, 'tests', 'fixtures');
const suite = useSuite({ serverArgs: ['--now', '2024-03-20T09:00:00+00:00'], enter: true });

// Writes to the served database behind the page, as damage on disk would.
function damage(sql) {
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', path.join(suite.server.dataDir, 'praxalo.sqlite'), sql]);
}

const cards = () => suite.app.page.$$eval('#ambiguity-list .ambiguity-card', (list) => list.map((c) => ({
  row: c.querySelector('strong').textContent,
  buttons: [...c.querySelectorAll('button')].map((b) => b.textContent),
})));

// Clicks an answer of the card at `index` and waits for its two refreshes.
async function answer(index, label) {
  const { page } = suite.app;
  // The pointer comes from elsewhere, as a reader's does: a card that has just moved
  // under a pointer held still takes no click at once.
  await page.mouse.move(1, 1);
  const refreshed = nextAnswer(page, 'get_problematic_patients');
  await page.click(`#ambiguity-list .ambiguity-card >> nth=${index} >> button:text-is("${label}")`);
  await refreshed;
  await settle(page);
}

const lastResolution = () => suite.app.calls.filter((c) => c.cmd === 'resolve_ambiguity').at(-1).args;

test('a refused amount and damaged stored rows can be skipped; the review then closes', async () => {
  const { page, alerts } = suite.app;
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-vus.pdf'));
  await importBatch(page, '#file-seances', path.join(FIXTURES, 'statement-doute.pdf'));
  await page.waitForSelector('#ambiguity-modal-overlay.active');
  const pending = await page.evaluate(() => praxaloTests.invoke('get_pending_ambiguities'));
  assert.deepEqual(pending.map((p) => p.ambiguityType),
    ['fuzzy_patient_match', 'fuzzy_patient_match', 'conflicting_field_update', 'conflicting_field_update']);
  const [amount, fuzzy, conflict] = pending.map((p) => p.id);
  const actes = () => querySql(suite.server, 'SELECT COUNT(*) AS n FROM actes')[0].n;
  const actesBefore = actes();

  // The first fuzzy row's fee can no longer be read as an amount; the second fuzzy row
  // and the first conflict are stored damaged.
  damage(`UPDATE pending_ambiguities SET raw_row_json = json_set(raw_row_json, '$.row.honoraires', 'abc') ` +
    `WHERE id = ${amount}; UPDATE pending_ambiguities SET raw_row_json = '{"row": tronqué' ` +
    `WHERE id IN (${fuzzy}, ${conflict});`);
  await page.evaluate(() => praxaloTests.refreshPendingAmbiguities());
  await settle(page);

  const shown = await cards();
  assert.equal(shown.length, 4);
  assert.equal(shown[0].row, '2024-03-19 — DUPOND Jean — AMK 8 (abc €)');
  assert.ok(!shown[0].buttons.includes('Ignorer cette ligne'), 'nothing refused yet');
  assert.equal(shown[1].row, ' —  —  ( €)');
  assert.deepEqual(shown[1].buttons.slice(-2), ['Non, nouveau patient', 'Ignorer cette ligne']);
  assert.deepEqual(shown[2].buttons, ["Garder l'ancienne valeur", 'Utiliser la nouvelle valeur', 'Ignorer cette ligne']);
  assert.deepEqual(shown[3].buttons, ["Garder l'ancienne valeur", 'Utiliser la nouvelle valeur']);

  // The refused answer: the backend's text, the row stays, and its card now offers the skip.
  const n = alerts.length;
  await answer(0, "Oui, c'est DUPONT Jean (93%)");
  assert.equal(await waitForAlerts(page, alerts, n + 1), "Erreur lors de la résolution : montant invalide: 'abc'");
  const refused = (await cards())[0];
  assert.equal(refused.row, '2024-03-19 — DUPOND Jean — AMK 8 (abc €)');
  assert.equal(refused.buttons.at(-1), 'Ignorer cette ligne');

  await answer(0, 'Ignorer cette ligne');
  assert.deepEqual(lastResolution(), { ambiguityId: amount, resolution: { kind: 'skipRow' } });
  await answer(0, 'Ignorer cette ligne');
  assert.deepEqual(lastResolution(), { ambiguityId: fuzzy, resolution: { kind: 'skipRow' } });
  await answer(0, 'Ignorer cette ligne');
  assert.deepEqual(lastResolution(), { ambiguityId: conflict, resolution: { kind: 'skipRow' } });
  assert.equal(alerts.length, n + 1, 'every skip succeeded');
  assert.equal((await cards()).length, 1);

  await answer(0, "Garder l'ancienne valeur");
  await page.waitForFunction(() => !document.getElementById('ambiguity-modal-overlay').classList.contains('active'));
  assert.equal(await page.innerHTML('#ambiguity-list'), '');
  assert.deepEqual(querySql(suite.server, 'SELECT DISTINCT status FROM pending_ambiguities'), [{ status: 'resolved' }]);
  // The skipped rows filed nothing.
  assert.equal(actes(), actesBefore);
  assert.deepEqual(querySql(suite.server, "SELECT COUNT(*) AS n FROM patient_aliases WHERE alias_normalized = 'DUPOND JEAN'"),
    [{ n: 0 }]);
  assert.deepEqual(suite.app.errors, []);
});
