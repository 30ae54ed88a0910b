// The data of a practice at its tenth year, made once through the headless
// server's commands (the same bodies the window runs) into a data directory that
// the speed script copies for every run:
// - 120 monthly statements (January 2017 to December 2026), 2,998 patients,
//   99,649 actes, of which the patient BANC Mille has 1,000; 2,816 patients keep
//   unbilled actes, 182 have every acte billed;
// - 8,282 rows held under names close to known ones, 4,240 of them answered and
//   4,042 left pending;
// - 2,000 expenses of the profile "Banc".
// Run: node tests/bench/ten-years.js [dir]   (prints the directory; made only once)
'use strict';
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { ipc, statementMeta } = require('../e2e/held-rows.js');

const REPO = path.resolve(__dirname, '..', '..');
const HEADLESS = process.env.PRAXALO_HEADLESS || path.join(REPO, 'build', 'shell', 'headless', 'praxalo-headless');
const DEFAULT_DIR = path.join(REPO, 'build', 'bench-data', 'ten-years');

const OWNER = 'Banc';
const HEAVY = 'BANC Mille';
const PATIENTS = 2998;
const BILLED_ONLY = 182;
const ACTES = 99649;
const HEAVY_ACTES = 1000;
const PENDING = 4042;
const ANSWERED = 4240;
const EXPENSES = 2000;
const MONTHS = 120;
const FIRST_YEAR = 2017;
const DAYS = 3652; // 1 January 2017 to 31 December 2026

// A deterministic generator, so every machine makes the same data.
function generator(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const random = generator(20261217);
const pick = (list) => list[Math.floor(random() * list.length)];

const CONSONANTS = 'BCDFGHJKLMNPRSTVZ';
const VOWELS = 'AEIOU';
const FIRST_NAMES = ['Jean', 'Léa', 'Paul', 'Marie', 'Louis', 'Emma', 'Hugo', 'Chloé', 'Jules', 'Inès', 'Noah',
  'Manon', 'Arthur', 'Camille', 'Lucas', 'Sarah', 'Gabriel', 'Zoé', 'Adam', 'Lina', 'Raphaël', 'Jade', 'Nathan',
  'Alice', 'Ethan', 'Rose', 'Tom', 'Anna', 'Théo', 'Julia', 'Mathis', 'Lou', 'Victor', 'Elsa', 'Oscar', 'Mila'];

// The Jaro-Winkler similarity, to keep the made names apart.
function jaroWinkler(a, b) {
  const range = Math.max(0, Math.floor(Math.max(a.length, b.length) / 2) - 1);
  const ma = new Array(a.length).fill(false);
  const mb = new Array(b.length).fill(false);
  let matches = 0;
  for (let i = 0; i < a.length; i++) {
    for (let j = Math.max(0, i - range); j < Math.min(b.length, i + range + 1); j++) {
      if (mb[j] || a[i] !== b[j]) continue;
      ma[i] = mb[j] = true;
      matches++;
      break;
    }
  }
  if (matches === 0) return 0;
  let t = 0;
  for (let i = 0, j = 0; i < a.length; i++) {
    if (!ma[i]) continue;
    while (!mb[j]) j++;
    if (a[i] !== b[j]) t++;
    j++;
  }
  const jaro = (matches / a.length + matches / b.length + (matches - t / 2) / matches) / 3;
  let prefix = 0;
  while (prefix < 4 && a[prefix] === b[prefix]) prefix++;
  return jaro + prefix * 0.1 * (1 - jaro);
}

// Names far enough apart that none resembles another as the import compares them
// (the lower of the surnames' and the given names' likeness): random syllables,
// each kept only when no name made before comes near it.
function patientNames() {
  const names = [HEAVY];
  const parts = [['BANC', 'MILLE']];
  while (names.length < PATIENTS) {
    let surname = '';
    const syllables = 3 + Math.floor(random() * 2);
    for (let i = 0; i < syllables; i++) surname += pick(CONSONANTS) + pick(VOWELS) + (random() < 0.3 ? pick(CONSONANTS) : '');
    const given = pick(FIRST_NAMES);
    const key = [surname, given.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toUpperCase()];
    if (parts.some(([s, g]) => jaroWinkler(g, key[1]) >= 0.75 && jaroWinkler(s, key[0]) >= 0.75)) continue;
    names.push(surname + ' ' + given);
    parts.push(key);
  }
  return names;
}

// A name one letter longer than `name`'s surname, `k` choosing the letter: close
// enough to be held, never a known name.
function closeName(name, k) {
  const space = name.indexOf(' ');
  return name.slice(0, space) + 'YSE'[k] + name.slice(space);
}

const isoDay = (n) => new Date(Date.UTC(FIRST_YEAR, 0, 1 + n)).toISOString().slice(0, 10);
const monthOf = (iso) => (Number(iso.slice(0, 4)) - FIRST_YEAR) * 12 + Number(iso.slice(5, 7)) - 1;

function row(date, patientRaw, cotation, invoiceNumber) {
  return { date, patientRaw, trtNumber: null, cotation, invoiceNumber, honoraires: '17.20', retro: '3.44', ordonnanceOwner: null };
}

function lineOf(child, re, ms) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no line matching ' + re)), ms);
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const m = re.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
  });
}

