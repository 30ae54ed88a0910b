// Page logic of Praxalo: the backend call, the shared rendering helpers, the PDF
// text extraction and file hash, the practitioner profiles with their PIN lock,
// and the start-up sequence. Plain browser script, loaded after pdfParser.js.
'use strict';

// ---------------------------------------------------------------------------
// Page-wide state (never persisted)
// ---------------------------------------------------------------------------

let currentUserName = null;
let dashboardPatientsById = new Map();
let patientSearchDebounceTimer = null;
let patientDetailActuel = null;
let contactPatientActuel = null;

const CLE_PROFILS = 'praxalo_users';
const CLE_PROFILS_SAUVEGARDE = 'praxalo_users.bak';
const PIN_PBKDF2_ITERATIONS = 600000;
const PIN_SEL_OCTETS = 16;
const PIN_HASH_BITS = 256;
// Overlays that a click on their backdrop does not close.
const MODALES_SANS_FERMETURE_PAR_FOND = ['ambiguity-modal-overlay'];

// ---------------------------------------------------------------------------
// Backend and shared helpers
// ---------------------------------------------------------------------------

// The one road to a backend command. Resolves with the command's result or
// rejects with the backend's plain error text.
function invoke(cmd, args) {
  const core = window.__PRAXALO__.core;
  return args === undefined ? core.invoke(cmd) : core.invoke(cmd, args);
}

function centsVersEuros(cents) {
  const n = Math.trunc(Number(cents));
  const signe = n < 0 ? '-' : '';
  const abs = Math.abs(n);
  const euros = Math.floor(abs / 100);
  const reste = abs % 100;
  return signe + euros + ',' + String(reste).padStart(2, '0') + ' \u20ac';
}

