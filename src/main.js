// Page logic of Praxalo, everything but the report parser (pdfParser.js, loaded
// before this file). Read top-down: the page-wide state that the sections share;
// the backend call and the helpers every screen uses; the overlays and the
// keyboard; PDF text extraction and file hash; profiles in local storage, PIN
// hashing, login and logout; then one section per screen in sidebar order
// (import card, dashboard, search, patient card, ambiguity review, undo and
// reset, payments tab, accounting and CSV export, settings tab); and last the
// one object through which the test suites reach the page.
//
// Each section keeps its own variables and wires its own listeners where it is
// written (the scripts come after all markup, so every element exists). What a
// section needs from another goes through the state below or through that
// section's functions, never through its variables.
'use strict';

// ---------------------------------------------------------------------------
// Page-wide state (never persisted): what more than one section consults
// ---------------------------------------------------------------------------

// Name of the open profile (sent as ownerName) or null. Set by login and logout; read by every section.
let currentUserName = null;
// Counts logins and logouts. Set by login and logout; read through sessionOuverte() by whatever outlives a session.
let numeroSession = 0;
// Patient id to its last ProblematicPatient row. Set by the dashboard; read by the patient card and contact dialog.
let dashboardPatientsById = new Map();
// Batches of report files still importing. Set by the import card; read by undo and reset, which refuse meanwhile.
let lotsEnCours = 0;
// Undos and resets sent and not answered yet. Set by undo and reset; read by the review, which waits for them.
let effacementsEnCours = 0;
// A native file dialog waits for its answer. Set by avecDialogueNatif (export, receipts); read by the file pickers.
let dialogueNatifOuvert = false;
// Held rows found while the review had to wait. Set by the review; read by it once an overlay closes or an undo ends.
let revueDifferee = false;
// Open overlays in document order, topmost last, with what had the focus. Set by suivreOverlays; read via overlayDuDessus.
let overlaysOuverts = [];

// ---------------------------------------------------------------------------
// Backend and shared helpers
// ---------------------------------------------------------------------------

// Listeners of the test seam (praxaloTests.surCommande), told of every command sent.
const ecouteursCommandes = new Set();

// The one road to a backend command. Resolves with the command's result or
// rejects with the backend's plain error text.
function invoke(cmd, args) {
  const core = window.__PRAXALO__.core;
  const reponse = args === undefined ? core.invoke(cmd) : core.invoke(cmd, args);
  for (const ecouteur of ecouteursCommandes) ecouteur(cmd, args, reponse);
  return reponse;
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

// The same for a stored field that may be missing: an absent one shows as nothing.
function escapeHtmlOuVide(valeur) {
  return escapeHtml(valeur === undefined || valeur === null ? '' : valeur);
}

// A patient name as a link: only the numeric id enters an attribute.
function renderPatientNameCell(patientId, name) {
  const id = Number(patientId);
  return '<a href="#" class="patient-link" data-patient-id="' + (Number.isFinite(id) ? id : '') + '">' +
    escapeHtml(name) + '</a>';
}

// The element matching the selector that a delegated click landed in, or null.
function cibleDuClic(event, selecteur) {
  return event.target instanceof Element ? event.target.closest(selecteur) : null;
}

// One listener per table body opens the card of whichever patient link was
// clicked, so rows rebuilt later need no wiring of their own.
function wireDelegatedPatientLinks(tbodyId) {
  const tbody = document.getElementById(tbodyId);
  if (!tbody) return;
  tbody.addEventListener('click', (event) => {
    const link = cibleDuClic(event, '.patient-link');
    if (!link || !tbody.contains(link)) return;
    event.preventDefault();
    openPatientDetail(Number(link.getAttribute('data-patient-id')));
  });
}

// The session of the open profile, or null when none is open.
function sessionOuverte() {
  return currentUserName === null ? null : numeroSession;
}

// True while the session that started some work is still the open one.
function sessionToujoursOuverte(session) {
  return session !== null && session === sessionOuverte();
}

// The read of a refresh: its result, or null after the console line when the
// command fails, so that the caller leaves the view as it was. With no profile
// open nothing is asked, and an answer that comes after its session ended is
// null too: the screen it was for belongs to nobody any more.
async function lireOuJournaliser(cmd, args, ligneJournal = cmd + ' failed') {
  const session = sessionOuverte();
  if (session === null) return null;
  try {
    const valeur = await invoke(cmd, args);
    return sessionToujoursOuverte(session) ? { valeur } : null;
  } catch (err) {
    console.error(ligneJournal, err);
    return null;
  }
}

// A step of an action that the user started: its result as { valeur }, or null
// after the console line and the message box made of the action's fixed prefix
// and the error's text ("Erreur lors de la suppression : " and the backend's
// words). Every such message box of the page comes from here. An action that
// ends after its profile's session shows nothing and gives null.
async function tenterAction(operation, prefixeErreur, ligneJournal) {
  const session = sessionOuverte();
  try {
    const valeur = await operation();
    return sessionToujoursOuverte(session) ? { valeur } : null;
  } catch (err) {
    console.error(ligneJournal, err);
    if (sessionToujoursOuverte(session)) alert(prefixeErreur + err);
    return null;
  }
}

// The same for one backend command.
function executerAction(cmd, args, prefixeErreur) {
  return tenterAction(() => invoke(cmd, args), prefixeErreur, cmd + ' failed');
}

// The native file dialogs are not modal: keys typed into one still reach the
// page and may press the button behind it again. While one waits for its
// answer no other opens: the step that would open it is not run and gives null.
async function avecDialogueNatif(etape) {
  if (dialogueNatifOuvert) return null;
  dialogueNatifOuvert = true;
  try {
    return await etape();
  } finally {
    dialogueNatifOuvert = false;
  }
}

// A file input opens a native chooser of its own: while another native dialog
// waits for its answer, its click (from its label, the mouse or a key) is
// cancelled, so no second chooser opens.
function garderSelecteurFichiers(inputId) {
  document.getElementById(inputId).addEventListener('click', (event) => {
    if (dialogueNatifOuvert) event.preventDefault();
  });
}

// One row whose single cell spans the table, for empty and waiting states.
function lignePlaceholder(colonnes, texte, modificateur = '') {
  return '<tr><td colspan="' + colonnes + '" class="cell-placeholder' + (modificateur ? ' ' + modificateur : '') +
    '">' + texte + '</td></tr>';
}

const vide = (valeur) => valeur === null || valeur === undefined || valeur === '';

// ---------------------------------------------------------------------------
// Overlays and the keyboard
// ---------------------------------------------------------------------------

// An open overlay holds the pointer and the keyboard alike: its backdrop covers
// the whole window, so no click reaches what lies behind; focus cannot go there
// (a focus that lands behind is brought back into the topmost overlay); Tab
// cycles inside the topmost overlay; focus moves into an overlay when it opens
// and comes back where it was when it closes; what lies behind is hidden from
// assistive technologies. The sections open an overlay by adding its `active`
// class and close it by removing it; one observer of the overlays' own class
// attribute (never of what they hold) keeps `overlaysOuverts` and does the rest,
// only when an overlay opens or closes.
//
// The page behind is never made `inert`: with ten years of rows, WebKitGTK
// restyles the whole screen each time that attribute changes (about 200 ms),
// once as an overlay opens and once as it closes.

const SELECTEUR_FOCALISABLES = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), ' +
  'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
// Every overlay of the page, in document order.
const TOUS_LES_OVERLAYS = Array.from(document.querySelectorAll('.modal-overlay'));
// What a click on an overlay's backdrop, or Escape, does, as its section
// declares it (declarerFermetureParLeFond); an overlay that declares nothing
// simply closes.
const fermeturesParLeFond = new Map();
// Called after every change of the open overlays (apresChangementOverlays).
const suivisOverlays = [];
const observateurOverlays = new MutationObserver(suivreOverlays);
for (const overlay of TOUS_LES_OVERLAYS) {
  observateurOverlays.observe(overlay, { attributes: true, attributeFilter: ['class'] });
}

// `fermer` is called for a backdrop click or Escape on the overlay; null keeps it open.
function declarerFermetureParLeFond(overlayId, fermer) {
  fermeturesParLeFond.set(overlayId, fermer);
}

function apresChangementOverlays(suivi) {
  suivisOverlays.push(suivi);
}

// Takes the class changes that the observer has not seen yet, at once: right after
// a section opened or closed an overlay, the rest of the page is inert or usable
// again as it should be.
function suivreOverlaysMaintenant() {
  if (observateurOverlays.takeRecords().length > 0) suivreOverlays();
}

// The overlay drawn on top, or null.
function overlayDuDessus() {
  suivreOverlaysMaintenant();
  return overlaysOuverts.length ? overlaysOuverts[overlaysOuverts.length - 1].overlay : null;
}

// Whether an overlay other than `overlay` is open.
function autreOverlayOuvert(overlay) {
  overlayDuDessus();
  return overlaysOuverts.some((o) => o.overlay !== overlay);
}

// Whether an element is drawn. An element that is not drawn hides everything below
// it too (the page has no display: contents), so the walks below skip its subtree
// whole: a key or a focus then costs a few box queries, not one for each of the
// thousands of links and buttons of a screen at ten years.
const dessine = (e) => e.getClientRects().length > 0;

// The first (sens 1) or last (sens -1) visible control in `e` or below it that
// `accepte` takes, or null. A control is a leaf: links and buttons hold no other.
function controleExtremeDe(e, sens, accepte) {
  if (e.matches(SELECTEUR_FOCALISABLES)) return accepte(e) && dessine(e) ? e : null;
  if (e.firstElementChild === null || !dessine(e)) return null;
  return controleAuBout(e, sens, accepte);
}

// The first visible control that `accepte` takes in `debut` or its siblings after
// it (sens 1), or in `debut` or its siblings before it (sens -1), or null.
function controleParmiFreres(debut, sens, accepte) {
  for (let c = debut; c; c = sens > 0 ? c.nextElementSibling : c.previousElementSibling) {
    const t = controleExtremeDe(c, sens, accepte);
    if (t) return t;
  }
  return null;
}

