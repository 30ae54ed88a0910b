// The opener's page script: a click on a link goes to the system's default handler
// when the link targets a new window ("_blank", in any ASCII case) or Ctrl or Shift is
// held, for web, mail and phone URLs only. It listens on the window, so the page's own
// handlers (on the link, the document or anything between) run first and a click
// whose default they prevented stays in the view. Every other click keeps the web
// view's own behaviour.
(function () {
  'use strict';
  var SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  var XLINK = 'http://www.w3.org/1999/xlink';

  // a and area of HTML, and a of SVG, are the link elements.
  function isLink(n) {
    return (typeof HTMLAnchorElement !== 'undefined' && n instanceof HTMLAnchorElement) ||
      (typeof HTMLAreaElement !== 'undefined' && n instanceof HTMLAreaElement) ||
      (typeof SVGAElement !== 'undefined' && n instanceof SVGAElement);
  }
  function asciiLower(s) {
    return s.replace(/[A-Z]/g, function (c) { return String.fromCharCode(c.charCodeAt(0) + 32); });
  }
  function hrefOf(link) {
    var href = link.getAttribute('href');
    if (href === null && link instanceof SVGElement) href = link.getAttributeNS(XLINK, 'href');
    return href;
  }

  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = typeof e.composedPath === 'function' ? e.composedPath() : [];
    var link = null;
    for (var i = 0; i < path.length && !link; i++) if (isLink(path[i])) link = path[i];
    if (!link) return;
    var href = hrefOf(link);
    if (!href) return;
    var target = link.getAttribute('target') || '';
    if (!(asciiLower(target) === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(href, link.baseURI || document.baseURI); } catch (_) { return; }
    if (SCHEMES.indexOf(url.protocol) < 0) return;
    e.preventDefault();
    window.__PRAXALO__.opener.openUrl(url.href).catch(function (err) { console.error('open_url failed', err); });
  });
})();
