// The desktop window's relay, run in the bridge world of the top frame only: requests
// arrive from the page-facing global as DOM events, go to the script message handler
// "praxalo", and their replies go back as DOM events of the same id.
(function () {
  'use strict';
  var handler = window.webkit.messageHandlers.praxalo;
  function answer(msg) { window.dispatchEvent(new CustomEvent('praxalo-reply', { detail: JSON.stringify(msg) })); }
  window.addEventListener('praxalo-request', function (e) {
    var m;
    try { m = JSON.parse(String(e.detail)); } catch (_) { return; }
    handler.postMessage(String(m.body)).then(
      function (text) { answer({ id: m.id, ok: text }); },
      function (err) { answer({ id: m.id, err: err && err.message !== undefined ? err.message : String(err) }); });
  });
})();