// The first (sens 1) or last (sens -1) visible control inside `racine` that
// `accepte` takes, or null.
const controleAuBout = (racine, sens, accepte = () => true) =>
  controleParmiFreres(sens > 0 ? racine.firstElementChild : racine.lastElementChild, sens, accepte);

// The visible control that comes after (sens 1) or before (sens -1) the drawn
// element `depuis` inside `racine`, in document order; null when there is none.
function controleVoisin(racine, depuis, sens) {
  if (sens > 0 && !depuis.matches(SELECTEUR_FOCALISABLES)) {
    const dedans = controleAuBout(depuis, 1);
    if (dedans) return dedans;
  }
  for (let n = depuis; n !== racine && n.parentElement; n = n.parentElement) {
    const t = controleParmiFreres(sens > 0 ? n.nextElementSibling : n.previousElementSibling, sens, () => true);
    if (t) return t;
  }
  return null;
}

// Whether `e` is a visible control inside `racine`.
const controleVisibleDe = (racine, e) => e !== null && e !== racine && racine.contains(e) &&
  e.matches(SELECTEUR_FOCALISABLES) && dessine(e);

// The first visible control of `element` that `accepte` takes, or null.
const premierFocalisable = (element, accepte) => controleAuBout(element, 1, accepte);

// Into an overlay that opens: its first field when it has one, otherwise its
// box itself, so that a stray Enter answers nothing.
function focaliserDans(overlay) {
  const champ = premierFocalisable(overlay, (e) => e.matches('input, select, textarea'));
  (champ || overlay.querySelector('.modal-box')).focus();
}

// An overlay that rebuilt what held the focus calls this: the focus goes back
// into the overlay on top instead of staying on the page behind.
function garderFocusDansOverlay() {
  const dessus = overlayDuDessus();
  if (dessus && !dessus.contains(document.activeElement)) focaliserDans(dessus);
}

// A screen that appears takes the keyboard on its first control: the control that
// had it may just have been hidden with the screen it belonged to, and a hidden
// element keeps the keys (WebKitGTK's Tab then finds nothing after it).
function focaliserPremierControle(ecran) {
  const premier = premierFocalisable(ecran);
  if (premier) premier.focus();
}

// Brings `overlaysOuverts` in line with the overlays' classes; when it changed,
// hides everything but the top one from assistive technologies (only the
// elements whose state changes are touched) and moves the focus.
function suivreOverlays() {
  observateurOverlays.takeRecords();
  const ouvertes = TOUS_LES_OVERLAYS.filter((o) => o.classList.contains('active'));
  const avant = overlaysOuverts;
  if (ouvertes.length === avant.length && ouvertes.every((o, i) => avant[i].overlay === o)) return;
  const fermees = avant.filter((o) => !ouvertes.includes(o.overlay));
  overlaysOuverts = ouvertes.map((overlay) =>
    avant.find((o) => o.overlay === overlay) || { overlay, focusAvant: document.activeElement });
  const retour = fermees.length ? fermees[0].focusAvant : null;
  const dessus = ouvertes.length ? ouvertes[ouvertes.length - 1] : null;
  for (const element of document.body.children) {
    if (element.tagName === 'SCRIPT') continue;
    const cache = dessus !== null && element !== dessus;
    if (element.hasAttribute('aria-hidden') === cache) continue;
    if (cache) element.setAttribute('aria-hidden', 'true');
    else element.removeAttribute('aria-hidden');
  }
  const actif = document.activeElement;
  if (dessus) {
    if (retour && dessus.contains(retour)) retour.focus();
    else if (!dessus.contains(actif)) focaliserDans(dessus);
  } else if (retour && retour.isConnected &&
             (actif === null || actif === document.body || fermees.some((o) => o.overlay.contains(actif)))) {
    retour.focus();
  }
  for (const suivi of suivisOverlays) suivi();
}

// Tab and Shift+Tab. With Shift held WebKitGTK names the key "Unidentified"; its
// code is still Tab.
function estTabulation(event) {
  return event.key === 'Tab' || event.code === 'Tab';
}

// On a screen (no overlay open) Tab and Shift+Tab go round its visible controls:
// from the last one Tab comes back to the first, and Shift+Tab from the first to
// the last, where the browser would stop on the document itself, a stop that
// shows nothing. A focused element hidden with its screen starts again from
// either end. Everything in between is the browser's own Tab.
function tabulationEcran(event) {
  const actif = document.activeElement;
  if (actif === null || actif === document.body) return;
  const pas = event.shiftKey ? -1 : 1;
  if (controleVisibleDe(document.body, actif) && controleVoisin(document.body, actif, pas) !== null) return;
  const suivant = controleAuBout(document.body, pas);
  if (!suivant) return;
  event.preventDefault();
  suivant.focus();
}

function fermerParLeFond(overlay) {
  if (!fermeturesParLeFond.has(overlay.id)) {
    overlay.classList.remove('active');
    return;
  }
  const fermer = fermeturesParLeFond.get(overlay.id);
  if (fermer) fermer();
}

// A click on the grey backdrop itself (never inside the box) closes its modal.
document.addEventListener('click', (event) => {
  const cible = event.target;
  if (cible instanceof Element && cible.classList.contains('modal-overlay')) fermerParLeFond(cible);
});

// The wheel over an open overlay moves nothing behind it: WebKitGTK hands a turn
// that nothing under the pointer can take to the page's scrolling area behind the
// backdrop. A box of the overlay that has more than it shows in the wheel's
// direction still scrolls itself. Each overlay listens for itself: a hidden one
// takes no event, so the page's own scrolling never waits for a script, and
// opening or closing one changes no style and no listener of the page behind.
function defilePar(element, event) {
  const style = getComputedStyle(element);
  const peut = (debordement, delta, position, vue, total) =>
    delta !== 0 && (debordement === 'auto' || debordement === 'scroll') &&
    (delta < 0 ? position > 0 : position + vue < total - 1);
  return peut(style.overflowY, event.deltaY, element.scrollTop, element.clientHeight, element.scrollHeight) ||
    peut(style.overflowX, event.deltaX, element.scrollLeft, element.clientWidth, element.scrollWidth);
}

function roueSurOverlay(event) {
  if (event.ctrlKey) return;
  const overlay = event.currentTarget;
  for (let e = event.target instanceof Element ? event.target : null; e && e !== overlay; e = e.parentElement) {
    if (defilePar(e, event)) return;
  }
  event.preventDefault();
}

for (const overlay of TOUS_LES_OVERLAYS) overlay.addEventListener('wheel', roueSurOverlay, { passive: false });

// A focus that lands outside the topmost overlay (a script's, or the browser's
// own) goes back into it.
document.addEventListener('focusin', (event) => {
  const dessus = overlayDuDessus();
  if (dessus && event.target instanceof Node && !dessus.contains(event.target)) focaliserDans(dessus);
});

// Escape acts as the backdrop; Tab and Shift+Tab go round the overlay's controls,
// or, with no overlay open, round the screen's.
document.addEventListener('keydown', (event) => {
  const dessus = overlayDuDessus();
  if (!dessus) {
    if (estTabulation(event)) tabulationEcran(event);
    return;
  }
  if (event.key === 'Escape') {
    event.preventDefault();
    fermerParLeFond(dessus);
    return;
  }
  if (!estTabulation(event)) return;
  event.preventDefault();
  const actif = document.activeElement;
  const pas = event.shiftKey ? -1 : 1;
  const voisin = controleVisibleDe(dessus, actif) ? controleVoisin(dessus, actif, pas) : null;
  const suivant = voisin || controleAuBout(dessus, pas);
  if (suivant) suivant.focus();
});

// ---------------------------------------------------------------------------
// PDF text extraction and file hash
// ---------------------------------------------------------------------------

pdfjsLib.GlobalWorkerOptions.workerSrc = 'pdf.worker.min.js';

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
// Lists in local storage; practitioner profiles
// ---------------------------------------------------------------------------

const CLE_PROFILS = 'praxalo_users';
const CLE_PROFILS_SAUVEGARDE = 'praxalo_users.bak';

// A list kept in local storage as JSON text: empty when the key is missing,
// null when the stored text is not a JSON array.
function lireListeStockee(cle) {
  const texte = localStorage.getItem(cle);
  if (texte === null) return [];
  try {
    const liste = JSON.parse(texte);
    if (Array.isArray(liste)) return liste;
  } catch (e) {
    // fall through
  }
  return null;
}

function lireListeOuVide(cle) {
  const liste = lireListeStockee(cle);
  if (liste === null) {
    console.error(cle + ' unreadable, read as an empty list');
    return [];
  }
  return liste;
}

// An unreadable stored list is kept aside before it is written over, so that
// nothing is lost silently: under its backup key, or, when an earlier one is
// kept there already, under the first free numbered key after it (".bak.2"...).
function ecrireListeStockee(cle, cleSauvegarde, liste) {
  if (lireListeStockee(cle) === null) {
    let cible = cleSauvegarde;
    for (let n = 2; localStorage.getItem(cible) !== null; n++) cible = cleSauvegarde + '.' + n;
    localStorage.setItem(cible, localStorage.getItem(cle));
  }
  localStorage.setItem(cle, JSON.stringify(liste));
}

function getSessions() {
  return lireListeOuVide(CLE_PROFILS);
}

function saveSessions(sessions) {
  ecrireListeStockee(CLE_PROFILS, CLE_PROFILS_SAUVEGARDE, sessions);
}

// A stored entry that can be a profile: an object with a non-empty name.
function estProfil(entree) {
  return entree !== null && typeof entree === 'object' && typeof entree.nom === 'string' && entree.nom !== '';
}

function getSessionByName(nom) {
  return getSessions().find((s) => s && s.nom === nom) || null;
}

// The stored record of the open profile, or null.
function profilOuvert() {
  return currentUserName === null ? null : getSessionByName(currentUserName);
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

const PIN_PBKDF2_ITERATIONS = 600000;
const PIN_SEL_OCTETS = 16;
const PIN_HASH_BITS = 256;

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
  focaliserPremierControle(document.getElementById('auth-screen'));
}