async function make(dir) {
  const names = patientNames();
  // Actes of each patient on distinct days, spread over the ten years; the newest
  // few of every patient but the last 182 stay unbilled.
  const imported = ACTES - ANSWERED;
  const perPatient = names.map((n, i) => (i === 0 ? HEAVY_ACTES : 0));
  const rest = imported - HEAVY_ACTES;
  for (let i = 1; i < PATIENTS; i++) perPatient[i] = Math.floor(rest / (PATIENTS - 1)) + (i <= rest % (PATIENTS - 1) ? 1 : 0);
  const months = Array.from({ length: MONTHS }, () => []);
  let invoice = 1;
  const firstDay = [];
  names.forEach((name, i) => {
    const count = perPatient[i];
    const step = Math.floor(DAYS / count);
    const start = Math.floor(random() * (DAYS - step * (count - 1)));
    firstDay[i] = start;
    const unbilled = i >= PATIENTS - BILLED_ONLY ? 0 : 1 + Math.floor(random() * Math.min(12, count));
    for (let k = 0; k < count; k++) {
      const date = isoDay(start + k * step);
      const billed = k < count - unbilled;
      months[monthOf(date)].push(row(date, name, 'AMK 8', billed ? 'F' + String(invoice++).padStart(7, '0') : null));
    }
  });
  // Held rows, spread over the months after their patient's first acte: one letter
  // off a known name each time.
  const held = PENDING + ANSWERED;
  // A patient's held rows fall on distinct days: two answers for one acte would conflict.
  const heldDays = new Set();
  for (let h = 0; h < held; h++) {
    const target = 1 + (h % (PATIENTS - 1));
    let day;
    do day = firstDay[target] + Math.floor(random() * (DAYS - firstDay[target]));
    while (heldDays.has(target + ':' + day));
    heldDays.add(target + ':' + day);
    const date = isoDay(day);
    months[monthOf(date)].push(row(date, closeName(names[target], Math.floor(h / (PATIENTS - 1))), 'AMK 9',
      'H' + String(h).padStart(6, '0')));
  }

  fs.mkdirSync(dir, { recursive: true });
  const child = spawn(HEADLESS, ['--data-dir', dir], { stdio: ['ignore', 'pipe', 'inherit'] });
  const [, address, token] = await lineOf(child, /^READY (\S+) (\S+)/, 20000);
  const server = { url: new URL(address).origin, token };
  try {
    let ambiguous = 0;
    for (let m = 0; m < MONTHS; m++) {
      // Known patients come first in a statement, so that its close names find them.
      const rows = months[m].sort((a, b) => (a.cotation === b.cotation ? 0 : a.cotation === 'AMK 8' ? -1 : 1));
      const y = FIRST_YEAR + Math.floor(m / 12);
      const mm = String((m % 12) + 1).padStart(2, '0');
      const result = await ipc(server, 'import_pdf_report', { rows, meta: statementMeta(`releve-${y}-${mm}.pdf`) });
      ambiguous += result.rowsAmbiguous;
    }
    if (ambiguous !== held) throw new Error(ambiguous + ' rows held instead of ' + held);
    // The oldest held rows answered: each close name is that patient.
    const pending = await ipc(server, 'get_pending_ambiguities');
    const answers = pending.length - PENDING;
    if (answers < 0) throw new Error(pending.length + ' rows held, fewer than ' + PENDING);
    for (const amb of pending.slice(0, answers)) {
      const best = amb.candidatePatients[0];
      const resolution = best ? { kind: 'useExistingPatient', patientId: best.patientId } : { kind: 'createNewPatient' };
      await ipc(server, 'resolve_ambiguity', { ambiguityId: amb.id, resolution });
    }
    const categories = ['loyer', 'materiel', 'essence', 'logiciel', 'autre'];
    for (let e = 0; e < EXPENSES; e++) {
      await ipc(server, 'add_expense', {
        ownerName: OWNER, label: 'Charge ' + (e + 1), amountCents: 1000 + ((e * 7919) % 90000), isFixed: e % 3 === 0,
        incurredOn: isoDay(Math.floor((e * DAYS) / EXPENSES)), category: categories[e % 5],
        recurrence: e % 4 === 0 ? 'mensuelle' : null,
      });
    }
    const progress = await ipc(server, 'get_billing_progress');
    const problematic = await ipc(server, 'get_problematic_patients');
    const left = await ipc(server, 'get_pending_ambiguities');
    const heavy = (await ipc(server, 'search_patients', { query: HEAVY })).find((p) => p.canonicalName === HEAVY);
    if (progress.totalActes !== ACTES || problematic.length !== 2816 || left.length !== PENDING) {
      throw new Error('made ' + progress.totalActes + ' actes, ' + problematic.length + ' problematic patients, ' +
        left.length + ' pending rows');
    }
    const summary = { actes: progress.totalActes, problematic: problematic.length, pending: left.length,
      answered: answers, heavyPatientId: heavy.patientId, owner: OWNER };
    fs.writeFileSync(path.join(dir, 'ten-years.json'), JSON.stringify(summary, null, 1));
    return summary;
  } finally {
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await ended;
  }
}

// The data directory, made when it is not there yet; its summary beside the database.
async function tenYears(dir = DEFAULT_DIR) {
  const stamp = path.join(dir, 'ten-years.json');
  if (fs.existsSync(stamp)) return { dir, summary: JSON.parse(fs.readFileSync(stamp, 'utf8')) };
  fs.rmSync(dir, { recursive: true, force: true });
  const summary = await make(dir);
  return { dir, summary };
}

module.exports = { tenYears, OWNER, HEAVY };

if (require.main === module) {
  const t0 = Date.now();
  tenYears(process.argv[2] || DEFAULT_DIR).then(({ dir, summary }) => {
    console.log(dir, JSON.stringify(summary), ((Date.now() - t0) / 1000).toFixed(0) + ' s');
  }, (err) => {
    console.error(err);
    process.exit(1);
  });
}
