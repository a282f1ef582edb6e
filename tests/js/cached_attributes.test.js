'use strict';
// getAttributes answered from the client's cache on the JavaScript thread: the same records and errors as
// an answer from the server, no request, and a Promise that still settles only after the call returned.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { root, startDataServer, failure } = require('./support');

const { OstrelClient } = require(root);

const TREE = { a: 'x', b: 'yy', c: { d: 'z' } };
const STRANGER = { user: { uid: 1000, gid: 1000 } };

let server;
let client;
let FILE_A;
let FILE_B;

before(async () => {
  server = await startDataServer(TREE);
  const address = `127.0.0.1:${server.port}`;
  // The inode numbers come from another client, so that this one has seen none of them.
  const scout = await OstrelClient.connectDirect({ serverAddress: address });
  FILE_A = (await scout.lookupInode(1, 'a')).inodeId;
  FILE_B = (await scout.lookupInode(1, 'b')).inodeId;
  client = await OstrelClient.connectDirect({ serverAddress: address });
});

after(async () => {
  await server.stop();
});

// The outcome of one call and the requests it cost.
async function counted(call) {
  const before = (await server.traffic()).request_frames;
  let outcome;
  try {
    outcome = { value: await call() };
  } catch (error) {
    outcome = { error: failure(error) };
  }
  return { ...outcome, requests: (await server.traffic()).request_frames - before };
}

test('a second getAttributes answers from the cache with the record the server gave', async () => {
  const cases = [
    { inode: FILE_A, options: undefined, size: 1 },
    { inode: FILE_B, options: STRANGER, size: 2 }, // no permission is checked, either way
  ];
  for (const { inode, options, size } of cases) {
    const loaded = await counted(() => client.getAttributes(inode, options));
    assert.equal(loaded.requests, 1, 'the first call asks the server');
    assert.equal(loaded.value.size, size);
    const cached = await counted(() => client.getAttributes(inode, options));
    assert.equal(cached.requests, 0, 'the second answers from the cache');
    assert.deepEqual(cached.value, loaded.value);
    assert.deepEqual(Object.keys(cached.value), Object.keys(loaded.value));
  }
});

test('an inode that does not exist is asked for every time and rejects the same way', async () => {
  const first = await counted(() => client.getAttributes(987654));
  const second = await counted(() => client.getAttributes(987654));
  assert.deepEqual(first, { error: { code: 'GenericFailure', message: 'NoSuchFile' }, requests: 1 });
  assert.deepEqual(second, first);
});

test('a cached answer settles after the call returned, in the microtask queue', async () => {
  await client.getAttributes(FILE_A);
  const order = [];
  queueMicrotask(() => order.push('queued before'));
  const promise = client.getAttributes(FILE_A).then(() => order.push('settled'));
  order.push('returned');
  assert.ok(promise instanceof Promise);
  await promise;
  assert.deepEqual(order, ['returned', 'queued before', 'settled']);
});

test('arguments are converted before the cache is asked: a bad one still throws at once', () => {
  const cases = [
    { call: () => client.getAttributes('1'), code: 'NumberExpected' },
    { call: () => client.getAttributes(1, { user: { uid: 'x', gid: 0 } }), code: 'NumberExpected' },
  ];
  for (const { call, code } of cases) assert.throws(call, (error) => error.code === code);
});