function basculerMode(showRegister) {
  document.getElementById('login-form').style.display = showRegister ? 'none' : 'block';
  document.getElementById('register-form').style.display = showRegister ? 'block' : 'none';
  document.getElementById('auth-title').textContent = showRegister ? 'Créer un profil' : 'Ouvrir une session Praxalo';
  if (!showRegister) chargerSessions();
  focaliserPremierControle(document.getElementById('auth-screen'));
}

function chargerSessions() {
  const select = document.getElementById('select-session');
  select.replaceChildren();
  const profils = getSessions().filter(estProfil);
  if (profils.length === 0) {
    select.appendChild(new Option('Aucun profil', ''));
  } else {
    for (const p of profils) select.appendChild(new Option(p.nom, p.nom));
  }
  select.selectedIndex = 0;
}

// A second press while the first one is still hashing its PIN is the same
// request, not a second profile.
let creationSessionEnCours = false;

async function creerSession() {
  if (creationSessionEnCours) return;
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
  let champs;
  creationSessionEnCours = true;
  try {
    champs = await champsPin(pin);
  } finally {
    creationSessionEnCours = false;
  }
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
    focaliserPremierControle(document.getElementById('vega-unsupported-screen'));
    return;
  }
  entrerDansLApp(nom);
}

function entrerDansLApp(nom) {
  const logiciel = logicielDe(getSessionByName(nom));
  numeroSession++;
  currentUserName = nom;
  appliquerModeLogiciel(logiciel);
  document.getElementById('auth-screen').classList.remove('active');
  document.getElementById('app-content').style.display = 'flex';
  document.getElementById('current-user-display').textContent = nom;
  focaliserPremierControle(document.getElementById('app-content'));

  // The screens' loaders, all started at once; none is awaited.
  refreshDashboard();
  refreshPendingAmbiguities();
  chargerProfilComptable();
  chargerReglages();
  verifierRappelHebdomadaire();
}

function appliquerModeLogiciel(logiciel) {
  const boite = document.getElementById('upload-box-facture');
  if (!boite) return;
  boite.style.display = logiciel === 'kine4000' ? 'none' : '';
}

function deconnexion() {
  numeroSession++;
  currentUserName = null;
  retirerImportsEnCours();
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
    // The new PIN is what comes next: the keys go there, not to the button.
    nouveau.focus();
    return;
  }
  if (nouveau.value.length !== 4) {
    erreur.textContent = 'Le nouveau PIN doit faire 4 chiffres.';
    return;
  }
  await definirPin(nom, nouveau.value);
  fermerModaleMotDePasseOublie();
  suivreOverlaysMaintenant();
  // The login form is ready for the new PIN: its profile chosen, the keys in its
  // PIN field (the focus would otherwise go back to the list or the link behind).
  chargerSessions();
  document.getElementById('select-session').value = nom;
  document.getElementById('login-pin').focus();
  alert('PIN réinitialisé avec succès. Vous pouvez vous reconnecter.');
}

document.getElementById('login-pin').addEventListener('keydown', (event) => {
  if (event.key === 'Enter' && !event.isComposing) connexion();
});
document.addEventListener('DOMContentLoaded', bootApp);

// ---------------------------------------------------------------------------
// Report import: one result line per picked file
// ---------------------------------------------------------------------------

const CLES_LIGNE_RAPPORT = ['date', 'patientRaw', 'trtNumber', 'cotation', 'invoiceNumber', 'honoraires', 'retro',
  'ordonnanceOwner'];
const COMPTEURS_IMPORT = [
  ['rowsInserted', ' nouvelles séances'],
  ['rowsUpdated', ' désormais facturées'],
  ['rowsUnchanged', ' déjà connues'],
  ['rowsAmbiguous', ' à confirmer'],
];

// A parsed value that is absent travels as null, never as a missing key.
function ouNull(valeur) {
  return valeur === undefined ? null : valeur;
}

function messageImport(resultat) {
  if (resultat.alreadyImported) return 'déjà importé précédemment, aucun changement.';
  const morceaux = [];
  for (const [cle, texte] of COMPTEURS_IMPORT) {
    const n = resultat[cle];
    if (n) morceaux.push(String(n) + texte);
  }
  let message = (morceaux.length ? morceaux.join(', ') : 'importé') + '.';
  const notice = resultat.unexpectedNewRowsNotice;
  if (typeof notice === 'string' && notice !== '') message += ' Attention : ' + notice;
  return message;
}

// Extracts, parses and sends one file; every failure becomes an error line.
async function importerUnFichier(fichier) {
  try {
    const [pagesItems, fileHash] = await Promise.all([extraitePagesItems(fichier), calculerHashFichier(fichier)]);
    const rapport = parseRetrocessionReport(pagesItems);
    if (rapport.rows.length === 0) {
      return { fichier, ok: false, message: 'aucune ligne reconnue, format inattendu ?' };
    }
    const rows = rapport.rows.map((ligne) => {
      const row = {};
      for (const cle of CLES_LIGNE_RAPPORT) row[cle] = ouNull(ligne[cle]);
      return row;
    });
    const meta = {
      fileName: fichier.name,
      fileHash,
      reportVariant: rapport.variant || 'inconnue',
      practitioner: ouNull(rapport.practitioner),
      dateRangeStart: ouNull(rapport.dateRangeStart),
      dateRangeEnd: ouNull(rapport.dateRangeEnd),
    };
    const resultat = await invoke('import_pdf_report', { rows, meta });
    return { fichier, ok: true, message: messageImport(resultat) };
  } catch (err) {
    console.error('import_pdf_report failed', err);
    return { fichier, ok: false, message: "erreur pendant l'import (" + String(err) + ').' };
  }
}

// What each result list shows now, so that an undo or a reset can take the
// lines of the files it removed away.
const resultatsAffiches = new Map();

function renderImportResults(labelEl, results) {
  if (!labelEl) return;
  resultatsAffiches.set(labelEl, results);
  labelEl.innerHTML = results.map((r) =>
    '<div class="import-result' + (r.ok ? '' : ' import-result--error') + '">' +
    escapeHtml(r.fichier.name) + ' : ' + escapeHtml(r.message) + '</div>').join('');
}

// The files of one batch go one after another, so the list grows in order. A
// logout does not stop a batch: every picked file is still imported, in order,
// but from then on none of its lines shows. When it ends, the session open at
// that moment, the one that started it or any other, gets its dashboard and its
// review refreshed, so that the rows it held are reviewed at once.
async function importerPlusieursFichiers(fichiers, labelElementId) {
  const session = sessionOuverte();
  const visible = () => sessionToujoursOuverte(session);
  const labelEl = document.getElementById(labelElementId);
  const resultats = [];
  lotsEnCours++;
  try {
    for (const fichier of fichiers) {
      if (visible()) {
        const ligneEnCours = { fichier, ok: true, message: 'import en cours...', enCours: true };
        renderImportResults(labelEl, resultats.concat([ligneEnCours]));
      }
      resultats.push(await importerUnFichier(fichier));
      if (visible()) renderImportResults(labelEl, resultats);
    }
  } finally {
    lotsEnCours--;
  }
  const ouverte = sessionOuverte();
  if (ouverte === null) return;
  await refreshDashboard();
  if (!sessionToujoursOuverte(ouverte)) return;
  await refreshPendingAmbiguities();
}

// At a logout the lists of the batches still in progress are emptied at once:
// the rest of such a batch is imported unseen.
function retirerImportsEnCours() {
  for (const [labelEl, resultats] of resultatsAffiches) {
    if (resultats.some((r) => r.enCours)) renderImportResults(labelEl, []);
  }
}

// Takes away the result lines of the files that an undo (one file name) or a
// reset (null: every file) removed.
function retirerResultatsImport(nomFichier) {
  for (const [labelEl, resultats] of resultatsAffiches) {
    renderImportResults(labelEl, nomFichier === null ? [] : resultats.filter((r) => r.fichier.name !== nomFichier));
  }
}

// Once its files have been read the input is emptied, so that picking the same
// path again (a statement the practice software rewrote) is a change again.
function brancherImport(inputId, labelElementId) {
  const input = document.getElementById(inputId);
  input.addEventListener('change', async () => {
    const fichiers = Array.from(input.files || []);
    if (fichiers.length === 0) return;
    try {
      await importerPlusieursFichiers(fichiers, labelElementId);
    } finally {
      input.value = '';
    }
  });
}

brancherImport('file-seances', 'nom-fichier-seances');
brancherImport('file-factures', 'nom-fichier-factures');
garderSelecteurFichiers('file-seances');
garderSelecteurFichiers('file-factures');

// ---------------------------------------------------------------------------
// Dashboard: billing progress, stat cards, problematic patients
// ---------------------------------------------------------------------------


const PRIORITES = {
  prioritaire: { label: 'Prioritaire', badge: 'badge-rouge', dot: 'priority-dot--danger' },
  dormant: { label: 'Dormant', badge: 'badge-dormant', dot: 'priority-dot--muted' },
  intermediaire: { label: 'Intermédiaire', badge: 'badge-orange', dot: 'priority-dot--warning' },
};

function presentationPriorite(priorite) {
  if (Object.prototype.hasOwnProperty.call(PRIORITES, priorite)) return PRIORITES[priorite];
  return { label: escapeHtml(priorite), badge: 'badge-gris', dot: 'priority-dot--muted' };
}


async function refreshBillingProgress() {
  const lu = await lireOuJournaliser('get_billing_progress');
  if (!lu) return;
  const progress = lu.valeur;
  const p = Math.round(progress.percentBilled) + '%';
  document.getElementById('billing-progress-fill').style.width = p;
  document.getElementById('billing-progress-percent').textContent = p;
  document.getElementById('billing-progress-detail').textContent = progress.totalActes === 0
    ? 'Aucune séance importée pour le moment.'
    : `${progress.billedActes} / ${progress.totalActes} séances facturées — il en reste ${progress.unbilledActes} à facturer.`;
}

