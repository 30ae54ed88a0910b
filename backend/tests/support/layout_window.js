// Tells a window test what the page's layout is: "x-praxalo-probe:ready:{}" through
// the system handler once the page has run its scripts, then after each F9 that
// reaches the page one report "x-praxalo-probe:layout<N>:<JSON>" of layoutProbe(),
// numbered from 1. F8 opens a new profile "Florence" through the creation form, as
// its fields and its button would, so that a test starts on the main screen.
(function () {
  var P = window.__PRAXALO__;
  var count = 0;
  P.core.invoke('open_external_url', { url: 'x-praxalo-probe:ready:' + encodeURIComponent('{}') });
  window.addEventListener('keyup', function (event) {
    if (event.key === 'F8') {
      basculerMode(true);
      [['reg-name', 'Florence'], ['reg-pin', '1234'], ['reg-email', 'flo@example.fr'], ['reg-phone', '0612345678']]
        .forEach(function (f) { document.getElementById(f[0]).value = f[1]; });
      creerSession();
      return;
    }
    if (event.key !== 'F9') return;
    var n = ++count;
    var out = window.layoutProbe();
    P.core.invoke('open_external_url', { url: 'x-praxalo-probe:layout' + n + ':' + encodeURIComponent(JSON.stringify(out)) });
  }, true);
})();
