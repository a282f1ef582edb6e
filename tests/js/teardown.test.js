'use strict';
// What the add-on does while a worker's environment goes away, at points the tests choose rather than
// wherever a termination happens to land: the teardown probe holds the worker's JavaScript until the worker
// is being terminated, so that the code after it reaches the add-on when the environment no longer runs
// JavaScript.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { buildDir, runNode } = require('./support');

const probePath = path.join(buildDir, 'ostrel_node_teardown_probe.node');

// What the probe writes to flags[0].
const CLOSING = 1;
const TIMED_OUT = 2;

// Runs `script` in a worker with `addon`, `probe`, `flags` (an Int32Array that the main thread reads once the
// worker has ended), `parentPort`, `workerData.address` (a data server's) and `client`, a client of that
// server that has looked up a.txt. The worker is terminated as soon as it posts a message. Prints how the
// worker ended, the flags, and the number of requests that reached the server from then on.
function terminatedWorker(script) {
  const worker = `
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(process.cwd());
    const probe = require(workerData.probe);
    const flags = new Int32Array(workerData.shared);
    addon.OstrelClient.connectDirect({ serverAddress: workerData.address }).then(async (client) => {
      await client.lookupInode(1, 'a.txt');
      ${script}
    });`;
  return runNode(`
    const { Worker } = require('node:worker_threads');
    // Loaded here too, so that the runtime outlives the worker's environment.
    require('.');
    const { startDataServer } = require('./tests/js/support');
    (async () => {
      const server = await startDataServer({ 'a.txt': 'abc' });
      const shared = new SharedArrayBuffer(64);
      const worker = new Worker(${JSON.stringify(worker)},
        { eval: true, workerData: { address: '127.0.0.1:' + server.port, probe: ${JSON.stringify(probePath)}, shared } });
      await new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
      });
      const before = (await server.traffic()).request_frames;
      console.log('worker ended ' + await worker.terminate());
      console.log('flags ' + new Int32Array(shared).join(' '));
      console.log('requests ' + ((await server.traffic()).request_frames - before));
      await server.stop();
    })();
  `, { env: { OSTREL_LOG: undefined } });
}

// The lines that `terminatedWorker` printed, once the process has ended cleanly.
function outcome(result, label) {
  assert.deepEqual({ status: result.status, signal: result.signal, stderr: result.stderr }, { status: 0, signal: null, stderr: '' },
    label);
  const [ended, flags, requests] = result.stdout.trim().split('\n');
  return { ended, flags: flags.split(' ').slice(1).map(Number), requests };
}

test('a module that Node.js refuses with napi_cannot_run_js finds its environment closing as the add-on does', () => {
  // The probe declares the experimental Node-API version, which Node.js 20 refuses that way; the add-on,
  // of version 9, is refused with napi_pending_exception.
  const { ended, flags } = outcome(terminatedWorker(`
    parentPort.postMessage('holding');
    probe.waitUntilClosing(flags);`));
  assert.equal(ended, 'worker ended 1');
  assert.notEqual(flags[0], TIMED_OUT, 'the probe never saw the environment close');
  assert.equal(flags[0], CLOSING);
});

test('a call made after its worker began to close does nothing: no logger, no request, no Promise, no throw', () => {
  // Each call's outcome goes to a flag of its own: 1 for a value returned, 2 for a throw. The termination
  // takes effect only at the next check in a JavaScript function or loop, so all of them run, and flags[1]
  // is set once they have.
  const calls = [
    "addon.initLogging('debug')",
    'client.getAttributes(7)',
    'client.lookupInode(1, name, options)',
    'client.writeData(2, 0, data)',
    'client.closeDirectory(1, 1)',
    'client.listDelegations()',
    'addon.OstrelClient.connectDirect(config)',
  ];
  const { ended, flags, requests } = outcome(terminatedWorker(`
    const name = 'b.txt';
    const options = { user: { uid: 0, gid: 0 } };
    const data = Buffer.from('x');
    const config = { serverAddress: workerData.address };
    parentPort.postMessage('holding');
    probe.waitUntilClosing(flags);
    ${calls.map((call, index) => `try { flags[${index + 2}] = ${call} === undefined ? 0 : 1; } catch { flags[${index + 2}] = 2; }`).join('\n')}
    flags[1] = 1;`));
  assert.equal(ended, 'worker ended 1');
  assert.deepEqual(flags.slice(0, calls.length + 2), [CLOSING, 1, ...calls.map(() => 0)]);
  assert.equal(requests, 'requests 0');
});

test('a worker terminated while the add-on reads its arguments ends alone, without a fatal error', () => {
  // The getter holds the worker inside the argument conversion, then loops until the termination is thrown
  // there: the conversion fails with the termination pending, which the add-on then throws while Node-API
  // refuses every throw.
  const holding = (property) =>
    `{ get ${property}() { parentPort.postMessage('holding'); probe.waitUntilClosing(flags); for (;;) flags[1]++; } }`;
  const cases = [
    ['options', `client.getAttributes(1, ${holding('user')})`],
    ['a record', `addon.OstrelClient.connectDirect(${holding('serverAddress')})`],
  ];
  for (const [what, call] of cases) {
    const { ended, flags } = outcome(terminatedWorker(`${call}; flags[2] = 1;`), what);
    assert.equal(ended, 'worker ended 1', what);
    // Held, then looping until terminated, so never past the call.
    const [seen, loops, after] = flags;
    assert.deepEqual({ seen, looped: loops > 0, after }, { seen: CLOSING, looped: true, after: 0 }, what);
  }
});
