// The dialogs' page script: confirm answers through a native box, as a promise that
// resolves with whether OK was pressed.
(function () {
  'use strict';
  window.confirm = function (message) {
    return window.__PRAXALO__.core.invoke('plugin:dialog|message',
      { message: String(message === undefined ? '' : message), buttons: 'OkCancel' });
  };
})();
