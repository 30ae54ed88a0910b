// The page-facing bridge global, defined before any page script runs.
// window.__PRAXALO__.core.invoke(name, args) sends one command and resolves with its
// result or rejects with its error text (a plain string). Framework operations are
// addressed "plugin:module|operation" through the same road.
// The transport is the desktop window's script message handler when present, else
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

  function send(cmd, args) {
    var payload = isBytes(args) ? { cmd: String(cmd), bytes: toBase64(args) }
                                : { cmd: String(cmd), args: args === undefined ? {} : args };
    var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.praxalo;
    if (handler) {
      return handler.postMessage(JSON.stringify(payload)).then(
        function (text) { return text === undefined || text === null || text === '' ? null : JSON.parse(text); },
        function (err) { throw (err && err.message !== undefined) ? err.message : String(err); });
    }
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
