'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.join(__dirname, '..', '..');

// Runs a script in a fresh Node.js process (the logger is set up once per process).
function runNode(script, env = {}) {
  const childEnv = { ...process.env, ...env };
  for (const [name, value] of Object.entries(env)) if (value === undefined) delete childEnv[name];
  return spawnSync(process.execPath, ['-e', script], { cwd: root, env: childEnv, encoding: 'utf8', timeout: 20000 });
}

test('exports MAXIMUM_READ_SIZE through require and ESM named imports', async () => {
  const addon = require(root);
  assert.equal(addon.MAXIMUM_READ_SIZE, 1048576);
  assert.equal(typeof addon.initLogging, 'function');
  const esm = await import(path.join(root, 'index.mjs'));
  assert.equal(esm.MAXIMUM_READ_SIZE, 1048576);
  assert.equal(esm.initLogging, addon.initLogging);
});

test('loads in worker threads and the main thread, and the process exits by itself', () => {
  const result = runNode(`
    const { Worker } = require('node:worker_threads');
    const addon = require('.');
    const code = "const { parentPort } = require('node:worker_threads');" +
                 "parentPort.postMessage(require(process.cwd()).MAXIMUM_READ_SIZE)";
    let done = 0;
    for (let i = 0; i < 3; i++) {
      const worker = new Worker(code, { eval: true });
      worker.on('message', (size) => { if (size === addon.MAXIMUM_READ_SIZE) done++; });
      worker.on('exit', () => { if (done === 3) console.log('workers done'); });
    }
  `);
  assert.equal(result.status, 0, result.stderr);
  assert.match(result.stdout, /workers done/);
});

const LOG_LINE = /^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z INFO  ostrel_node::client\] Logging initialized with level (\S+)$/m;

test('initLogging sets up the logger once, with the given level or warn', () => {
  const cases = [
    { script: "require('.').initLogging('info')", level: 'info' },
    { script: "const m = require('.'); m.initLogging('debug'); m.initLogging('trace')", level: 'debug' },
    { script: "require('.').initLogging()", level: null },
    { script: "require('.').initLogging(null)", level: null },
    { script: "require('.').initLogging('error')", env: { OSTREL_LOG: 'info' }, level: 'error' },
    { script: "require('.').initLogging('info')", env: { OSTREL_LOG: 'error' }, level: null },
  ];
  for (const c of cases) {
    const result = runNode(c.script, { OSTREL_LOG: undefined, OSTREL_LOG_STYLE: 'never', ...c.env });
    assert.equal(result.status, 0, result.stderr);
    const lines = result.stderr.split('\n').filter((line) => line.includes('Logging initialized'));
    if (c.level === null) {
      assert.deepEqual(lines, [], c.script);
    } else {
      assert.equal(lines.length, 1, c.script);
      assert.equal(LOG_LINE.exec(lines[0])[1], c.level, c.script);
    }
  }
});

test('initLogging refuses a non-string level, naming the value, and leaves logging unset', () => {
  const result = runNode(`
    const m = require('.');
    for (const level of [42, { level: 'info' }, function verbose() {}, true, []]) {
      try { m.initLogging(level); } catch (e) { console.log(e.code + ' ' + e.message); }
    }
    m.initLogging('info');
  `, { OSTREL_LOG: undefined, OSTREL_LOG_STYLE: 'never' });
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(result.stdout.trim().split('\n'), [
    'StringExpected Failed to convert JavaScript value `42` into a string',
    'StringExpected Failed to convert JavaScript value `{"level":"info"}` into a string',
    'StringExpected Failed to convert JavaScript value `function verbose` into a string',
    'StringExpected Failed to convert JavaScript value `true` into a string',
    'StringExpected Failed to convert JavaScript value `[]` into a string',
  ]);
  assert.match(result.stderr, /Logging initialized with level info/);
});

test('nothing is written to standard error before logging is set up', () => {
  const result = runNode("require('.')", { OSTREL_LOG: 'trace' });
  assert.equal(result.status, 0);
  assert.equal(result.stderr, '');
});