async function refreshDashboard() {
  refreshBillingProgress();
  const lu = await lireOuJournaliser('get_problematic_patients');
  if (!lu) return;
  const patients = lu.valeur;
  const tbody = document.getElementById('result-rows');
  let totalCents = 0;
  let prioritaires = 0;
  let dormants = 0;
  dashboardPatientsById = new Map();
  const lignes = [];
  for (const p of patients) {
    totalCents += Number(p.unbilledAmountCents);
    if (p.priority === 'prioritaire') prioritaires++;
    if (p.isDormant === true) dormants++;
    dashboardPatientsById.set(Number(p.patientId), p);
    const prio = presentationPriorite(p.priority);
    lignes.push('<tr>' +
      '<td>' + renderPatientNameCell(p.patientId, p.canonicalName) + '</td>' +
      '<td class="cell-centre"><span class="badge ' + prio.badge + '">' + escapeHtml(p.unbilledCount) + ' actes</span></td>' +
      '<td class="cell-centre">' + centsVersEuros(p.unbilledAmountCents) + '</td>' +
      '<td><strong><span class="priority-dot ' + prio.dot + '"></span>' + prio.label + '</strong></td>' +
      '<td><button type="button" class="btn-action" data-contact-patient-id="' + Number(p.patientId) + '">Contact</button></td>' +
      '</tr>');
  }
  tbody.innerHTML = lignes.length ? lignes.join('') : lignePlaceholder(5, 'Aucune séance non facturée en attente.');
  document.getElementById('stat-prioritaires').textContent = String(prioritaires);
  document.getElementById('stat-dormants').textContent = String(dormants);
  document.getElementById('stat-ca-perdu').textContent = centsVersEuros(totalCents);
}

// The dashboard's Contact buttons, served by one listener on the table body.
function clicBoutonContact(event) {
  const bouton = cibleDuClic(event, '[data-contact-patient-id]');
  if (!bouton) return;
  ouvrirChoixContact(Number(bouton.getAttribute('data-contact-patient-id')));
}

wireDelegatedPatientLinks('result-rows');
document.getElementById('result-rows').addEventListener('click', clicBoutonContact);
// The refresh also reads the held rows again: rows held behind the page (a batch that
// ended while nobody was logged in, another program) open their review here too.
document.getElementById('btn-croiser').addEventListener('click', async () => {
  await refreshDashboard();
  await refreshPendingAmbiguities();
});

// ---------------------------------------------------------------------------
// Patient search
// ---------------------------------------------------------------------------

const DELAI_RECHERCHE_MS = 200;
// The pending search timer, or null.
let patientSearchDebounceTimer = null;

async function searchPatients(query) {
  const table = document.getElementById('patient-search-table');
  const tbody = document.getElementById('search-result-rows');
  if (query.trim().length < 2) {
    table.style.display = 'none';
    tbody.innerHTML = '';
    return;
  }
  const champ = document.getElementById('patient-search-input');
  const lu = await lireOuJournaliser('search_patients', { query });
  // An answer for a query that is no longer the field's is dropped.
  if (!lu || champ.value !== query) return;
  const resultats = lu.valeur;
  table.style.display = '';
  if (resultats.length === 0) {
    tbody.innerHTML = lignePlaceholder(3, 'Aucun patient trouvé.');
    return;
  }
  tbody.innerHTML = resultats.map((r) => '<tr>' +
    '<td>' + renderPatientNameCell(r.patientId, r.canonicalName) + '</td>' +
    '<td class="cell-centre">' + escapeHtml(r.unbilledCount) + '</td>' +
    '<td>' + (r.mostRecentActeDate ? escapeHtml(r.mostRecentActeDate) : '—') + '</td>' +
    '</tr>').join('');
}

// The search again with the field as it stands, after data was removed.
function rafraichirRecherche() {
  return searchPatients(document.getElementById('patient-search-input').value);
}

function programmerRecherche(event) {
  clearTimeout(patientSearchDebounceTimer);
  const texte = event.target.value;
  patientSearchDebounceTimer = setTimeout(() => {
    patientSearchDebounceTimer = null;
    searchPatients(texte);
  }, DELAI_RECHERCHE_MS);
}

wireDelegatedPatientLinks('search-result-rows');
document.getElementById('patient-search-input').addEventListener('input', programmerRecherche);

// ---------------------------------------------------------------------------
// Patient card, contact details and prepared messages
// ---------------------------------------------------------------------------

const RAPPEL_CARTE_VITALE_TOUTES_LES = 5;
// The PatientHistory shown in the card, or null.
let patientDetailActuel = null;
// The dashboard row that the contact dialog is for, or null.
let contactPatientActuel = null;


async function openPatientDetail(patientId) {
  const lu = await executerAction('get_patient_history', { patientId }, 'Erreur lors du chargement de la fiche patient : ');
  if (!lu) return;
  const history = lu.valeur;
  patientDetailActuel = history;
  document.getElementById('patient-detail-name').textContent = history.canonicalName;
  document.getElementById('patient-detail-email').value = history.email || '';
  document.getElementById('patient-detail-phone').value = history.phone || '';

  const actes = history.actes || [];
  document.getElementById('patient-detail-rows').innerHTML = actes.length === 0
    ? lignePlaceholder(5, 'Aucun acte enregistré.')
    : actes.map((a) => '<tr>' +
      '<td>' + escapeHtml(a.acteDate) + '</td>' +
      '<td>' + escapeHtml(a.cotation) + '</td>' +
      '<td>' + (vide(a.invoiceNumber)
        ? '<span class="badge badge-orange">Pas facturé</span>'
        : '<span class="badge badge-vert">Facturé (' + escapeHtml(a.invoiceNumber) + ')</span>') + '</td>' +
      '<td>' + centsVersEuros(a.honorairesCents) + '</td>' +
      '<td>' + centsVersEuros(a.retroCents) + '</td>' +
      '</tr>').join('');

  const nbActes = actes.length;
  const rappel = document.getElementById('patient-carte-vitale-reminder');
  if (nbActes > 0 && nbActes % RAPPEL_CARTE_VITALE_TOUTES_LES === 0) {
    document.getElementById('patient-carte-vitale-message').textContent =
      `${nbActes} séances effectuées — pensez à demander la carte vitale à ${history.canonicalName}.`;
    rappel.style.display = '';
  } else {
    rappel.style.display = 'none';
  }
  document.getElementById('patient-detail-overlay').classList.add('active');
}

function closePatientDetail() {
  document.getElementById('patient-detail-overlay').classList.remove('active');
  patientDetailActuel = null;
}

async function enregistrerCoordonneesPatient() {
  const fiche = patientDetailActuel;
  if (!fiche) return;
  const email = document.getElementById('patient-detail-email').value.trim();
  const phone = document.getElementById('patient-detail-phone').value.trim();
  const fait = await executerAction('update_patient_contact', { patientId: fiche.patientId, email, phone },
    "Erreur lors de l'enregistrement des coordonnées : ");
  if (!fait) return;
  fiche.email = email || null;
  fiche.phone = phone || null;
  const ligne = dashboardPatientsById.get(Number(fiche.patientId));
  if (ligne) {
    ligne.email = fiche.email;
    ligne.phone = fiche.phone;
  }
  alert('Coordonnées enregistrées.');
}

// The message of an sms: or mailto: URL, percent-encoded byte by byte; only
// letters, digits and - _ . ! ~ * ' ( ) stay as they are.
function encoderMessage(texte) {
  return encodeURIComponent(texte);
}

// Phone and e-mail go in as stored, so that a leading plus sign stays one.
function urlMessage(canal, contact, sujet, message) {
  if (canal === 'sms') return 'sms:' + contact.phone + '&body=' + encoderMessage(message);
  return 'mailto:' + contact.email + '?subject=' + encoderMessage(sujet) + '&body=' + encoderMessage(message);
}

async function ouvrirMessage(url) {
  await executerAction('open_external_url', { url }, 'Erreur : ');
}

async function envoyerRappelCarteVitale(canal) {
  const fiche = patientDetailActuel;
  if (!fiche) return;
  const nom = fiche.canonicalName;
  const message = `Bonjour ${nom}, pensez à apporter votre carte vitale à jour lors de votre prochaine séance. Merci !`;
  if (canal === 'sms' && vide(fiche.phone)) {
    alert('Aucun numéro de téléphone enregistré pour ce patient.');
    return;
  }
  if (canal !== 'sms' && vide(fiche.email)) {
    alert('Aucun email enregistré pour ce patient.');
    return;
  }
  await ouvrirMessage(urlMessage(canal, fiche, 'Carte vitale', message));
}

function ouvrirChoixContact(patientId) {
  const p = dashboardPatientsById.get(patientId);
  if (!p) return;
  if (vide(p.email) && vide(p.phone)) {
    alert(`Aucune coordonnée enregistrée pour ${p.canonicalName}. Renseignez-les depuis sa fiche patient.`);
    return;
  }
  contactPatientActuel = p;
  document.getElementById('contact-choice-name').textContent = p.canonicalName;
  document.getElementById('contact-choice-sms').style.display = vide(p.phone) ? 'none' : '';
  document.getElementById('contact-choice-email').style.display = vide(p.email) ? 'none' : '';
  document.getElementById('contact-choice-overlay').classList.add('active');
}

function fermerChoixContact() {
  document.getElementById('contact-choice-overlay').classList.remove('active');
  contactPatientActuel = null;
}

async function envoyerContact(canal) {
  const p = contactPatientActuel;
  if (!p) return;
  const message = `Bonjour ${p.canonicalName}, nous arrivons à ${p.unbilledCount} séances non facturées. ` +
    'Pouvez-vous apporter votre carte vitale au prochain RDV ? Merci.';
  fermerChoixContact();
  await ouvrirMessage(urlMessage(canal, p, 'Facturation', message));
}

// The card and the contact dialog also forget whom they were showing when their
// backdrop closes them.
declarerFermetureParLeFond('patient-detail-overlay', closePatientDetail);
declarerFermetureParLeFond('contact-choice-overlay', fermerChoixContact);

// ---------------------------------------------------------------------------
// Ambiguity review: a blocking modal until every held row is answered
// ---------------------------------------------------------------------------

const CANDIDATS_PROPOSES = 3;

// Held rows for which the backend has refused an answer (an amount it cannot read, a
// damaged stored row): their card also offers to skip them, so that the review can
// always be finished.
const ambiguitesRefusees = new Set();

