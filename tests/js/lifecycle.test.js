'use strict';
// The life of a client beyond single calls: collected once JavaScript lets go of it (its connections
// close), used from a worker thread, alive when the process ends, and a result id that no JavaScript
// number can name.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { root, startDataServer, Proxy, rewriteNested, protoFields, varint, runNode } = require('./support');

const { OstrelClient } = require(root);

test('a collected client closes its connections; failed and thrown calls leave it collectable', () => {
  const result = runNode(`
    const { OstrelClient } = require('.');
    const { startDataServer, Proxy } = require('./tests/js/support');
    (async () => {
      const server = await startDataServer({ 'a.txt': 'a' });
      const proxy = await new Proxy(server.port).listen();
      let collected = false;
      const registry = new FinalizationRegistry(() => { collected = true; });
      await (async () => {
        const client = await OstrelClient.connectDirect({ serverAddress: '127.0.0.1:' + proxy.port });
        registry.register(client, 'client');
        await client.lookupInode(1, 'a.txt');
        await client.getAttributes(987654).catch(() => {});
        try { client.getAttributes('one'); } catch {}
      })();
      console.log('opened ' + proxy.opened + ', open ' + proxy.open);
      for (let round = 0; round < 200 && !collected; round++) {
        globalThis.gc();
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
      console.log('collected ' + collected);
      await proxy.allClosed();
      console.log('open ' + proxy.open);
      proxy.close();
      await server.stop();
    })();
  `, { args: ['--expose-gc'] });
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(result.stdout.trim().split('\n'), ['opened 1, open 1', 'collected true', 'open 0']);
});

test('clients work in worker threads and the main thread, and the process ends by itself', () => {
  const result = runNode(`
    const { Worker } = require('node:worker_threads');
    const { OstrelClient } = require('.');
    const { startDataServer } = require('./tests/js/support');
    (async () => {
      const server = await startDataServer({ 'a.txt': 'abc' });
      const address = '127.0.0.1:' + server.port;
      const kept = await OstrelClient.connectDirect({ serverAddress: address });
      const code = "const { parentPort, workerData } = require('node:worker_threads');" +
        "const { OstrelClient } = require(process.cwd());" +
        "OstrelClient.connectDirect({ serverAddress: workerData })" +
        "  .then((client) => client.lookupInode(1, 'a.txt'))" +
        "  .then((found) => parentPort.postMessage(found.attributes.size));";
      const sizes = await Promise.all([0, 1].map(() => new Promise((resolve, reject) => {
        const worker = new Worker(code, { eval: true, workerData: address });
        worker.once('message', resolve);
        worker.once('error', reject);
      })));
      console.log('sizes ' + sizes.join(' '));
      console.log('main ' + (await kept.lookupInode(1, 'a.txt')).attributes.size);
      await server.stop();
    })();
  `);
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(result.stdout.trim().split('\n'), ['sizes 3 3', 'main 3']);
});

test('an inode id above 2^53-1 in a result rejects instead of naming another inode', async () => {
  const server = await startDataServer({});
  // The server names the client's own directory; the proxy makes that id one no number can name exactly.
  const huge = 2n ** 60n + 1n;
  const proxy = await new Proxy(server.port, (response) => {
    if (!protoFields(response).some((field) => field.number === 206)) return response;
    return rewriteNested(response, 206, (mount) => Buffer.concat([
      ...protoFields(mount).filter((field) => field.number !== 2).map((field) => field.raw),
      varint(2 << 3), varint(huge),
    ]));
  }).listen();
  try {
    const client = await OstrelClient.connectDirect({ serverAddress: `127.0.0.1:${proxy.port}` });
    // The root's attributes are cached from the start: a lookup is the first request, made after the
    // connection's handshake.
    assert.equal(await client.lookupInode(1, 'missing'), null);
    assert.throws(() => client.listDelegations(), {
      code: 'GenericFailure',
      message: `Inode id ${huge} is above 9007199254740991 and has no exact JavaScript number`,
    });
  } finally {
    proxy.close();
    await server.stop();
  }
});

test('the process exits cleanly while calls are pending, from the main thread and from a terminated worker', () => {
  // A data server that accepts and never answers: every call stays pending until the environment goes.
  const pending = (then) => `
    const net = require('node:net');
    const { OstrelClient } = require(${JSON.stringify(root)});
    const silent = net.createServer((socket) => {
      socket.on('error', () => {});
      connected();
    }).listen(0, '127.0.0.1', async () => {
      const client = await OstrelClient.connectDirect({ serverAddress: '127.0.0.1:' + silent.address().port });
      for (let i = 0; i < 50; i++) client.lookupInode(1, 'name' + i).finally(() => console.log('settled'));
    });
    let once = false;
    function connected() { if (!once) { once = true; ${then} } }`;
  const cases = [
    ['main thread', pending('process.exit(0)')],
    ['worker', `
      const { Worker } = require('node:worker_threads');
      const worker = new Worker(${JSON.stringify(pending("require('node:worker_threads').parentPort.postMessage('calling')"))},
        { eval: true });
      worker.once('message', () => worker.terminate().then((code) => console.log('worker ended ' + code)));`],
  ];
  for (const [where, script] of cases) {
    const result = runNode(script);
    assert.deepEqual({ status: result.status, signal: result.signal, stderr: result.stderr }, { status: 0, signal: null, stderr: '' }, where);
    assert.doesNotMatch(result.stdout, /settled/, where);
    if (where === 'worker') assert.equal(result.stdout.trim(), 'worker ended 1');
  }
});

