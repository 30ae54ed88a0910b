// Loaded into the page by the review speed scripts, never by the application:
// times the review from the arrival of a backend answer to the first frame at
// which the page shows its result. `instrumenterRevue()` watches the commands
// through the page's test seam before login; the first list read is timed until
// the review is open with a card, and every answer's reply until its card is
// gone and another one is first (or the review closed). The times land in `window.__mesures` as { cmd, ms }.
// `mesurerRevueSeule(n)` serves the desktop window, where nobody drives the
// page: it creates a profile, answers the first card n times and hands the
// times to the system handler as x-praxalo-probe:review:JSON.
'use strict';
(function () {
  const premiereCarte = () => document.querySelector('#ambiguity-list .ambiguity-card');
  const ouverte = () => document.getElementById('ambiguity-modal-overlay').classList.contains('active');

  // `ms` ends at the first frame at which `fait` holds; `domMs` at the first turn
  // of the event loop at which it holds, before that frame is drawn.
  function mesurer(cmd, fait) {
    const t0 = performance.now();
    const mesure = { cmd, ms: null, domMs: null };
    const voirDom = () => {
      if (fait()) mesure.domMs = performance.now() - t0;
      else setTimeout(voirDom, 0);
    };
    const attendre = () => {
      if (fait()) {
        mesure.ms = performance.now() - t0;
        if (mesure.domMs === null) mesure.domMs = mesure.ms;
        window.__mesures.push(mesure);
      } else {
        requestAnimationFrame(attendre);
      }
    };
    Promise.resolve().then(voirDom);
    requestAnimationFrame(attendre);
  }

  window.instrumenterRevue = function () {
    window.__mesures = [];
    let listeLue = false;
    window.__commandesEnVol = 0;
    // Each command as it leaves: counted while in flight, and the first list read
    // and every answer timed from the moment their reply arrives (these callbacks
    // run before the page's own, which were attached after them).
    praxaloTests.surCommande((cmd, args, reponse) => {
      window.__commandesEnVol++;
      const fin = () => { window.__commandesEnVol--; };
      reponse.then(fin, fin);
      if (cmd === 'get_pending_ambiguities' && !listeLue) {
        listeLue = true;
        reponse.then(() => mesurer(cmd, () => ouverte() && premiereCarte() !== null), () => {});
      }
      if (cmd === 'resolve_ambiguity') {
        const carte = '#ambiguity-list button[data-ambiguity-id="' + Number(args.ambiguityId) + '"]';
        reponse.then(() => mesurer(cmd,
          () => !ouverte() || (document.querySelector(carte) === null && premiereCarte() !== null)), () => {});
      }
    });
  };

  const attendreMesures = (n) => new Promise((resolve) => {
    const voir = () => (window.__mesures.length >= n ? resolve() : setTimeout(voir, 20));
    voir();
  });

  // The page at rest, as a user reading a card finds it: no command in flight and
  // two frames drawn since.
  window.attendreRepos = () => new Promise((resolve) => {
    const voir = () => {
      if (window.__commandesEnVol > 0) return setTimeout(voir, 20);
      requestAnimationFrame(() => requestAnimationFrame(() => (window.__commandesEnVol > 0 ? voir() : resolve())));
    };
    voir();
  });

  window.mesurerRevueSeule = async function (reponses) {
    document.getElementById('reg-name').value = 'Banc';
    document.getElementById('reg-pin').value = '1234';
    document.getElementById('reg-email').value = 'banc@example.fr';
    document.getElementById('reg-phone').value = '0600000000';
    await praxaloTests.creerSession();
    await attendreMesures(1);
    const pending = Number(document.getElementById('badge-ambiguites').textContent);
    for (let i = 0; i < reponses; i++) {
      await window.attendreRepos();
      const bouton = premiereCarte().querySelector('button[data-kind]');
      const resolution = { kind: bouton.getAttribute('data-kind') };
      if (bouton.hasAttribute('data-patient-id')) resolution.patientId = Number(bouton.getAttribute('data-patient-id'));
      // the answer with its re-read and its dashboard refresh, as a click sends it
      await praxaloTests.resolveAmbiguityChoice(Number(bouton.getAttribute('data-ambiguity-id')), resolution);
      await attendreMesures(i + 2);
    }
    const rapport = { pending, userAgent: navigator.userAgent, mesures: window.__mesures };
    await window.__PRAXALO__.core.invoke('open_external_url',
      { url: 'x-praxalo-probe:review:' + encodeURIComponent(JSON.stringify(rapport)) });
  };
})();
