// The pure helpers of the page's main script behind the payments tab and the
// settings: rejection-line reading, local dates, the reminder count, the
// weekly SMS text and the support mail body. The script is run in a sandbox
// whose document only answers the start-up wiring.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

function loadMainScript() {
  const element = () => ({ addEventListener() {}, classList: { add() {}, remove() {} }, style: {} });
  const sandbox = {
    console,
    document: { getElementById: element, querySelectorAll: () => [], addEventListener() {} },
    MutationObserver: class { observe() {} },
    pdfjsLib: { GlobalWorkerOptions: {} },
    localStorage: { getItem: () => null, setItem() {} },
  };
  vm.createContext(sandbox);
  const source = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'main.js'), 'utf8');
  // Top-level function declarations become properties of the sandbox.
  vm.runInContext(source, sandbox, { filename: 'main.js' });
  return sandbox;
}

const page = loadMainScript();

test('analyserLignesRejets takes the leftmost NAME - ORIGIN - reason of each line', () => {
  const cases = [
    ['DUPONT JEAN - CPAM - Rejet motif 12', [{ patient: 'DUPONT JEAN', origine: 'CPAM', motif: 'Rejet motif 12' }]],
    // the match starts at the blank before the capitals
    ['Mme DUPONT - CPAM - Rejet', [{ patient: 'DUPONT', origine: 'CPAM', motif: 'Rejet' }]],
    ['DUPONT - cpam - x', []],
    // accented capitals are not part of a run
    ['LEFÈVRE - CPAM - Rejet', [{ patient: 'VRE', origine: 'CPAM', motif: 'Rejet' }]],
    ['DUPONT-CPAM-Rejet', []],
    ['DUPONT - CPAM - ', []],
    // no-break spaces and tabs count as white space; surrounding blanks go
    ['  MARTIN\u00a0-\u00a0MSA\t-\t  Dossier incomplet  ', [{ patient: 'MARTIN', origine: 'MSA', motif: 'Dossier incomplet' }]],
    // the runs hold no hyphen: the reason takes every later " - "
    ['A - B - C - reste', [{ patient: 'A', origine: 'B', motif: 'C - reste' }]],
    // every line is read on its own; markup is kept as text for the caller to escape
    ['DUPONT\n- CPAM - x\nMARTIN - CPAM - <b>motif</b>', [{ patient: 'MARTIN', origine: 'CPAM', motif: '<b>motif</b>' }]],
    ['', []],
  ];
  for (const [texte, attendu] of cases) {
    assert.deepEqual(JSON.parse(JSON.stringify(page.analyserLignesRejets(texte))), attendu, JSON.stringify(texte));
  }
});

test('dateLocaleISO writes the local calendar date with padded month and day', () => {
  const cases = [
    [new Date(2024, 0, 5, 23, 59), '2024-01-05'],
    [new Date(2024, 11, 31, 0, 0), '2024-12-31'],
    [new Date(987, 2, 9), '0987-03-09'],
  ];
  for (const [d, attendu] of cases) assert.equal(page.dateLocaleISO(d), attendu);
});

test('lireNombreDossiers reads a decimal integer, defaults to 10, never below 1', () => {
  const cases = [
    ['0', 10], ['', 10], ['abc', 10], ['-5', 1], ['80', 80], ['12abc', 12], ['2.9', 2], ['  7', 7], ['+3', 3],
    ['1', 1], ['-0', 10],
  ];
  for (const [texte, attendu] of cases) assert.equal(page.lireNombreDossiers(texte), attendu, JSON.stringify(texte));
});

test('messageRappelHebdomadaire lists at most the count, numbered, with no trailing line feed', () => {
  const patients = Array.from({ length: 10 }, (_, i) => ({
    canonicalName: i === 0 ? 'DUPONT Jean' : 'PATIENT ' + i, unbilledCount: 4 - (i % 2), unbilledAmountCents: 18000 - i * 5,
  }));
  assert.equal(page.messageRappelHebdomadaire(patients, 3),
    'Rappel hebdomadaire Praxalo — 3 dossier(s) prioritaire(s) à facturer :\n' +
    '1. DUPONT Jean — 4 actes, 180,00 €\n' +
    '2. PATIENT 1 — 3 actes, 179,95 €\n' +
    '3. PATIENT 2 — 4 actes, 179,90 €');
  const sept = page.messageRappelHebdomadaire(patients.slice(0, 7), 20).split('\n');
  assert.equal(sept.length, 8);
  assert.equal(sept[0], 'Rappel hebdomadaire Praxalo — 7 dossier(s) prioritaire(s) à facturer :');
  assert.equal(sept[7], '7. PATIENT 6 — 4 actes, 179,70 €');
});

test('corpsMailSupport: message, blank line, three hyphens, version and practitioner', () => {
  const cases = [
    ['Bonjour', '0.1.1', 'Florence', 'Bonjour\n\n---\nVersion : 0.1.1\nPraticien : Florence'],
    ['', '0.1.1', 'Florence', '---\nVersion : 0.1.1\nPraticien : Florence'],
    ['Aide', '0.1.1', null, 'Aide\n\n---\nVersion : 0.1.1\nPraticien : non connecté'],
  ];
  for (const [message, version, praticien, attendu] of cases) {
    assert.equal(page.corpsMailSupport(message, version, praticien), attendu);
  }
});

test('encoderMessage keeps only letters, digits and - _ . ! ~ * \' ( )', () => {
  assert.equal(page.encoderMessage("a-_.!~*'()z 09\n&?=+#%é—"),
    "a-_.!~*'()z%2009%0A%26%3F%3D%2B%23%25%C3%A9%E2%80%94");
});
