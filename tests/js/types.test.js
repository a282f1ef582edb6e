'use strict';
// index.d.ts against the add-on: it compiles for ES-module and CommonJS users (tests/types), and it
// declares exactly the names the loaded add-on has.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const ts = require('typescript');
const { root } = require('./support');

const addon = require(root);

test('the declarations compile for ES-module and CommonJS users and refuse misuse', () => {
  const configPath = path.join(root, 'tests', 'types', 'tsconfig.json');
  const host = { ...ts.sys, onUnRecoverableConfigFileDiagnostic: (diagnostic) => assert.fail(diagnostic.messageText) };
  const config = ts.getParsedCommandLineOfConfigFile(configPath, {}, host);
  const program = ts.createProgram(config.fileNames, config.options);
  const diagnostics = ts.getPreEmitDiagnostics(program).map((diagnostic) => {
    const text = ts.flattenDiagnosticMessageText(diagnostic.messageText, '\n');
    if (!diagnostic.file) return text;
    const { line } = diagnostic.file.getLineAndCharacterOfPosition(diagnostic.start);
    return `${path.basename(diagnostic.file.fileName)}:${line + 1}: ${text}`;
  });
  assert.deepEqual(diagnostics, []);
});

test('the declarations name what the add-on exports, and every method of the class', () => {
  const file = path.join(root, 'index.d.ts');
  const program = ts.createProgram([file], { strict: true, noEmit: true, types: ['node'] });
  const source = program.getSourceFile(file);
  // The users' compile skips declaration files; this checks the package's own one.
  assert.deepEqual(ts.getPreEmitDiagnostics(program, source).map((d) => ts.flattenDiagnosticMessageText(d.messageText, '\n')), []);
  const checker = program.getTypeChecker();
  const moduleSymbol = checker.getSymbolAtLocation(source);
  const exported = checker.getExportsOfModule(moduleSymbol);
  const values = exported.filter((symbol) => symbol.flags & ts.SymbolFlags.Value).map((symbol) => symbol.name);
  assert.deepEqual(values.sort(), Object.keys(addon).sort());

  const cls = exported.find((symbol) => symbol.name === 'OstrelClient');
  const members = (table) => [...table.values()]
    .filter((symbol) => symbol.flags & ts.SymbolFlags.Method).map((symbol) => symbol.name).sort();
  assert.deepEqual(members(cls.exports), ['connect', 'connectDirect']);
  const { OstrelClient } = addon;
  assert.deepEqual(members(cls.members), Object.keys(OstrelClient.prototype).sort());
  assert.equal(typeof OstrelClient.connect, 'function');
  assert.equal(typeof OstrelClient.connectDirect, 'function');
});