// The review's model: the pending list as last read, in the backend's order, and
// the cards drawn for its first entries. Cards are drawn a slice at a time as the
// list is scrolled down, so that a review of thousands opens at once; a read of
// the list updates the drawn cards by id instead of drawing them all again.
const CARTES_PAR_TRANCHE = 40;
// How close to the bottom of the drawn cards (in pixels) the next slice is drawn.
const MARGE_TRANCHE_PX = 600;
let revueListe = [];
// Ambiguity id to its drawn card: { element, html }, in list order.
let cartesRevue = new Map();
// Each read of the list gets a number as it is sent; the reads still waiting for
// their reply are kept. An id whose answer the backend accepted is kept with the
// number of the last read sent before that: a read up to that number was answered
// before the answer went in and may still hold the id, however late it arrives,
// so it never shows that card. Once no such read is waiting the id is forgotten.
let numeroDerniereLecture = 0;
const lecturesEnAttente = new Set();
const ambiguitesRepondues = new Map();

async function refreshPendingAmbiguities() {
  const numero = ++numeroDerniereLecture;
  lecturesEnAttente.add(numero);
  let lu;
  try {
    lu = await lireOuJournaliser('get_pending_ambiguities');
  } finally {
    lecturesEnAttente.delete(numero);
  }
  const pending = lu ? sansReponsesAcceptees(lu.valeur, numero) : null;
  oublierReponsesAcceptees();
  if (!pending) return;
  afficherBadgeAmbiguites(pending.length);
  renderAmbiguityModal(pending);
}

function sansReponsesAcceptees(pending, numeroLecture) {
  if (ambiguitesRepondues.size === 0) return pending;
  return pending.filter((amb) => !(ambiguitesRepondues.get(amb.id) >= numeroLecture));
}

function oublierReponsesAcceptees() {
  const plusAncienne = Math.min(...lecturesEnAttente);
  for (const [id, numero] of ambiguitesRepondues) if (numero < plusAncienne) ambiguitesRepondues.delete(id);
}

function afficherBadgeAmbiguites(nombre) {
  const badge = document.getElementById('badge-ambiguites');
  if (nombre > 0) {
    badge.textContent = String(nombre);
    badge.style.display = 'inline-block';
  } else {
    badge.style.display = 'none';
  }
}

// Another dialog is open above where the review would be, or an undo or a reset
// may still take its rows away.
function revueDoitAttendre() {
  return effacementsEnCours > 0 || autreOverlayOuvert(document.getElementById('ambiguity-modal-overlay'));
}

function reprendreRevueDifferee() {
  // Asked first: the question may itself see an overlay close and come back here.
  if (revueDoitAttendre() || !revueDifferee) return;
  revueDifferee = false;
  refreshPendingAmbiguities();
}

function renderAmbiguityModal(pending) {
  const overlay = document.getElementById('ambiguity-modal-overlay');
  const liste = document.getElementById('ambiguity-list');
  revueDifferee = false;
  if (pending.length === 0) {
    overlay.classList.remove('active');
    revueListe = [];
    cartesRevue = new Map();
    liste.replaceChildren();
    return;
  }
  if (!overlay.classList.contains('active') && revueDoitAttendre()) {
    revueDifferee = true;
    return;
  }
  revueListe = pending;
  dessinerCartes(Math.max(cartesRevue.size, CARTES_PAR_TRANCHE));
  overlay.classList.add('active');
  garderFocusDansOverlay();
  completerRevue();
}

// One card's element from its markup.
function elementCarte(html) {
  const modele = document.createElement('template');
  modele.innerHTML = html;
  return modele.content.firstElementChild;
}

// Brings the drawn cards in line with the first `nombre` entries of the list:
// cards no longer pending (or whose content changed) go, the others stay as they
// are, and missing ones are drawn in their place.
function dessinerCartes(nombre) {
  const liste = document.getElementById('ambiguity-list');
  const cible = Math.min(nombre, revueListe.length);
  const avant = cartesRevue;
  const apres = new Map();
  const voulues = new Map();
  for (let i = 0; i < cible; i++) voulues.set(revueListe[i].id, renderAmbiguityCard(revueListe[i]));
  for (const [id, carte] of avant) {
    if (voulues.get(id) !== carte.html) carte.element.remove();
  }
  let curseur = liste.firstElementChild;
  let ajout = null;
  const placerAjout = () => {
    if (ajout) liste.insertBefore(ajout, curseur);
    ajout = null;
  };
  for (const [id, html] of voulues) {
    const carte = avant.get(id);
    if (carte && carte.html === html && carte.element === curseur) {
      placerAjout();
      apres.set(id, carte);
      curseur = curseur.nextElementSibling;
      continue;
    }
    if (carte && carte.html === html) carte.element.remove();
    const nouvelle = carte && carte.html === html ? carte : { element: elementCarte(html), html };
    ajout = ajout || document.createDocumentFragment();
    ajout.appendChild(nouvelle.element);
    apres.set(id, nouvelle);
  }
  placerAjout();
  // Whatever is left after the wanted cards belongs to no entry any more.
  while (curseur) {
    const suivant = curseur.nextElementSibling;
    curseur.remove();
    curseur = suivant;
  }
  // From the first place whose card changed on, every card has moved (or is new).
  const ordreAvant = Array.from(avant.values(), (c) => c.element);
  const ordreApres = Array.from(apres.values(), (c) => c.element);
  let premierChange = 0;
  while (premierChange < ordreApres.length && ordreApres[premierChange] === ordreAvant[premierChange]) premierChange++;
  if (premierChange < ordreApres.length) noterCartesDeplacees(ordreApres.slice(premierChange));
  cartesRevue = apres;
}

// Draws the next slices while the bottom of the drawn cards is in sight.
function completerRevue() {
  const overlay = document.getElementById('ambiguity-modal-overlay');
  if (!overlay.classList.contains('active')) return;
  const boite = overlay.querySelector('.modal-box');
  while (cartesRevue.size < revueListe.length &&
         boite.scrollTop + boite.clientHeight >= boite.scrollHeight - MARGE_TRANCHE_PX) {
    ajouterTranche();
  }
}

// The next slice of cards, after the drawn ones: the drawn cards are always the
// first entries of the list, so the slice goes at the end.
function ajouterTranche() {
  const fragment = document.createDocumentFragment();
  const fin = Math.min(cartesRevue.size + CARTES_PAR_TRANCHE, revueListe.length);
  for (let i = cartesRevue.size; i < fin; i++) {
    const html = renderAmbiguityCard(revueListe[i]);
    const carte = { element: elementCarte(html), html };
    cartesRevue.set(revueListe[i].id, carte);
    fragment.appendChild(carte.element);
  }
  document.getElementById('ambiguity-list').appendChild(fragment);
}

// An accepted answer takes its card away at once, before the list is read again.
function retirerCarteRepondue(ambiguityId) {
  ambiguitesRepondues.set(ambiguityId, numeroDerniereLecture);
  const reste = revueListe.filter((amb) => amb.id !== ambiguityId);
  if (reste.length === revueListe.length) return;
  afficherBadgeAmbiguites(reste.length);
  if (reste.length === 0) {
    renderAmbiguityModal([]);
    return;
  }
  const dessinees = cartesRevue.size;
  revueListe = reste;
  dessinerCartes(dessinees);
  garderFocusDansOverlay();
  completerRevue();
}

// The stored row of a held ambiguity, or null when it cannot be read; an unreadable
// payload still gives a card with its buttons, so the review can always be answered.
function ligneAmbiguite(rawRowJson) {
  try {
    const payload = JSON.parse(rawRowJson);
    if (payload && typeof payload.row === 'object' && payload.row !== null) return payload.row;
  } catch (e) {
    // fall through
  }
  return null;
}

// An answer button: only the ambiguity id, the answer's kind and a candidate's
// numeric id enter its attributes; the delegated listener builds the answer.
function boutonReponse(ambiguityId, kind, label, patientId) {
  return '<button type="button" class="btn-action" data-ambiguity-id="' + Number(ambiguityId) +
    '" data-kind="' + kind + '"' + (patientId === undefined ? '' : ' data-patient-id="' + Number(patientId) + '"') +
    '>' + label + '</button>';
}

function renderAmbiguityCard(amb) {
  const lue = ligneAmbiguite(amb.rawRowJson);
  const row = lue || {};
  const champ = escapeHtmlOuVide;
  const description = `${champ(row.date)} — ${champ(row.patientRaw)} — ${champ(row.cotation)} (${champ(row.honoraires)} €)`;
  // A row that cannot be read, or whose answer the backend refused, can also be skipped.
  const ignorer = boutonReponse(amb.id, 'skipRow', 'Ignorer cette ligne');
  const aussiIgnorer = lue === null || ambiguitesRefusees.has(amb.id) ? ' ' + ignorer : '';
  let boutons;
  if (amb.ambiguityType === 'fuzzy_patient_match') {
    const candidats = (amb.candidatePatients || []).slice(0, CANDIDATS_PROPOSES);
    boutons = candidats.map((c) => boutonReponse(amb.id, 'useExistingPatient',
      `Oui, c'est ${escapeHtml(c.canonicalName)} (${Math.round(c.score * 100)}%)`, c.patientId)).join(' ') +
      ' ' + boutonReponse(amb.id, 'createNewPatient', 'Non, nouveau patient') + aussiIgnorer;
  } else if (amb.ambiguityType === 'conflicting_field_update') {
    boutons = boutonReponse(amb.id, 'keepOldValue', "Garder l'ancienne valeur") + ' ' +
      boutonReponse(amb.id, 'useNewValue', 'Utiliser la nouvelle valeur') + aussiIgnorer;
  } else {
    boutons = ignorer;
  }
  return '<div class="ambiguity-card">' +
    '<p class="ambiguity-description"><strong>' + description + '</strong></p>' +
    '<p class="ambiguity-message">' + escapeHtml(amb.detailMessage) + '</p>' +
    '<div class="ambiguity-actions">' + boutons + '</div>' +
    '</div>';
}

