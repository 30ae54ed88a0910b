// Figures as wide as a practice's tenth year gives them, made straight through the
// headless server's command route: 1,050 patients with six unbilled sessions each,
// all of them priority files and dormant ("1050" twice), worth 123456,78 € in all;
// and fourteen expenses, each category several times, beside their two buttons.
'use strict';
const { ipc, sessionRow, statementMeta } = require('./held-rows.js');

const PATIENTS = 1050;
const SESSIONS = 6;
const CA_EN_ATTENTE = '123456,78 €';

// A deterministic generator, so that every run makes the same names.
function generator(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 4294967296;
  };
}

// Names of random letters, surname and given name alike: no two come near enough to
// one another for an import to hold a session back as a possible match.
function patientNames(count) {
  const random = generator(20261217);
  const word = (n) => Array.from({ length: n }, () => String.fromCharCode(65 + Math.floor(random() * 26))).join('');
  const names = new Set();
  while (names.size < count) names.add(word(9) + ' ' + word(1) + word(6).toLowerCase());
  return [...names];
}

// Sessions in 2023, long enough ago for every patient to be dormant; the amounts add
// up to CA_EN_ATTENTE.
function wideRows() {
  const rows = [];
  patientNames(PATIENTS).forEach((name, p) => {
    for (let k = 0; k < SESSIONS; k++) {
      const date = `2023-${String(1 + (p % 12)).padStart(2, '0')}-${String(1 + k).padStart(2, '0')}`;
      rows.push(sessionRow(date, name, '19.59'));
    }
  });
  // 6,299 sessions of 19,59 € and one of 59,37 €.
  rows[rows.length - 1].honoraires = '59.37';
  return rows;
}

const EXPENSE_LABELS = ['Loyer / cabinet', 'Blouses', 'Plein gasoil', 'Abonnement', 'Divers frais',
  'Table de massage', 'Péage', 'Logiciel de facturation', 'Ménage', 'Électricité', 'Ultrasons',
  'Stationnement', 'Mise à jour', 'Assurance'];
const CATEGORIES = ['loyer', 'materiel', 'essence', 'logiciel', 'autre'];

async function layOutWideFigures(server, ownerName) {
  const result = await ipc(server, 'import_pdf_report', { rows: wideRows(), meta: statementMeta('dixieme-annee.pdf') });
  if (result.rowsAmbiguous !== 0) throw new Error(result.rowsAmbiguous + ' sessions held back');
  for (let i = 0; i < EXPENSE_LABELS.length; i++) {
    await ipc(server, 'add_expense', {
      ownerName, label: EXPENSE_LABELS[i], amountCents: i === 0 ? 2340000 : 8500 + i * 101, isFixed: i % 2 === 0,
      incurredOn: `2024-03-${String(1 + i).padStart(2, '0')}`, category: CATEGORIES[i % CATEGORIES.length],
      recurrence: i % 3 === 0 ? 'mensuelle' : null,
    });
  }
}

module.exports = { layOutWideFigures, wideRows, PATIENTS, CA_EN_ATTENTE };