const ENTITES_HTML = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function escapeHtml(str) {
  return String(str).replace(/[&<>"']/g, (c) => ENTITES_HTML[c]);
}

// A patient name as a link: only the numeric id enters an attribute.
function renderPatientNameCell(patientId, name) {
  const id = Number(patientId);
  return '<a href="#" class="patient-link" data-patient-id="' + (Number.isFinite(id) ? id : '') + '">' +
    escapeHtml(name) + '</a>';
}

// One listener per table body opens the card of whichever patient link was
// clicked, so rows rebuilt later need no wiring of their own.
function wireDelegatedPatientLinks(tbodyId) {
  const tbody = document.getElementById(tbodyId);
  if (!tbody) return;
  tbody.addEventListener('click', (event) => {
    const link = event.target instanceof Element ? event.target.closest('.patient-link') : null;
    if (!link || !tbody.contains(link)) return;
    event.preventDefault();
    openPatientDetail(Number(link.getAttribute('data-patient-id')));
  });
}

// ---------------------------------------------------------------------------
// PDF text extraction and file hash
// ---------------------------------------------------------------------------

function lireOctets(fichier) {
  return fichier.arrayBuffer().then((buffer) => new Uint8Array(buffer));
}

// Every page's text items with their origin, pages in document order. Pages are
// requested one after another; any failure fails the whole extraction.
async function extraitePagesItems(fichier) {
  const octets = await lireOctets(fichier);
  const chargement = pdfjsLib.getDocument({ data: octets });
  try {
    const pdf = await chargement.promise;
    const pagesItems = [];
    for (let numero = 1; numero <= pdf.numPages; numero++) {
      const page = await pdf.getPage(numero);
      const contenu = await page.getTextContent();
      pagesItems.push(contenu.items.map((item) => ({
        str: item.str,
        x: item.transform[4],
        y: item.transform[5],
      })));
    }
    return pagesItems;
  } finally {
    // Release the document in the worker, loaded or not: nothing survives from
    // one file to the next.
    chargement.destroy();
  }
}

function enHexadecimal(octets) {
  let hex = '';
  for (const o of octets) hex += o.toString(16).padStart(2, '0');
  return hex;
}

async function calculerHashFichier(fichier) {
  const octets = await lireOctets(fichier);
  const digest = await crypto.subtle.digest('SHA-256', octets);
  return enHexadecimal(new Uint8Array(digest));
}

// ---------------------------------------------------------------------------
// Practitioner profiles (local storage)
// ---------------------------------------------------------------------------

// The stored list, or null when the stored text is not a JSON array.
function lireProfilsStockes() {
  const texte = localStorage.getItem(CLE_PROFILS);
  if (texte === null) return [];
  try {
    const liste = JSON.parse(texte);
    if (Array.isArray(liste)) return liste;
  } catch (e) {
    // fall through
  }
  return null;
}

function getSessions() {
  const liste = lireProfilsStockes();
  if (liste === null) {
    console.error(CLE_PROFILS + ' unreadable, read as an empty list');
    return [];
  }
  return liste;
}

function saveSessions(sessions) {
  // An unreadable stored list is kept aside before it is written over, so that
  // no profile is lost silently.
  if (lireProfilsStockes() === null) {
    localStorage.setItem(CLE_PROFILS_SAUVEGARDE, localStorage.getItem(CLE_PROFILS));
  }
  localStorage.setItem(CLE_PROFILS, JSON.stringify(sessions));
}

function getSessionByName(nom) {
  return getSessions().find((s) => s && s.nom === nom) || null;
}

function updateSession(nom, patch) {
  const sessions = getSessions();
  const index = sessions.findIndex((s) => s && s.nom === nom);
  if (index < 0) return;
  sessions[index] = Object.assign({}, sessions[index], patch);
  saveSessions(sessions);
}

// ---------------------------------------------------------------------------
// PIN hashing: PBKDF2 with HMAC-SHA-256 through WebCrypto
// ---------------------------------------------------------------------------

function depuisHexadecimal(hex) {
  const octets = new Uint8Array(hex.length / 2);
  for (let i = 0; i < octets.length; i++) octets[i] = parseInt(hex.substr(i * 2, 2), 16);
  return octets;
}

async function hacherPin(pin, sel) {
  const cle = await crypto.subtle.importKey('raw', new TextEncoder().encode(pin), 'PBKDF2', false, ['deriveBits']);
  const bits = await crypto.subtle.deriveBits(
    { name: 'PBKDF2', hash: 'SHA-256', salt: sel, iterations: PIN_PBKDF2_ITERATIONS }, cle, PIN_HASH_BITS);
  return enHexadecimal(new Uint8Array(bits));
}

// The record's fields for a new PIN: a fresh salt and the hash, never the PIN.
async function champsPin(pin) {
  const sel = crypto.getRandomValues(new Uint8Array(PIN_SEL_OCTETS));
  return { pinSalt: enHexadecimal(sel), pinHash: await hacherPin(pin, sel) };
}

// Sets a new PIN on the named profile and stores the list; the plain `pin` of
// an old record goes away.
async function definirPin(nom, pin) {
  const champs = await champsPin(pin);
  const sessions = getSessions();
  const index = sessions.findIndex((s) => s && s.nom === nom);
  if (index < 0) return;
  const profil = Object.assign({}, sessions[index], champs);
  delete profil.pin;
  sessions[index] = profil;
  saveSessions(sessions);
}

function egaliteTempsConstant(a, b) {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a.charCodeAt(i) ^ b.charCodeAt(i);
  return diff === 0;
}

async function verifierPin(profil, pin) {
  if (!profil) return false;
  if (typeof profil.pinHash === 'string' && typeof profil.pinSalt === 'string') {
    const hash = await hacherPin(pin, depuisHexadecimal(profil.pinSalt));
    return egaliteTempsConstant(hash, profil.pinHash);
  }
  if (typeof profil.pin === 'string') {
    if (profil.pin !== pin) return false;
    await definirPin(profil.nom, pin);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Login screen, profiles, Véga screen, logout, PIN reset
// ---------------------------------------------------------------------------

function logicielDe(profil) {
  return (profil && profil.logiciel) || 'kine4000';
}

function bootApp() {
  showAuthScreen();
}

function showAuthScreen() {
  document.getElementById('auth-screen').classList.add('active');
  chargerSessions();
}

function basculerMode(showRegister) {
  document.getElementById('login-form').style.display = showRegister ? 'none' : 'block';
  document.getElementById('register-form').style.display = showRegister ? 'block' : 'none';
  document.getElementById('auth-title').textContent = showRegister ? 'Créer un profil' : 'Ouvrir une session Praxalo';
  if (!showRegister) chargerSessions();
}

function chargerSessions() {
  const select = document.getElementById('select-session');
  select.replaceChildren();
  const sessions = getSessions();
  if (sessions.length === 0) {
    select.appendChild(new Option('Aucun profil', ''));
  } else {
    for (const s of sessions) {
      const nom = String(s && s.nom);
      select.appendChild(new Option(nom, nom));
    }
  }
  select.selectedIndex = 0;
}

async function creerSession() {
  const champNom = document.getElementById('reg-name');
  const champPin = document.getElementById('reg-pin');
  const champEmail = document.getElementById('reg-email');
  const champTel = document.getElementById('reg-phone');
  const nom = champNom.value.trim();
  const pin = champPin.value;
  const email = champEmail.value.trim();
  const phone = champTel.value.trim();
  const logiciel = document.getElementById('reg-logiciel').value;

  if (!nom || pin.length !== 4) {
    alert('Veuillez entrer un nom et un code PIN à 4 chiffres.');
    return;
  }
  if (!email || !phone) {
    alert('Merci de renseigner votre email et votre téléphone — ils permettront de récupérer votre PIN en cas d\'oubli.');
    return;
  }
  if (getSessionByName(nom)) {
    alert('Ce praticien existe déjà.');
    return;
  }
  const champs = await champsPin(pin);
  // Read again after the hashing wait, so the list written is the current one.
  const sessions = getSessions();
  if (sessions.some((s) => s && s.nom === nom)) {
    alert('Ce praticien existe déjà.');
    return;
  }
  sessions.push(Object.assign({ nom }, champs, { logiciel, email, phone }));
  saveSessions(sessions);

  champNom.value = '';
  champPin.value = '';
  champEmail.value = '';
  champTel.value = '';
  entrerDansLApp(nom);
}

async function connexion() {
  const nom = document.getElementById('select-session').value;
  const champPin = document.getElementById('login-pin');
  const profil = getSessionByName(nom);
  if (!profil || !(await verifierPin(profil, champPin.value))) {
    alert('Code PIN incorrect.');
    return;
  }
  champPin.value = '';
  if (logicielDe(profil) === 'vega') {
    document.getElementById('auth-screen').classList.remove('active');
    document.getElementById('vega-unsupported-screen').classList.add('active');
    return;
  }
  entrerDansLApp(nom);
}

function entrerDansLApp(nom) {
  const logiciel = logicielDe(getSessionByName(nom));
  currentUserName = nom;
  appliquerModeLogiciel(logiciel);
  document.getElementById('auth-screen').classList.remove('active');
  document.getElementById('app-content').style.display = 'flex';
  document.getElementById('current-user-display').textContent = nom;

  // The screens' loaders, all started at once; none is awaited.
  if (typeof refreshDashboard === 'function') refreshDashboard();
  if (typeof refreshPendingAmbiguities === 'function') refreshPendingAmbiguities();
  if (typeof chargerProfilComptable === 'function') chargerProfilComptable();
  if (typeof chargerReglages === 'function') chargerReglages();
  if (typeof verifierRappelHebdomadaire === 'function') verifierRappelHebdomadaire();
}

function appliquerModeLogiciel(logiciel) {
  const boite = document.getElementById('upload-box-facture');
  if (!boite) return;
  boite.style.display = logiciel === 'kine4000' ? 'none' : '';
}

function deconnexion() {
  currentUserName = null;
  document.getElementById('app-content').style.display = 'none';
  document.getElementById('vega-unsupported-screen').classList.remove('active');
  showAuthScreen();
}

function ouvrirModaleMotDePasseOublie() {
  document.getElementById('forgot-pin-name').value = '';
  document.getElementById('forgot-pin-email').value = '';
  const nouveau = document.getElementById('forgot-pin-new');
  nouveau.value = '';
  nouveau.style.display = 'none';
  document.getElementById('forgot-pin-error').textContent = '';
  document.getElementById('forgot-pin-submit').textContent = 'Vérifier';
  document.getElementById('forgot-pin-overlay').classList.add('active');
}

function fermerModaleMotDePasseOublie() {
  document.getElementById('forgot-pin-overlay').classList.remove('active');
}

async function confirmerReinitialisationPin() {
  const nom = document.getElementById('forgot-pin-name').value.trim();
  const email = document.getElementById('forgot-pin-email').value.trim();
  const nouveau = document.getElementById('forgot-pin-new');
  const erreur = document.getElementById('forgot-pin-error');
  const profil = getSessionByName(nom);
  if (!profil || !profil.email || String(profil.email).toLowerCase() !== email.toLowerCase()) {
    erreur.textContent = 'Nom ou email introuvable pour ce profil.';
    return;
  }
  if (nouveau.style.display === 'none') {
    nouveau.style.display = '';
    erreur.textContent = '';
    document.getElementById('forgot-pin-submit').textContent = 'Valider le nouveau PIN';
    return;
  }
  if (nouveau.value.length !== 4) {
    erreur.textContent = 'Le nouveau PIN doit faire 4 chiffres.';
    return;
  }
  await definirPin(nom, nouveau.value);
  fermerModaleMotDePasseOublie();
  alert('PIN réinitialisé avec succès. Vous pouvez vous reconnecter.');
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

pdfjsLib.GlobalWorkerOptions.workerSrc = 'pdf.worker.min.js';

// A click on the grey backdrop itself (never inside the box) closes its modal.
document.addEventListener('click', (event) => {
  const cible = event.target;
  if (!(cible instanceof Element) || !cible.classList.contains('modal-overlay')) return;
  if (MODALES_SANS_FERMETURE_PAR_FOND.includes(cible.id)) return;
  cible.classList.remove('active');
});

document.addEventListener('DOMContentLoaded', () => {
  bootApp();
  if (typeof afficherHistoriqueEmpreintes === 'function') afficherHistoriqueEmpreintes();
});
