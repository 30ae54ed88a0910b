// The expense amount as typed in the accounting form: the French ways of
// writing an amount give its exact number of cents, anything else none.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadMainScript } = require('./main-script.js');

const page = loadMainScript();

test('lireMontantCents reads the amount typed, to the cent, or nothing', () => {
  const cases = [
    ['19,99', 1999], ['19.99', 1999], ['1 234,56', 123456], ['1\u00a0234,56', 123456], ['1\u202f234,56', 123456],
    ['12,50 €', 1250], ['12,50€', 1250], ['12,50\u00a0€', 1250], ['12 €', 1200], ['  7,5  ', 750], ['0,05', 5],
    ['1234567', 123456700], ['1 234 567', 123456700], ['007', 700], ['0', 0],
    // read from the digits, never through a binary product
    ['1.15', 115], ['4,35', 435], ['1 000 000,01', 100000001],
    // the largest amount whose cents are still exact, and the first one past it
    ['90071992547409,91', 9007199254740991], ['90071992547409,92', null],
    ['12,345', null], ['1.005', null], ['1.234,56', null], ['1,234.56', null], ['1 234.567', null],
    ['12 34', null], ['1234 567', null], ['1  234', null], ['12,', null], [',50', null], ['.5', null],
    ['12,5,0', null], ['12 €50', null], ['€12', null], ['12 $', null], ['12 euros', null], ['-5', null], ['+3', null],
    ['1e3', null], ['0x10', null], ['Infinity', null], ['', null], ['   ', null], ['١٢', null], ['１２', null],
  ];
  for (const [texte, attendu] of cases) assert.equal(page.lireMontantCents(texte), attendu, JSON.stringify(texte));
});
