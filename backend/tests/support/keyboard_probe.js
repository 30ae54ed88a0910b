// Where the keyboard is, told to a window test: "x-praxalo-probe:ready:{}" through the
// system handler once the page has run its scripts, then after each Tab (or
// Shift+Tab) and each F9 that reaches the page, one report
// "x-praxalo-probe:focus<N>:<JSON>", numbered from 1. A key that never reaches the
// page (the keyboard has left it) gives no report.
(function () {
  var P = window.__PRAXALO__;
  var count = 0;
  function rendered(el) {
    if (!el || el.getClientRects().length === 0) return false;
    var r = el.getBoundingClientRect();
    var s = getComputedStyle(el);
    return s.visibility !== 'hidden' && r.width >= 4 && r.height >= 4 && r.bottom > 0 && r.right > 0 &&
      r.top < innerHeight && r.left < innerWidth;
  }
  // A ring or a glow drawn for the focus, on the element itself or on the label that
  // stands for it (a file input hidden behind its button).
  function marked(el) {
    var s = getComputedStyle(el);
    var outline = s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0;
    return outline || s.boxShadow !== 'none';
  }
  function shown(el) {
    if (!el || el === document.body || el === document.documentElement) return false;
    var stands = [el].concat(Array.prototype.slice.call(el.labels || []));
    return stands.some(function (e) { return rendered(e) && marked(e); });
  }
  function describe(el) {
    if (!el || el === document.body) return 'body';
    var text = (el.id || el.getAttribute('aria-label') || el.textContent || '').trim().replace(/\s+/g, ' ');
    return el.tagName + ':' + text.slice(0, 40);
  }
  function lines(el) {
    if (!el) return 0;
    var range = document.createRange();
    range.selectNodeContents(el);
    var tops = {};
    Array.prototype.forEach.call(range.getClientRects(), function (r) { if (r.width > 0) tops[Math.round(r.top)] = 1; });
    return Object.keys(tops).length;
  }
  function box(el) {
    if (!el) return null;
    var r = el.getBoundingClientRect();
    return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
  }
  // The focus as the user sees it; with `boxes`, also the boxes and texts that the
  // layout checks read. End-to-end tests call it directly.
  window.keyboardProbe = function (boxes) {
    var el = document.activeElement;
    var out = { what: describe(el), shown: shown(el), page: document.hasFocus() };
    if (boxes) {
      out.boxes = { focused: box(el), label: box(el && el.labels && el.labels[0]) };
      ['ca-revenue', 'ca-net', 'badge-ambiguites', 'expense-label', 'expense-amount', 'expense-date', 'expense-category']
        .forEach(function (id) { out.boxes[id] = box(document.getElementById(id)); });
      var badge = document.getElementById('badge-ambiguites');
      out.boxes['badge-button'] = box(badge && badge.closest('button'));
      out.badge = badge ? badge.textContent : '';
      out.net = document.getElementById('ca-net').textContent;
      out.boxes['nav-export'] = box(document.querySelectorAll('.nav-link')[2]);
      out.boxes['patient-link'] = box(document.querySelector('#result-rows a.patient-link'));
      out.boxes['undo-opener'] = box(document.querySelector('.sidebar-footer .btn-danger'));
      out.boxes['first-answer'] = box(document.querySelector('#ambiguity-list button[data-kind="createNewPatient"]'));
      out.cards = document.querySelectorAll('#ambiguity-list .ambiguity-card').length;
      var card = document.querySelector('#patient-detail-overlay .modal-box');
      out.cardFits = card.scrollWidth <= card.clientWidth;
      // The lines that each text takes, by the distinct tops of its line boxes.
      out.lines = {};
      [['net', '#ca-net'], ['invoice', '#patient-detail-rows .badge-vert'],
        ['nav', '.nav-link > span:not(.nav-badge)'],
        ['undo', '#undo-confirm-overlay .btn-danger']].forEach(function (pair) {
        out.lines[pair[0]] = lines(document.querySelector(pair[1]));
      });
    }
    return out;
  };
  function report(event) {
    var n = ++count;
    var out = window.keyboardProbe(event.key === 'F9');
    out.key = event.key;
    P.core.invoke('open_external_url', { url: 'x-praxalo-probe:focus' + n + ':' + encodeURIComponent(JSON.stringify(out)) });
  }
  // Once the page is ready, keys are worth sending.
  P.core.invoke('open_external_url', { url: 'x-praxalo-probe:ready:' + encodeURIComponent('{}') });
  window.addEventListener('keyup', function (event) {
    if (event.key === 'Tab' || event.keyCode === 9 || event.key === 'F9') report(event);
  }, true);
})();
