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