// The buttons stay active while an answer is on its way: a second click sends a
// second answer, which the backend takes as nothing left to do.
async function resolveAmbiguityChoice(ambiguityId, resolution) {
  const session = sessionOuverte();
  const fait = await executerAction('resolve_ambiguity', { ambiguityId, resolution }, 'Erreur lors de la résolution : ');
  if (!sessionToujoursOuverte(session)) return;
  // A refused answer leaves the row held: its card then offers the skip, so the review can end.
  if (fait) retirerCarteRepondue(ambiguityId);
  else ambiguitesRefusees.add(ambiguityId);
  await refreshPendingAmbiguities();
  await refreshDashboard();
}

// A card that has just moved under the pointer (a card above it went, or it was
// drawn there) takes no click of the pointer until the pointer has moved or this
// delay has passed: the second click of a double click, or an impatient one, would
// otherwise answer a row that the user never read. Keys and the cards that stayed
// where they were answer at once.
const DELAI_CLIC_APRES_DEPLACEMENT_MS = 500;
// Where the pointer last was (page coordinates), or null before it has moved.
let positionPointeur = null;
// The cards that the last redraw moved, when, and where the pointer was then.
let cartesDeplacees = { elements: new Set(), depuis: 0, position: null };

const memePosition = (a, b) => a !== null && b !== null && a.x === b.x && a.y === b.y;

function noterCartesDeplacees(elements) {
  cartesDeplacees = { elements: new Set(elements), depuis: performance.now(), position: positionPointeur };
}

function suivrePointeur(event) {
  positionPointeur = { x: event.clientX, y: event.clientY };
  // A move of its own, not the engine telling again where the pointer stands.
  if (cartesDeplacees.elements.size > 0 && !memePosition(positionPointeur, cartesDeplacees.position)) {
    cartesDeplacees.elements.clear();
  }
}

function clicSurCarteDeplacee(event, bouton) {
  if (event.detail === 0) return false;
  const carte = bouton.closest('.ambiguity-card');
  return cartesDeplacees.elements.has(carte) &&
    performance.now() - cartesDeplacees.depuis < DELAI_CLIC_APRES_DEPLACEMENT_MS;
}

// The answer buttons of every card, served by one listener on the list.
function clicReponseAmbiguite(event) {
  const bouton = cibleDuClic(event, 'button[data-kind]');
  if (!bouton || clicSurCarteDeplacee(event, bouton)) return;
  const resolution = { kind: bouton.getAttribute('data-kind') };
  if (bouton.hasAttribute('data-patient-id')) resolution.patientId = Number(bouton.getAttribute('data-patient-id'));
  resolveAmbiguityChoice(Number(bouton.getAttribute('data-ambiguity-id')), resolution);
}

document.getElementById('ambiguity-list').addEventListener('click', clicReponseAmbiguite);
document.addEventListener('mousemove', suivrePointeur, { passive: true });
document.addEventListener('mousedown', suivrePointeur, { passive: true });
// The review draws more cards as it is scrolled (a focus moved down by Tab scrolls
// too), and one that waited for another dialog is read again when that closes.
document.querySelector('#ambiguity-modal-overlay .modal-box').addEventListener('scroll', completerRevue,
  { passive: true });
apresChangementOverlays(reprendreRevueDifferee);
// Neither its backdrop nor Escape closes the review: only answers do.
declarerFermetureParLeFond('ambiguity-modal-overlay', null);

// ---------------------------------------------------------------------------
// Undo of the newest import and reset of the imported data
// ---------------------------------------------------------------------------

const MOT_CONFIRMATION_RESET = 'SUPPRIMER';

// The import that the open undo dialog names, by its id: the one the user confirms.
let importNommeParLaModale = null;

// While a batch imports, the newest import is still changing: the dialog would name
// one file and the backend undo another. The press is refused, with its reason.
function refuserPendantUnLot(raison) {
  if (lotsEnCours === 0) return false;
  alert("Un import est en cours : attendez qu'il soit terminé pour " + raison + '.');
  return true;
}

const RAISON_ANNULATION = 'annuler le dernier import';
const RAISON_RESET = 'réinitialiser la base';

// The history, newest first, or null once a failure or an empty history has been
// reported.
async function lireDernierImport() {
  const lu = await executerAction('get_import_history', undefined, 'Erreur : ');
  if (!lu) return null;
  const historique = lu.valeur;
  if (!Array.isArray(historique) || historique.length === 0) {
    alert('Aucun import à annuler.');
    return null;
  }
  return historique[0];
}

function afficherModaleAnnulerImport(dernier) {
  importNommeParLaModale = dernier.id;
  document.getElementById('undo-confirm-message').textContent =
    `Annuler l'import « ${dernier.fileName} » ? Toutes les lignes qu'il a ajoutées seront supprimées, ` +
    "et celles qu'il a modifiées reviendront à leur état précédent.";
  document.getElementById('undo-confirm-overlay').classList.add('active');
}

async function ouvrirModaleAnnulerImport() {
  if (refuserPendantUnLot(RAISON_ANNULATION)) return;
  const dernier = await lireDernierImport();
  // A batch picked while the history was read changes it again.
  if (!dernier || refuserPendantUnLot(RAISON_ANNULATION)) return;
  afficherModaleAnnulerImport(dernier);
}

function fermerModaleAnnulerImport() {
  document.getElementById('undo-confirm-overlay').classList.remove('active');
}

function messageAnnulation(resume) {
  return `Import « ${resume.fileName} » annulé.\n` +
    `${resume.rowsDeleted} acte(s) supprimé(s), ${resume.rowsReverted} acte(s) restauré(s), ` +
    `${resume.patientsRemoved} patient(s) retiré(s).`;
}

// An undo or a reset: counted while it runs, and a review that waited for it
// is read again once it is over.
async function effacer(etape) {
  effacementsEnCours++;
  try {
    return await etape();
  } finally {
    effacementsEnCours--;
    reprendreRevueDifferee();
  }
}

// The backend undoes whatever import is newest when it runs. The history is read
// again just before: when the import the user confirmed is no longer the newest
// (another program imported meanwhile), the dialog asks again with the new name.
async function confirmerAnnulerImport() {
  const nomme = importNommeParLaModale;
  await effacer(async () => {
    fermerModaleAnnulerImport();
    if (refuserPendantUnLot(RAISON_ANNULATION)) return;
    const dernier = await lireDernierImport();
    if (!dernier || refuserPendantUnLot(RAISON_ANNULATION)) return;
    if (dernier.id !== nomme) {
      afficherModaleAnnulerImport(dernier);
      return;
    }
    const fait = await executerAction('undo_last_import', undefined, "Erreur lors de l'annulation : ");
    if (!fait) return;
    alert(messageAnnulation(fait.valeur));
    retirerResultatsImport(fait.valeur.fileName);
    await refreshDashboard();
    await rafraichirRecherche();
  });
}

function toggleZoneDangereuse() {
  const zone = document.getElementById('zone-dangereuse-actions');
  zone.style.display = zone.style.display === 'none' ? '' : 'none';
}

function ouvrirModaleReset() {
  if (refuserPendantUnLot(RAISON_RESET)) return;
  document.getElementById('reset-confirm-input').value = '';
  document.getElementById('reset-confirm-error').textContent = '';
  document.getElementById('reset-confirm-overlay').classList.add('active');
}

function fermerModaleReset() {
  document.getElementById('reset-confirm-overlay').classList.remove('active');
}

// Return in the confirmation field confirms, as the button does. The key goes no
// further: once the dialog has closed, the focus is back on the button that opens it.
document.getElementById('reset-confirm-input').addEventListener('keydown', (event) => {
  if (event.key !== 'Enter' || event.isComposing) return;
  event.preventDefault();
  confirmerReset();
});

async function confirmerReset() {
  // The word exactly as typed: no trimming, no case folding.
  if (document.getElementById('reset-confirm-input').value !== MOT_CONFIRMATION_RESET) {
    document.getElementById('reset-confirm-error').textContent = 'Le mot tapé ne correspond pas à SUPPRIMER.';
    return;
  }
  await effacer(async () => {
    fermerModaleReset();
    if (refuserPendantUnLot(RAISON_RESET)) return;
    if (!(await executerAction('reset_database', undefined, 'Erreur lors de la réinitialisation : '))) return;
    alert('La base de données a été réinitialisée.');
    retirerResultatsImport(null);
    await refreshDashboard();
    await rafraichirRecherche();
  });
}

// ---------------------------------------------------------------------------
// Payments tab: rejection lines read from a picked file
// ---------------------------------------------------------------------------

// Each text item of the file is one line; a line that reads
// "NAME - ORIGIN - reason" (capitals and blanks in the first two parts) is a
// rejection entry. Nothing is sent or stored.
const MOTIF_LIGNE_REJET = /([A-Z\s]+)\s-\s([A-Z\s]+)\s-\s(.+)/;

function analyserLignesRejets(texte) {
  const entrees = [];
  for (const ligne of String(texte).split('\n')) {
    const m = MOTIF_LIGNE_REJET.exec(ligne);
    if (m) entrees.push({ patient: m[1].trim(), origine: m[2].trim(), motif: m[3].trim() });
  }
  return entrees;
}

function ligneRejet(entree) {
  return '<tr>' +
    '<td>' + escapeHtml(entree.patient) + '</td>' +
    '<td>-</td>' +
    '<td><strong>' + escapeHtml(entree.motif) + '</strong><br><small class="rejet-origine">Origine: ' +
    escapeHtml(entree.origine) + '</small></td>' +
    '<td><button type="button" class="btn-action">Résoudre</button></td>' +
    '</tr>';
}

async function lancerAnalyseRejets() {
  const fichier = document.getElementById('file-rejets').files[0];
  if (!fichier) {
    alert('Veuillez importer un fichier.');
    return;
  }
  // An unreadable file leaves the table as it was; the user is told so.
  const lu = await tenterAction(() => extraitePagesItems(fichier), 'Erreur lors de la lecture du fichier : ',
    'extraitePagesItems failed (rejets)');
  if (!lu) return;
  const texte = lu.valeur.map((items) => items.map((item) => item.str).join('\n')).join('\n');
  document.getElementById('result-rejets').innerHTML = analyserLignesRejets(texte).map(ligneRejet).join('');
}

