// Runs the page's main script in a sandbox whose document only answers the
// start-up wiring, and gives the page's test seam, so that its pure helpers can
// be called from node:test.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

function loadMainScript() {
  const element = () => ({
    addEventListener() {}, querySelector: () => element(), classList: { add() {}, remove() {}, toggle() {} }, style: {}, validity: {},
  });
  const sandbox = {
    console,
    document: { getElementById: element, querySelector: element, querySelectorAll: () => [], addEventListener() {} },
    MutationObserver: class { observe() {} takeRecords() { return []; } },
    pdfjsLib: { GlobalWorkerOptions: {} },
    localStorage: { getItem: () => null, setItem() {} },
  };
  vm.createContext(sandbox);
  const source = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'main.js'), 'utf8');
  vm.runInContext(source, sandbox, { filename: 'main.js' });
  return sandbox.praxaloTests;
}

module.exports = { loadMainScript };
