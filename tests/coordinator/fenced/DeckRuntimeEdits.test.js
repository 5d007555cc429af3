'use strict';
// The deck runtime's edit functions in Node.js: the same table the application's JavaScriptCore
// runs (DeckRuntimeEditTest), so that pages and the application agree.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const source = process.env.DECK_RUNTIME;
const text = fs.readFileSync(source, 'utf8');
const begin = text.indexOf('/* DUDODOZO-PURE-BEGIN'), end = text.indexOf('/* DUDODOZO-PURE-END */');
const context = {};
vm.createContext(context);
vm.runInContext(text.slice(begin, end), context);

const run = require(path.join(__dirname, 'DeckRuntimeEditCases.js'));
const cases = JSON.parse(fs.readFileSync(path.join(__dirname, 'DeckRuntimeEditCases.json'), 'utf8'));

test('every edit case of the table', () => {
  assert.deepStrictEqual(run(context.Dudodozo, cases), []);
});

test('the coordinator interface declares single-slide admission', () => {
  assert.strictEqual(context.Dudodozo.coordinatorABI.slideAdmissionVersion, 1);
  for (const [name, arity] of Object.entries(context.Dudodozo.coordinatorABI.functions)) {
    assert.strictEqual(context.Dudodozo[name].length, arity, name);
  }
});