test('terminating workers in the middle of calls ends only the workers; the process goes on with its own client', () => {
  // Callers of two kinds, calling without end until their worker is terminated: a synchronous loop (a call
  // that throws at once, one that reads a record, now and then one that goes to the server), and awaited
  // chains of a create and a write. Each round ends its worker a little later than the one before.
  const callers = {
    loop: `
      for (let i = 0; ; i++) {
        try { client.getAttributes('one'); } catch {}
        client.getAttributes(1, { user: { uid: 1, gid: 1 } });
        if (i % 50 === 0) client.lookupInode(1, 'a.txt').catch(() => {});
      }`,
    chain: `
      for (let i = 0; ; i++) {
        await client.create(1, 'w' + workerData.round + '-' + i, { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 })
          .then((made) => client.writeData(made.inodeId, 0, Buffer.from('data')))
          .catch(() => {});
      }`,
  };
  const worker = (calls) => `
    const { parentPort, workerData } = require('node:worker_threads');
    const { OstrelClient } = require(process.cwd());
    OstrelClient.connectDirect({ serverAddress: workerData.address }).then(async (client) => {
      await client.lookupInode(1, 'a.txt');
      parentPort.postMessage('calling');
      ${calls}
    });`;
  const result = runNode(`
    const { Worker } = require('node:worker_threads');
    const { OstrelClient } = require('.');
    const { startDataServer } = require('./tests/js/support');
    const workers = ${JSON.stringify(Object.values(callers).map(worker))};
    (async () => {
      const server = await startDataServer({ 'a.txt': 'abc' });
      const address = '127.0.0.1:' + server.port;
      const own = await OstrelClient.connectDirect({ serverAddress: address });
      let terminated = 0;
      for (let round = 0; round < 20; round++) {
        for (const code of workers) {
          const running = new Worker(code, { eval: true, workerData: { address, round } });
          await new Promise((resolve, reject) => {
            running.once('message', resolve);
            running.once('error', reject);
          });
          await new Promise((resolve) => setTimeout(resolve, round % 5));
          if ((await running.terminate()) === 1) terminated++;
        }
      }
      console.log('terminated ' + terminated);
      const made = await own.create(1, 'after', { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 });
      console.log('main ' + (await own.lookupInode(1, 'a.txt')).attributes.size + ' ' +
        (await own.getAttributes(made.inodeId)).inodeType);
      await server.stop();
    })();
  `, { timeout: 120000 });
  assert.deepEqual({ status: result.status, signal: result.signal, stderr: result.stderr }, { status: 0, signal: null, stderr: '' });
  assert.deepEqual(result.stdout.trim().split('\n'), ['terminated 40', 'main 3 File']);
});

test('calls that end after their worker was terminated settle nothing, and their client is then released', () => {
  // The proxy holds the server's answers until the worker is gone: every call is still running then, and
  // all of them end afterwards, on the runtime, once the answers flow.
  const result = runNode(`
    const { Worker } = require('node:worker_threads');
    const { startDataServer, Proxy } = require('./tests/js/support');
    // Loaded here too, so that the runtime outlives the worker's environment.
    require('.');
    (async () => {
      const server = await startDataServer({ 'a.txt': 'abc' });
      const proxy = (await new Proxy(server.port).listen()).hold();
      const connected = new Promise((resolve) => proxy.server.once('connection', resolve));
      const worker = new Worker(\`
        const { parentPort, workerData } = require('node:worker_threads');
        const { OstrelClient } = require(process.cwd());
        OstrelClient.connectDirect({ serverAddress: workerData }).then((client) => {
          for (let i = 0; i < 20; i++) client.lookupInode(1, i % 2 ? 'a.txt' : 'name' + i).finally(() => console.log('settled'));
          parentPort.postMessage('calling');
        });\`, { eval: true, workerData: '127.0.0.1:' + proxy.port });
      await new Promise((resolve) => worker.once('message', resolve));
      await connected;
      console.log('worker ended ' + (await worker.terminate()));
      proxy.release();
      // Only the release of the client, on the runtime once its last call ended, closes its connection.
      await proxy.allClosed();
      console.log('closed ' + proxy.opened);
      proxy.close();
      await server.stop();
    })();
  `);
  assert.deepEqual({ status: result.status, signal: result.signal, stderr: result.stderr }, { status: 0, signal: null, stderr: '' });
  assert.deepEqual(result.stdout.trim().split('\n'), ['worker ended 1', 'closed 1']);
});

test('a collected client syncs what it wrote once, then closes its connections', () => {
  const result = runNode(`
    const { OstrelClient } = require('.');
    const { startDataServer, Proxy } = require('./tests/js/support');
    (async () => {
      const server = await startDataServer({ 'notes.txt': '..........' });
      const proxy = await new Proxy(server.port).listen();
      let collected = false;
      const registry = new FinalizationRegistry(() => { collected = true; });
      let inode;
      await (async () => {
        const client = await OstrelClient.connectDirect({ serverAddress: '127.0.0.1:' + proxy.port });
        registry.register(client, 'client');
        inode = (await client.lookupInode(1, 'notes.txt')).inodeId;
        await client.openFile(inode, 2);
        // Neither synced nor released: only the client's last sync can take these bytes to the server.
        await client.writeData(inode, 2, Buffer.from('written'));
      })();
      while (!collected) {
        globalThis.gc();
        await new Promise((resolve) => setImmediate(resolve));
      }
      console.log('collected');
      await proxy.allClosed();
      console.log('open ' + proxy.open);
      // A client of its own, straight to the server: what it reads is what the server holds.
      const reader = await OstrelClient.connectDirect({ serverAddress: '127.0.0.1:' + server.port });
      console.log((await reader.readInode(inode, 0, 100)).toString());
      proxy.close();
      await server.stop();
    })();
  `, { args: ['--expose-gc'] });
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(result.stdout.trim().split('\n'), ['collected', 'open 0', '..written.']);
});