garderSelecteurFichiers('file-rejets');
document.getElementById('btn-analyse-rejets').addEventListener('click', () => lancerAnalyseRejets());

// ---------------------------------------------------------------------------
// Export Comptable tab: revenue against expenses, the expense list with its
// receipts, the CSV export of the dashboard table and the export fingerprints
// ---------------------------------------------------------------------------


const BASES_CA = ['vu', 'facture', 'paye'];
const BASE_CA_PAR_DEFAUT = 'paye';
const LIBELLES_CATEGORIE = {
  loyer: 'Loyer / Local',
  materiel: 'Matériel médical',
  essence: 'Essence / Transport',
  logiciel: 'Logiciel',
  autre: 'Autre',
};
const CLE_EMPREINTES = 'praxalo_empreintes';
const CLE_EMPREINTES_SAUVEGARDE = 'praxalo_empreintes.bak';
const EN_TETE_CSV = ['Patient', 'Actes', 'Montant', 'Priorite'];
const COLONNES_CSV = EN_TETE_CSV.length;


function chargerProfilComptable() {
  const profil = profilOuvert();
  if (!profil) return;
  // A stored basis that is not one of the three words would leave the select
  // without any choice; the profile then reads as the default.
  document.getElementById('profil-basis').value = BASES_CA.includes(profil.caBasis) ? profil.caBasis : BASE_CA_PAR_DEFAUT;
  refreshCA();
  refreshExpenses();
}

function enregistrerProfilComptable() {
  if (currentUserName === null) return;
  updateSession(currentUserName, { caBasis: document.getElementById('profil-basis').value });
  refreshCA();
}

async function refreshCA() {
  if (currentUserName === null) return;
  const basis = document.getElementById('profil-basis').value;
  document.getElementById('profil-paye-note').style.display = basis === 'paye' ? '' : 'none';
  const lu = await lireOuJournaliser('compute_ca',
    { ownerName: currentUserName, basis, periodStart: null, periodEnd: null });
  if (!lu) return;
  const ca = lu.valeur;
  document.getElementById('ca-revenue').textContent = centsVersEuros(ca.revenueCents);
  document.getElementById('ca-fixed-charges').textContent = centsVersEuros(ca.fixedChargesCents);
  document.getElementById('ca-variable-charges').textContent = centsVersEuros(ca.variableChargesCents);
  document.getElementById('ca-net').textContent = centsVersEuros(ca.netCents);
}

// A button of the expense table: only the numeric id enters its attributes.
function boutonCharge(action, expenseId, classes, libelle) {
  return '<button type="button" class="' + classes + '" data-expense-action="' + action +
    '" data-expense-id="' + expenseId + '">' + libelle + '</button>';
}

function ligneCharge(charge) {
  const id = Number(charge.id);
  const categorie = Object.prototype.hasOwnProperty.call(LIBELLES_CATEGORIE, charge.category)
    ? LIBELLES_CATEGORIE[charge.category] : escapeHtml(charge.category);
  const justificatif = vide(charge.attachmentPath)
    ? boutonCharge('joindre', id, 'btn-action', 'Joindre un justificatif')
    : boutonCharge('voir', id, 'btn-action', 'Voir le justificatif');
  return '<tr>' +
    '<td>' + escapeHtml(charge.incurredOn) + '</td>' +
    '<td>' + escapeHtml(charge.label) + '</td>' +
    '<td>' + categorie + '</td>' +
    '<td>' + (charge.isFixed === true ? 'Fixe' : 'Variable') + '</td>' +
    '<td>' + (charge.recurrence === 'mensuelle' ? 'Mensuelle' : '—') + '</td>' +
    '<td>' + centsVersEuros(charge.amountCents) + '</td>' +
    '<td>' + justificatif + '</td>' +
    '<td>' + boutonCharge('supprimer', id, 'btn-action btn-danger', 'Supprimer') + '</td>' +
    '</tr>';
}

async function refreshExpenses() {
  const lu = await lireOuJournaliser('list_expenses', { ownerName: currentUserName });
  if (!lu) return;
  const charges = lu.valeur;
  document.getElementById('expense-rows').innerHTML = charges.length === 0
    ? lignePlaceholder(8, 'Aucune charge enregistrée.', 'cell-placeholder--muted')
    : charges.map(ligneCharge).join('');
}

// An amount as a French user types it: whole euros, grouped by thousands with a
// space or a no-break space or not at all, then a decimal comma or point with
// one or two digits, then an optional euro sign. Anything else, more decimals
// than cents included, gives null: no amount other than the one typed is ever
// recorded.
const MONTANT_SAISI = /^(\d{1,3}(?:[ \u00a0\u202f]\d{3})+|\d+)(?:[,.](\d{1,2}))?(?:[ \u00a0\u202f]*€)?$/;

function lireMontantCents(texte) {
  const m = MONTANT_SAISI.exec(String(texte).trim());
  if (!m) return null;
  const cents = Number(m[1].replace(/\D/g, '')) * 100 + Number((m[2] || '').padEnd(2, '0'));
  return Number.isSafeInteger(cents) ? cents : null;
}

// The date field of a new expense looks empty while nothing is typed in it, focused
// or not (WebKitGTK writes today's date in grey in an empty one), and shows a date
// typed in part. Both have an empty value; only the field's bad input tells them
// apart, and no style rule sees it: the class follows every key and change.
const CHAMP_DATE_CHARGE = document.getElementById('expense-date');
function marquerDateVide() {
  CHAMP_DATE_CHARGE.classList.toggle('date-vide', CHAMP_DATE_CHARGE.value === '' && !CHAMP_DATE_CHARGE.validity.badInput);
}
for (const type of ['input', 'change', 'keyup', 'focus', 'blur']) CHAMP_DATE_CHARGE.addEventListener(type, marquerDateVide);
marquerDateVide();

async function ajouterCharge() {
  if (currentUserName === null) return;
  const champLibelle = document.getElementById('expense-label');
  const champMontant = document.getElementById('expense-amount');
  const champDate = document.getElementById('expense-date');
  const champRecurrence = document.getElementById('expense-recurrence');
  const label = champLibelle.value.trim();
  const amountCents = lireMontantCents(champMontant.value);
  const incurredOn = champDate.value;
  if (!label || amountCents === null || amountCents <= 0 || !incurredOn) {
    alert('Veuillez renseigner un libellé, un montant positif et une date.');
    return;
  }
  const fait = await executerAction('add_expense', {
    ownerName: currentUserName,
    label,
    amountCents,
    isFixed: document.getElementById('expense-is-fixed').value === 'true',
    incurredOn,
    category: document.getElementById('expense-category').value,
    recurrence: champRecurrence.value || null,
  }, "Erreur lors de l'ajout de la charge : ");
  if (!fait) return;
  champLibelle.value = '';
  champMontant.value = '';
  champDate.value = '';
  marquerDateVide();
  champRecurrence.value = '';
  await refreshExpenses();
  await refreshCA();
}

async function supprimerCharge(expenseId) {
  if (!(await executerAction('delete_expense', { expenseId }, 'Erreur lors de la suppression : '))) return;
  await refreshExpenses();
  await refreshCA();
}

async function attacherJustificatif(expenseId) {
  const fait = await avecDialogueNatif(() =>
    executerAction('attach_expense_file', { expenseId }, "Erreur lors de l'ajout du justificatif : "));
  // A cancelled picker answers null and changes nothing.
  if (fait && typeof fait.valeur === 'string' && fait.valeur !== '') await refreshExpenses();
}

async function voirJustificatif(expenseId) {
  await executerAction('open_expense_attachment', { expenseId }, "Erreur lors de l'ouverture du justificatif : ");
}

// The expense table's buttons, served by one listener on its body so that rows
// rebuilt later need no wiring.
function clicTableCharges(event) {
  const bouton = cibleDuClic(event, 'button[data-expense-action]');
  if (!bouton) return;
  const expenseId = Number(bouton.getAttribute('data-expense-id'));
  const action = bouton.getAttribute('data-expense-action');
  if (action === 'voir') voirJustificatif(expenseId);
  else if (action === 'joindre') attacherJustificatif(expenseId);
  else if (action === 'supprimer') supprimerCharge(expenseId);
}

document.getElementById('expense-rows').addEventListener('click', clicTableCharges);

