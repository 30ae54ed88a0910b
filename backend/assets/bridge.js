// The page-facing bridge global, defined before any page script runs.
// window.__PRAXALO__.core.invoke(name, args) sends one command and resolves with its
// result or rejects with its error text (a plain string). Framework operations are
// addressed "plugin:module|operation" through the same road.
// The transport is the desktop window's relay to its script message handler when the
// window flagged itself (window.__PRAXALO_DESKTOP__), else
// the headless server's /ipc endpoint (whose token the server writes into
// window.__PRAXALO_TOKEN__ before this script).
(function () {
  'use strict';
  if (window.__PRAXALO__) return;

  // Raw bytes (an ArrayBuffer or a typed array) travel as base64 under "bytes"; the
  // backend refuses them for every command, which all take named JSON arguments.
  function isBytes(v) {
    return v instanceof ArrayBuffer || (typeof ArrayBuffer.isView === 'function' && ArrayBuffer.isView(v));
  }
  function toBase64(v) {
    var bytes = v instanceof ArrayBuffer ? new Uint8Array(v) : new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }

  // The desktop window: each request goes out as a DOM event to the window's relay,
  // which posts it to the backend and answers with a reply event of the same id.
  var pending = {};
  var nextId = 1;
  if (window.__PRAXALO_DESKTOP__) {
    window.addEventListener('praxalo-reply', function (e) {
      var m;
      try { m = JSON.parse(String(e.detail)); } catch (_) { return; }
      var p = pending[m.id];
      if (!p) return;
      delete pending[m.id];
      if (Object.prototype.hasOwnProperty.call(m, 'err')) { p.reject(String(m.err)); return; }
      var text = m.ok;
      try { p.resolve(text === undefined || text === null || text === '' ? null : JSON.parse(text)); }
      catch (err) { p.reject(String(err)); }
    });
  }
  function desktopSend(text) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      pending[id] = { resolve: resolve, reject: reject };
      window.dispatchEvent(new CustomEvent('praxalo-request', { detail: JSON.stringify({ id: id, body: text }) }));
    });
  }

  function send(cmd, args) {
    var payload = isBytes(args) ? { cmd: String(cmd), bytes: toBase64(args) }
                                : { cmd: String(cmd), args: args === undefined ? {} : args };
    if (window.__PRAXALO_DESKTOP__) return desktopSend(JSON.stringify(payload));
    var token = window.__PRAXALO_TOKEN__ || '';
    var request = isBytes(args)
      ? { method: 'POST', body: args,
          headers: { 'Content-Type': 'application/octet-stream', 'X-Praxalo-Cmd': String(cmd), 'X-Praxalo-Token': token } }
      : { method: 'POST', body: JSON.stringify(payload),
          headers: { 'Content-Type': 'application/json', 'X-Praxalo-Token': token } };
    return fetch('/ipc', request).then(function (r) { return r.json(); }, function (e) { throw String(e && e.message || e); })
      .then(function (reply) {
        if (Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
        return reply.ok;
      });
  }

  function invoke(cmd, args) {
    try { return send(cmd, args); } catch (e) { return Promise.reject(String(e && e.message || e)); }
  }

  function Update(meta) {
    this.version = meta.version;
    this.currentVersion = meta.currentVersion;
    this.date = meta.date;
    this.body = meta.body;
  }
  Update.prototype.downloadAndInstall = function (onEvent) {
    var self = this;
    if (typeof onEvent === 'function') onEvent({ event: 'Started', data: { contentLength: null } });
    return invoke('plugin:updater|download_and_install', { version: self.version }).then(function (r) {
      if (typeof onEvent === 'function') onEvent({ event: 'Finished', data: {} });
      return r;
    });
  };

  window.__PRAXALO__ = Object.freeze({
    core: Object.freeze({ invoke: invoke }),
    app: Object.freeze({
      getVersion: function () { return invoke('plugin:app|version', {}); },
      getName: function () { return invoke('plugin:app|name', {}); }
    }),
    updater: Object.freeze({
      check: function () {
        return invoke('plugin:updater|check', {}).then(function (meta) { return meta ? new Update(meta) : null; });
      }
    }),
    process: Object.freeze({
      restart: function () { return invoke('plugin:process|restart', {}); },
      exit: function (code) { return invoke('plugin:process|exit', { code: code || 0 }); }
    }),
    opener: Object.freeze({
      openUrl: function (url) { return invoke('plugin:opener|open_url', { url: url }); }
    }),
    dialog: Object.freeze({
      message: function (text) { return invoke('plugin:dialog|message', { message: String(text) }); }
    })
  });
})();
