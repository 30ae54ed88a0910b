// Runs the page's main script in a sandbox whose document only answers the
// start-up wiring, so that its pure helpers can be called from node:test.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

function loadMainScript() {
  const element = () => ({
    addEventListener() {}, querySelector: () => element(), classList: { add() {}, remove() {} }, style: {},
  });
  const sandbox = {
    console,
    document: { getElementById: element, querySelectorAll: () => [], addEventListener() {} },
    MutationObserver: class { observe() {} },
    pdfjsLib: { GlobalWorkerOptions: {} },
    localStorage: { getItem: () => null, setItem() {} },
  };
  vm.createContext(sandbox);
  const source = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'main.js'), 'utf8');
  // Top-level function declarations become properties of the sandbox.
  vm.runInContext(source, sandbox, { filename: 'main.js' });
  return sandbox;
}

module.exports = { loadMainScript };