// One CSV field. A text that a spreadsheet would run as a formula (it starts
// with = + - @, a tab or a carriage return) gets a leading apostrophe; a plain
// negative amount stays as it is. French spreadsheets split on ";" instead of
// ",", and there a quote inside a line opens nothing: every piece after a ";"
// (past any blanks and quotes) gets the same apostrophe, and a field holding
// ";" is quoted like one holding ",". Then RFC 4180 quoting.
function champCSV(texte) {
  let champ = String(texte);
  if (/^[=+\-@\t\r]/.test(champ) && !/^-\d+,\d{2} €$/.test(champ)) champ = "'" + champ;
  champ = champ.replace(/;([ "]*)(?=[=+\-@\t\r])/g, ";$1'");
  return /[",;\r\n]/.test(champ) ? '"' + champ.replace(/"/g, '""') + '"' : champ;
}

function ligneCSV(champs) {
  return champs.map(champCSV).join(',') + '\n';
}

// The CSV of the dashboard table as last rendered, or null when it holds only
// its placeholder or nothing at all.
function csvTableauDeBord() {
  const lignes = Array.from(document.getElementById('result-rows').rows);
  if (lignes.length === 0 || lignes[0].cells.length < 2) return null;
  let csv = ligneCSV(EN_TETE_CSV);
  for (const ligne of lignes) {
    if (ligne.cells.length < COLONNES_CSV) continue;
    csv += ligneCSV(Array.from(ligne.cells).slice(0, COLONNES_CSV).map((c) => c.textContent.trim()));
  }
  return csv;
}

async function executerExportCSV() {
  const contents = csvTableauDeBord();
  if (contents === null) {
    alert('Aucune donnée à exporter.');
    return;
  }
  const suggestedName = 'export_praxalo_' + new Date().toISOString().slice(0, 10) + '.csv';
  const fait = await avecDialogueNatif(() =>
    executerAction('save_text_file', { suggestedName, contents }, "Erreur lors de l'export : "));
  if (fait && fait.valeur === true) genererEmpreinteSecurite();
}

function genererEmpreinteSecurite() {
  const maintenant = new Date();
  const empreintes = lireListeOuVide(CLE_EMPREINTES);
  empreintes.push({ id: 'EXP-' + maintenant.getTime().toString(36).toUpperCase(), date: maintenant.toLocaleString() });
  ecrireListeStockee(CLE_EMPREINTES, CLE_EMPREINTES_SAUVEGARDE, empreintes);
  afficherHistoriqueEmpreintes(empreintes);
}

function afficherHistoriqueEmpreintes(empreintes = lireListeOuVide(CLE_EMPREINTES)) {
  const liste = document.getElementById('liste-empreintes');
  const texte = escapeHtmlOuVide;
  liste.innerHTML = empreintes.length === 0
    ? '<li class="empreinte-vide">Aucun export réalisé pour le moment.</li>'
    : empreintes.map((e) => '<li>' + texte(e && e.id) + ' - ' + texte(e && e.date) + '</li>').join('');
}

document.addEventListener('DOMContentLoaded', () => afficherHistoriqueEmpreintes());

// ---------------------------------------------------------------------------
// Settings tab: weekly SMS reminder, update check, support mail
// ---------------------------------------------------------------------------

// The address the support mail goes to; a setting of this installation.
const SUPPORT_EMAIL = 'support@praxalo.fr';
const RAPPEL_JOUR_PAR_DEFAUT = '1';
const RAPPEL_NOMBRE_PAR_DEFAUT = 10;

// The local calendar date of the weekly reminder, YYYY-MM-DD.
function dateLocaleISO(d) {
  const deux = (n) => String(n).padStart(2, '0');
  return String(d.getFullYear()).padStart(4, '0') + '-' + deux(d.getMonth() + 1) + '-' + deux(d.getDate());
}

// The count field as a decimal integer ("12abc" gives 12, "2.9" gives 2);
// nothing, letters or 0 give the default, anything below 1 gives 1.
function lireNombreDossiers(texte) {
  const n = parseInt(texte, 10);
  if (!Number.isFinite(n) || n === 0) return RAPPEL_NOMBRE_PAR_DEFAUT;
  return Math.max(1, n);
}

function chargerReglages() {
  const profil = profilOuvert();
  if (!profil) return;
  document.getElementById('reglage-rappel-active').checked = profil.weeklyReminderEnabled === true;
  document.getElementById('reglage-rappel-jour').value = vide(profil.weeklyReminderDay)
    ? RAPPEL_JOUR_PAR_DEFAUT : String(profil.weeklyReminderDay);
  document.getElementById('reglage-rappel-nombre').value = vide(profil.weeklyReminderCount)
    ? String(RAPPEL_NOMBRE_PAR_DEFAUT) : String(profil.weeklyReminderCount);
  document.getElementById('reglage-rappel-telephone').value = vide(profil.weeklyReminderPhone)
    ? '' : String(profil.weeklyReminderPhone);
  document.getElementById('reglage-rappel-dernier-envoi').textContent = vide(profil.weeklyReminderLastSent)
    ? 'Aucun rappel envoyé pour le moment.'
    : 'Dernier rappel envoyé le ' + profil.weeklyReminderLastSent + '.';
}

function enregistrerReglages() {
  if (currentUserName === null) return;
  const case_ = document.getElementById('reglage-rappel-active');
  const enabled = case_.checked;
  const day = document.getElementById('reglage-rappel-jour').value;
  const count = lireNombreDossiers(document.getElementById('reglage-rappel-nombre').value);
  const phone = document.getElementById('reglage-rappel-telephone').value.trim();
  if (enabled && phone === '') {
    alert('Renseignez votre numéro de téléphone pour activer le rappel hebdomadaire.');
    case_.checked = false;
    return;
  }
  updateSession(currentUserName, {
    weeklyReminderEnabled: enabled, weeklyReminderDay: day, weeklyReminderCount: count, weeklyReminderPhone: phone,
  });
}

// The SMS text: a heading with the number of listed patients, then one
// numbered line per patient, in the order the backend returns them.
function messageRappelHebdomadaire(patients, nombre) {
  const listes = patients.slice(0, nombre);
  const lignes = listes.map((p, i) =>
    `${i + 1}. ${p.canonicalName} — ${p.unbilledCount} actes, ${centsVersEuros(p.unbilledAmountCents)}`);
  return `Rappel hebdomadaire Praxalo — ${listes.length} dossier(s) prioritaire(s) à facturer :\n` + lignes.join('\n');
}

async function verifierRappelHebdomadaire() {
  // The profile whose reminder this is; a logout meanwhile must not move the
  // sent date onto another profile.
  const nom = currentUserName;
  const profil = nom === null ? null : getSessionByName(nom);
  if (!profil || profil.weeklyReminderEnabled !== true || vide(profil.weeklyReminderPhone)) return;
  const maintenant = new Date();
  const aujourdhui = dateLocaleISO(maintenant);
  const jour = vide(profil.weeklyReminderDay) ? RAPPEL_JOUR_PAR_DEFAUT : String(profil.weeklyReminderDay);
  if (String(maintenant.getDay()) !== jour) return;
  if (profil.weeklyReminderLastSent === aujourdhui) return;

  const lu = await lireOuJournaliser('get_problematic_patients', undefined,
    'get_problematic_patients failed (rappel hebdomadaire)');
  if (!lu) return;
  const patients = lu.valeur;
  if (!Array.isArray(patients) || patients.length === 0) return;
  const nombre = Number(profil.weeklyReminderCount) || RAPPEL_NOMBRE_PAR_DEFAUT;
  const message = messageRappelHebdomadaire(patients, nombre);

  alert("Votre rappel hebdomadaire des dossiers prioritaires est prêt — vérifiez le SMS qui va s'ouvrir avant de l'envoyer.");
  const url = 'sms:' + profil.weeklyReminderPhone + '&body=' + encoderMessage(message);
  // Once handed over, the SMS counts as sent for this profile, even if it has
  // logged out meanwhile; a failed hand-over records nothing.
  const remise = await tenterAction(async () => {
    await invoke('open_external_url', { url });
    updateSession(nom, { weeklyReminderLastSent: aujourdhui });
  }, 'Erreur lors de la préparation du rappel : ', 'open_external_url failed');
  if (remise) chargerReglages();
}

async function verifierMiseAJour() {
  const statut = document.getElementById('update-status');
  statut.textContent = "Recherche d'une mise à jour…";
  try {
    const bridge = window.__PRAXALO__;
    const update = await bridge.updater.check();
    if (!update) {
      statut.textContent = 'Praxalo est à jour.';
      return;
    }
    statut.textContent = 'Téléchargement de la version ' + update.version + '…';
    await update.downloadAndInstall();
    statut.textContent = 'Mise à jour installée — redémarrage…';
    await bridge.process.restart();
  } catch (err) {
    console.error('verifierMiseAJour failed', err);
    statut.textContent = 'Erreur lors de la vérification des mises à jour.';
  }
}

function corpsMailSupport(message, version, praticien) {
  const infos = 'Version : ' + version + '\nPraticien : ' + (praticien === null ? 'non connecté' : praticien);
  return (message === '' ? '' : message + '\n\n') + '---\n' + infos;
}

async function contacterSupport() {
  const message = document.getElementById('support-message').value.trim();
  await tenterAction(async () => {
    const version = await window.__PRAXALO__.app.getVersion();
    const corps = corpsMailSupport(message, version, currentUserName);
    await invoke('open_external_url', {
      url: 'mailto:' + SUPPORT_EMAIL + '?subject=' + encoderMessage('Support Praxalo') + '&body=' + encoderMessage(corps),
    });
  }, "Erreur lors de l'ouverture de votre client mail : ", 'contacterSupport failed');
}

// ---------------------------------------------------------------------------
// The test seam
// ---------------------------------------------------------------------------

// The one object through which the browser suites, the window tests' scripts and
// the node suites reach the page's logic; nothing of the page depends on it. It
// hands out the steps that a suite starts as the page itself would (loaders,
// answers, dialogs), the pure helpers that the node suites check, a copy of the
// state that sections share, and a way to watch the commands the page sends.
globalThis.praxaloTests = Object.freeze({
  // The page's state: currentUserName, patientDetailActuel, contactPatientActuel,
  // revueDifferee, the ids of the open overlays (topmost last), lotsEnCours and
  // effacementsEnCours.
  etat() {
    overlayDuDessus();
    return {
      currentUserName, patientDetailActuel, contactPatientActuel, revueDifferee, lotsEnCours, effacementsEnCours,
      overlaysOuverts: overlaysOuverts.map((o) => o.overlay.id),
    };
  },
  // `ecouteur(cmd, args, reponse)` is called as each command leaves, with the
  // promise of its answer; the returned function stops it.
  surCommande(ecouteur) {
    ecouteursCommandes.add(ecouteur);
    return () => ecouteursCommandes.delete(ecouteur);
  },
  invoke,
  // Shared helpers.
  centsVersEuros, escapeHtml, renderPatientNameCell, wireDelegatedPatientLinks, extraitePagesItems,
  calculerHashFichier,
  // Profiles and login.
  champsPin, saveSessions, updateSession, creerSession, entrerDansLApp, deconnexion,
  // Dashboard, patient card, review.
  refreshDashboard, openPatientDetail, refreshPendingAmbiguities, renderAmbiguityModal, renderAmbiguityCard,
  resolveAmbiguityChoice,
  // Payments, accounting, export, settings.
  analyserLignesRejets, refreshCA, refreshExpenses, supprimerCharge, voirJustificatif, lireMontantCents,
  DELAI_CLIC_APRES_DEPLACEMENT_MS,
  executerExportCSV, genererEmpreinteSecurite, SUPPORT_EMAIL, dateLocaleISO, lireNombreDossiers,
  messageRappelHebdomadaire, corpsMailSupport, encoderMessage,
});
