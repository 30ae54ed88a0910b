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

  function send(cmd, args) {
    var payload = { cmd: String(cmd), args: args === undefined ? {} : args };
    var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.praxalo;
    if (handler) {
      return handler.postMessage(JSON.stringify(payload)).then(
        function (text) { return text === undefined || text === null || text === '' ? null : JSON.parse(text); },
        function (err) { throw (err && err.message !== undefined) ? err.message : String(err); });
    }
    return fetch('/ipc', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Praxalo-Token': window.__PRAXALO_TOKEN__ || '' },
      body: JSON.stringify(payload)
    }).then(function (r) { return r.json(); }, function (e) { throw String(e && e.message || e); })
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
