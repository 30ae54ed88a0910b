// Loaded into the application's page by overlay-restyle.js, never by the
// application: at ten years of data, opens and closes an overlay over the dashboard
// (the undo dialog, by its class, as the page's own code does) and times each
// change: to the end of the style and layout that it forces, and to the first frame
// drawn after it. The review that the held rows open is closed first (by its class;
// the page's observer sees that as any close). For comparison it does the same
// again with the page's scrolling area held still by a style while the overlay is
// open (overflow: hidden on .main-content), the other way to keep the wheel from it.
// `window.__restyle.lancer(n)` gives { page: { ouverture, fermeture },
// styleBloquant: { ... } }, each entry [forced ms, frame ms]; in the desktop window
// `lancerAuto(n)` hands it to the system handler as x-praxalo-probe:speed:JSON, as
// the speed script's window runs read it.
// Each change is preceded by console.timeStamp('<variant> <ouverture|fermeture>'),
// which the Chromium trace shows.
'use strict';
(function () {
  const $ = (s) => document.querySelector(s);
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  const attendre = async (ok, what, ms = 600000) => {
    const fin = performance.now() + ms;
    while (!ok()) {
      if (performance.now() > fin) throw new Error('waited too long for ' + what);
      await pause(50);
    }
  };


  // One change of the overlay's class, timed; with `bloquer`, the scrolling area's
  // class changes with it.
  async function changer(overlay, ouvrir, bloquer, nom) {
    await frame();
    await frame();
    console.timeStamp(nom + ' ' + (ouvrir ? 'ouverture' : 'fermeture'));
    const t0 = performance.now();
    overlay.classList.toggle('active', ouvrir);
    if (bloquer) $('.main-content').classList.toggle('defilement-bloque', ouvrir);
    // The page's observer of the overlays runs at this microtask checkpoint.
    await Promise.resolve();
    document.documentElement.getBoundingClientRect();
    const force = performance.now() - t0;
    await frame();
    return [Math.round(force * 10) / 10, Math.round((performance.now() - t0) * 10) / 10];
  }

  async function lancer(n = 10) {
    const style = document.createElement('style');
    style.textContent = '.main-content.defilement-bloque { overflow: hidden; }';
    document.head.appendChild(style);
    if ($('#app-content').style.display !== 'flex') {
      basculerMode(true);
      [['reg-name', 'Banc'], ['reg-pin', '1234'], ['reg-email', 'banc@example.fr'], ['reg-phone', '0600000000']]
        .forEach(([id, v]) => { $('#' + id).value = v; });
      creerSession();
    }
    await attendre(() => document.querySelectorAll('#result-rows a.patient-link').length === 2816, 'the dashboard');
    await attendre(() => $('#ambiguity-modal-overlay').classList.contains('active'), 'the review');
    await pause(1000);
    $('#ambiguity-modal-overlay').classList.remove('active');
    await pause(1000);
    const overlay = $('#undo-confirm-overlay');
    const mesures = { elements: document.getElementsByTagName('*').length, userAgent: navigator.userAgent };
    for (const [nom, bloquer] of [['page', false], ['styleBloquant', true]]) {
      const m = { ouverture: [], fermeture: [] };
      for (let i = 0; i < n; i++) {
        m.ouverture.push(await changer(overlay, true, bloquer, nom));
        m.fermeture.push(await changer(overlay, false, bloquer, nom));
      }
      mesures[nom] = m;
    }
    return mesures;
  }

  async function lancerAuto(n) {
    let rapport;
    try {
      await pause(500);
      rapport = await lancer(n);
    } catch (e) {
      rapport = { erreur: String(e && e.stack || e) };
    }
    await window.__PRAXALO__.core.invoke('open_external_url',
      { url: 'x-praxalo-probe:speed:' + encodeURIComponent(JSON.stringify(rapport)) });
  }
  window.__restyle = { lancer, lancerAuto };
})();
