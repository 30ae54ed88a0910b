// Loaded into the application's page or into the bare page (bare.html) by the
// speed script, never by the application: walks the timed paths one at a time on
// the ten-year data and keeps each wait in window.__banc.mesures, by path.
// A wait starts at the user's action (a click, a keystroke) and ends at the first
// frame drawn once the path's backend replies have all arrived and the page shows
// their result: the end is taken in a task queued from that frame's animation
// callback, after its style, layout and paint. In WebKitGTK that frame is the end
// of the web process's work only: the window draws it later, on the program's main
// loop, so the speed script also watches the screen for the answered card.
// In the desktop window `lancerBancAuto()` runs it by itself and hands the figures
// to the system handler as x-praxalo-probe:speed:JSON; in Chromium the script
// calls `lancerBanc()` and reads what it returns.
'use strict';
(function () {
  const PROFIL = 'Banc';
  const PIN = '1234';
  const ATTENDU = { problematiques: 2816, charges: 2000, actesLourd: 1000, nomLourd: 'BANC Mille' };

  // Every backend command the page sends, with its send and reply times.
  const journal = [];
  const parId = new Map();
  const noter = (cmd) => {
    const e = { cmd, envoi: performance.now(), reponse: null };
    journal.push(e);
    return e;
  };
  if (window.__PRAXALO_DESKTOP__) {
    window.addEventListener('praxalo-request', (ev) => {
      const m = JSON.parse(String(ev.detail));
      parId.set(m.id, noter(JSON.parse(m.body).cmd));
    });
    window.addEventListener('praxalo-reply', (ev) => {
      const m = /^\{"id":(\d+)/.exec(String(ev.detail));
      const e = m && parId.get(Number(m[1]));
      if (e) e.reponse = performance.now();
    });
  } else {
    const original = window.fetch;
    window.fetch = async function (url, init) {
      if (String(url) !== '/ipc' || !init || typeof init.body !== 'string') return original.apply(this, arguments);
      const e = noter(JSON.parse(init.body).cmd);
      const r = await original.apply(this, arguments);
      const text = await r.text();
      e.reponse = performance.now();
      return new Response(text, { status: r.status, headers: r.headers });
    };
  }
  const enVol = () => journal.some((e) => e.reponse === null);
  // The reply of the first `cmd` sent at or after `t0`, or null while it is awaited.
  const reponseDe = (cmd, t0) => {
    const e = journal.find((x) => x.cmd === cmd && x.envoi >= t0);
    return e ? e.reponse : null;
  };
  const repondu = (t0, ...cmds) => !enVol() && cmds.every((c) => reponseDe(c, t0) !== null);

  const $ = (s) => document.querySelector(s);
  const nombre = (s) => document.querySelectorAll(s).length;
  const nue = () => document.getElementById('bare-login') !== null;
  const revueOuverte = () => $('#ambiguity-modal-overlay').classList.contains('active') &&
    $('#ambiguity-list .ambiguity-card') !== null;
  const sel = () => (nue()
    ? { connexion: '#bare-login', deconnexion: '#bare-logout', compta: '.nav-link[data-tab="tab-export"]',
      audit: '.nav-link[data-tab="tab-audit"]' }
    : { connexion: '#login-form .btn-primaire', deconnexion: '.sidebar-footer button[onclick="deconnexion()"]',
      compta: '.nav-link[onclick*="tab-export"]', audit: '.nav-link[onclick*="tab-audit"]' });

  // The time of the first frame at which `fait` holds, taken after that frame.
  const finAuCadre = (fait) => new Promise((resolve) => {
    const voir = () => {
      if (fait()) setTimeout(() => resolve(performance.now()), 0);
      else requestAnimationFrame(voir);
    };
    requestAnimationFrame(voir);
  });
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  // At rest: nothing in flight, two frames drawn, and a little quiet.
  async function repos() {
    for (;;) {
      await finAuCadre(() => !enVol());
      await finAuCadre(() => true);
      await pause(100);
      if (!enVol()) return;
    }
  }

  // The last change to the document: the page's own work ends there, the drawing follows.
  // And the last change inside each element that a refresh redraws, so that a path ends
  // only once the page has drawn what its replies brought, not at a frame that comes
  // between a reply and its drawing.
  let derniereMutation = 0;
  const REDESSINES = ['result-rows', 'billing-progress-percent', 'expense-rows'];
  const changements = new Map();
  new MutationObserver((records) => {
    derniereMutation = performance.now();
    for (const r of records) {
      const el = r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement;
      for (const id of REDESSINES) if (el && el.closest('#' + id)) changements.set(id, derniereMutation);
    }
  }).observe(document, { childList: true, subtree: true, attributes: true, characterData: true });
  // Whether the element `id` changed after the reply of the first `cmd` sent at or after `t0`.
  const redessine = (id, cmd, t0) => {
    const reponse = reponseDe(cmd, t0);
    return reponse !== null && (changements.get(id) || 0) >= reponse;
  };

  // Each wait, and its parts: until the last reply that it waited for, until the
  // page's last change to the document, until the frame.
  const mesures = {};
  const phases = {};
  const noterMesure = (chemin, ms, t0 = null) => {
    (mesures[chemin] = mesures[chemin] || []).push(Math.round(ms));
    if (t0 === null) return;
    const reponses = journal.filter((e) => e.envoi >= t0 && e.reponse !== null).map((e) => e.reponse);
    const reponse = reponses.length ? Math.max(...reponses) - t0 : 0;
    (phases[chemin] = phases[chemin] || []).push([Math.round(reponse), Math.round(derniereMutation - t0), Math.round(ms)]);
  };

  function taper(valeur) {
    const champ = $('#patient-search-input');
    champ.value = valeur;
    champ.dispatchEvent(new InputEvent('input', { bubbles: true, inputType: 'insertText', data: valeur.slice(-1) }));
  }

  async function connexion() {
    $('#select-session').value = PROFIL;
    $('#login-pin').value = PIN;
    const t0 = performance.now();
    $(sel().connexion).click();
    return t0;
  }

  // The column of the window that the speed script watches on the X screen while the
  // first card is answered (window coordinates, in pixels): it crosses the card's text
  // on both pages, and nothing else draws there until the card goes.
  const COLONNE_ECRAN = { x: 400, haut: 100, bas: 700 };
  const reponsesEcran = [];

  const CHEMINS = {
    async connexion() {
      const t0 = await connexion();
      const fin = await finAuCadre(() => repondu(t0, 'get_billing_progress', 'get_problematic_patients',
        'get_pending_ambiguities', 'compute_ca', 'list_expenses') &&
        nombre('#result-rows tr') === ATTENDU.problematiques && revueOuverte() &&
        $('#billing-progress-percent').textContent !== '—');
      noterMesure('login → dashboard drawn', fin - t0, t0);
    },
    async reponse() {
      const bouton = $('#ambiguity-list .ambiguity-card button[data-kind]');
      const id = bouton.getAttribute('data-ambiguity-id');
      // For the window's screen watch: whether the watched column crosses the card, and
      // when the click came, on the wall clock.
      const boite = bouton.closest('.ambiguity-card').getBoundingClientRect();
      const surLaCarte = boite.left < COLONNE_ECRAN.x && COLONNE_ECRAN.x < boite.right &&
        boite.top < COLONNE_ECRAN.bas && COLONNE_ECRAN.haut < boite.bottom;
      const t0 = performance.now();
      reponsesEcran.push({ horloge: performance.timeOrigin + t0, surLaCarte });
      bouton.click();
      const carte = finAuCadre(() => $('#ambiguity-list button[data-ambiguity-id="' + id + '"]') === null && revueOuverte());
      const tout = finAuCadre(() => {
        const lu = journal.find((x) => x.cmd === 'get_pending_ambiguities' && x.envoi >= t0);
        return lu && repondu(lu.envoi, 'get_billing_progress', 'get_problematic_patients') &&
          redessine('result-rows', 'get_problematic_patients', lu.envoi) &&
          redessine('billing-progress-percent', 'get_billing_progress', lu.envoi) &&
          $('#ambiguity-list button[data-ambiguity-id="' + id + '"]') === null;
      });
      noterMesure('one answer → its card gone, the next shown (frame in the page)', (await carte) - t0);
      noterMesure('one answer → everything refreshed', (await tout) - t0, t0);
    },
    async revueRouverte() {
      $(sel().deconnexion).click();
      await repos();
      const t0 = await connexion();
      const fin = await finAuCadre(() => reponseDe('get_pending_ambiguities', t0) !== null && revueOuverte());
      noterMesure('the review opened again', fin - t0, t0);
    },
    async actualiser() {
      const t0 = performance.now();
      $('#btn-croiser').click();
      const fin = await finAuCadre(() => repondu(t0, 'get_problematic_patients', 'get_pending_ambiguities') &&
        redessine('result-rows', 'get_problematic_patients', t0) && revueOuverte() &&
        nombre('#result-rows tr') === ATTENDU.problematiques);
      noterMesure('"Actualiser le tableau de bord"', fin - t0, t0);
    },
    async fiche() {
      const lien = [...document.querySelectorAll('#result-rows a[data-patient-id]')]
        .find((a) => a.textContent === ATTENDU.nomLourd);
      const t0 = performance.now();
      lien.click();
      const fin = await finAuCadre(() => repondu(t0, 'get_patient_history') &&
        $('#patient-detail-overlay').classList.contains('active') &&
        nombre('#patient-detail-rows tr') === ATTENDU.actesLourd);
      noterMesure('patient card, 1,000 actes', fin - t0, t0);
      await repos();
      $('#patient-detail-overlay .btn-retour').click();
    },
    async compta() {
      const t0 = performance.now();
      $(sel().compta).click();
      const fin = await finAuCadre(() => $('#tab-export').classList.contains('active') &&
        nombre('#expense-rows tr') === ATTENDU.charges);
      noterMesure('accounting tab shown', fin - t0, t0);
      await repos();
      const t1 = performance.now();
      (window.praxaloTests && window.praxaloTests.refreshExpenses ? window.praxaloTests : window).refreshExpenses();
      const fin2 = await finAuCadre(() => repondu(t1, 'list_expenses') && redessine('expense-rows', 'list_expenses', t1) &&
        nombre('#expense-rows tr') === ATTENDU.charges);
      noterMesure('expenses refreshed', fin2 - t1, t1);
      await repos();
      $(sel().audit).click();
    },
    // Inside the review (4,042 held rows), then on the dashboard and on the accounting
    // tab (2,000 expenses) once the review is put aside.
    async touches() {
      if (nue()) return;
      await tabulations('Tab, review', () => document.querySelectorAll('#ambiguity-list button[data-kind]')[5]);
      $('#ambiguity-modal-overlay').classList.remove('active');
      await repos();
      await tabulations('Tab, dashboard', () => document.querySelectorAll('#result-rows a[data-patient-id]')[1400]);
      $(sel().compta).click();
      await repos();
      await tabulations('Tab, accounting tab', () => document.querySelectorAll('#expense-rows button')[2000]);
      $(sel().audit).click();
    },
    async recherche(q) {
      taper('');
      await pause(300);
      await repos();
      taper(q[0]);
      await pause(300);
      await repos();
      const t0 = performance.now();
      taper(q);
      const fin = await finAuCadre(() => repondu(t0, 'search_patients') &&
        $('#patient-search-table').style.display !== 'none' && nombre('#search-result-rows tr') > 0);
      noterMesure('search, keystroke → results (200 ms pause included)', fin - t0, t0);
    },
  };

  // Tab and Shift+Tab, the page against the browser's own Tab: a key comes from
  // outside (Playwright in Chromium, xdotool in the window, which the driver asks for
  // through the system handler as x-praxalo-probe:key:N:KEY), and its wait runs from
  // the key event to the first frame drawn after the focus moved. Keys alternate
  // between the page as it is and the page with its key handlers left out (a
  // listener ahead of them stops the event; the browser still moves the focus).
  let touchesDemandees = 0;
  function appuyer(touche) {
    const n = ++touchesDemandees;
    if (window.__appuyer) window.__appuyer(touche);
    else window.__PRAXALO__.core.invoke('open_external_url', { url: 'x-praxalo-probe:key:' + n + ':' + touche });
  }
  let sansLaPage = false;
  let surTouche = null;
  window.addEventListener('keydown', (event) => {
    if (event.key !== 'Tab' && event.code !== 'Tab') return;
    if (sansLaPage) event.stopImmediatePropagation();
    if (surTouche) surTouche(event);
  }, true);
  // One key's wait, or null when the key never came or the focus did not move.
  function uneTouche(touche) {
    const avant = document.activeElement;
    return new Promise((resolve) => {
      const abandon = setTimeout(() => { surTouche = null; resolve(null); }, 10000);
      surTouche = (event) => {
        surTouche = null;
        clearTimeout(abandon);
        const maintenant = performance.now();
        const t0 = event.timeStamp > 0 && event.timeStamp <= maintenant && maintenant - event.timeStamp < 1000
          ? event.timeStamp : maintenant;
        finAuCadre(() => document.activeElement !== avant).then((fin) => resolve(fin - t0));
        setTimeout(() => resolve(null), 5000);
      };
      appuyer(touche);
    });
  }
  async function tabulations(chemin, depart, fois = 12) {
    const propre = chemin + ': ' + "the browser's own Tab";
    for (let i = 0; i < fois; i++) {
      depart().focus();
      await repos();
      // Tab then Shift+Tab, each once by the page and once by the browser alone, turn about.
      for (const [touche, seule] of [['Tab', false], ['shift+Tab', true], ['Tab', true], ['shift+Tab', false]]) {
        sansLaPage = seule;
        const ms = await uneTouche(touche);
        sansLaPage = false;
        if (ms !== null) noterMesure(seule ? propre : chemin + ': the page', ms);
        await pause(150);
      }
    }
  }

  // The paths in order, each run alone with the page at rest before it.
  const PLAN = [['connexion'], ['reponse'], ['reponse'], ['reponse'], ['actualiser'], ['actualiser'],
    ['recherche', 'BA'], ['recherche', 'DO'], ['recherche', 'MI'], ['fiche'], ['fiche'], ['fiche'],
    ['compta'], ['compta'], ['compta'], ['touches'], ['revueRouverte'], ['revueRouverte']];

  async function lancerBanc(plan = PLAN) {
    for (const [chemin, ...args] of plan) {
      await repos();
      await CHEMINS[chemin](...args);
    }
    await repos();
    return { page: nue() ? 'bare' : 'page', userAgent: navigator.userAgent, mesures, phases, reponsesEcran };
  }

  // The profile that the timed login opens, stored as the page stores one.
  async function preparerProfil() {
    const listes = JSON.parse(localStorage.getItem('praxalo_users') || '[]');
    if (listes.some((p) => p && p.nom === PROFIL)) return false;
    const sel = crypto.getRandomValues(new Uint8Array(16));
    const hex = (o) => Array.from(o, (x) => x.toString(16).padStart(2, '0')).join('');
    const cle = await crypto.subtle.importKey('raw', new TextEncoder().encode(PIN), 'PBKDF2', false, ['deriveBits']);
    const bits = await crypto.subtle.deriveBits({ name: 'PBKDF2', hash: 'SHA-256', salt: sel, iterations: 600000 }, cle, 256);
    listes.push({ nom: PROFIL, pinSalt: hex(sel), pinHash: hex(new Uint8Array(bits)), logiciel: 'kine4000',
      email: 'banc@example.fr', phone: '0600000000' });
    localStorage.setItem('praxalo_users', JSON.stringify(listes));
    return true;
  }

  async function lancerBancAuto(plan) {
    let rapport;
    try {
      if (await preparerProfil()) {
        location.reload();
        return;
      }
      await pause(500);
      rapport = await lancerBanc(plan);
    } catch (e) {
      rapport = { erreur: String(e && e.stack || e) };
    }
    await window.__PRAXALO__.core.invoke('open_external_url',
      { url: 'x-praxalo-probe:speed:' + encodeURIComponent(JSON.stringify(rapport)) });
  }

  window.__banc = { lancerBanc, lancerBancAuto, preparerProfil, mesures, journal };
})();
