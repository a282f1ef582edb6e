'use strict';
// The methods of a client made by connectDirect against the test data server: results and their records,
// errors thrown before any Promise versus Promises rejected, and many calls at once.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { root, startDataServer, failure } = require('./support');

const { OstrelClient } = require(root);

const TREE = { 'hello.txt': 'hello world', docs: { 'a.txt': 'a' }, link: { $symlink: 'hello.txt' } };
const ATTRIBUTE_KEYS = ['inodeId', 'inodeType', 'size', 'uid', 'gid', 'mode', 'nlink', 'ctimeMs', 'atimeMs', 'mtimeMs',
  'btimeMs'];
const STRANGER = { user: { uid: 1000, gid: 1000 } };

let server;
let client;
let hello; // the lookup answer of hello.txt

before(async () => {
  server = await startDataServer(TREE);
  client = await OstrelClient.connectDirect({ serverAddress: `127.0.0.1:${server.port}` });
  hello = await client.lookupInode(1, 'hello.txt');
});

after(async () => {
  await server.stop();
});

test('connectDirect resolves with an instance of the class', () => {
  assert.ok(client instanceof OstrelClient);
  assert.equal(Object.getPrototypeOf(client), OstrelClient.prototype);
});

test('getAttributes resolves with the inode\'s record, its properties in order', async () => {
  const root = await client.getAttributes(1);
  assert.deepEqual(Object.keys(root), ATTRIBUTE_KEYS);
  assert.equal(root.inodeId, 1);
  assert.equal(root.inodeType, 'Directory');
  assert.equal(root.mode & 0o777, 0o755);
  for (const time of ['ctimeMs', 'atimeMs', 'mtimeMs', 'btimeMs']) {
    assert.ok(Number.isInteger(root[time]) && root[time] > Date.UTC(2020, 0, 1), time);
  }
  const file = await client.getAttributes(hello.inodeId, STRANGER);
  assert.deepEqual({ type: file.inodeType, size: file.size, nlink: file.nlink }, { type: 'File', size: 11, nlink: 1 });
  assert.ok(!('rdev' in file) && !('symlinkTarget' in file));
});

test(
    'records are plain objects of their own writable, enumerable data properties, whether loaded or cached',
    async () => {
      const loaded = await client.getAttributes(hello.inodeId);
      const cached = await client.getAttributes(hello.inodeId);
      for (const record of [loaded, cached, hello]) {
        assert.equal(Object.getPrototypeOf(record), Object.prototype);
        for (const [key, value] of Object.entries(record)) {
          assert.deepEqual(
              Object.getOwnPropertyDescriptor(record, key), {
                value,
                writable: true,
                enumerable: true,
                configurable: true,
              },
              key);
        }
      }
      assert.notEqual(loaded, cached);
      assert.deepEqual(cached, loaded);
    });

test('lookupInode resolves with the inode and its attributes, or null for a missing name', async () => {
  assert.deepEqual(Object.keys(hello), ['inodeId', 'attributes']);
  assert.equal(hello.attributes.inodeId, hello.inodeId);
  assert.deepEqual(Object.keys(hello.attributes), ATTRIBUTE_KEYS);
  const link = await client.lookupInode(1, 'link');
  assert.equal(link.attributes.inodeType, 'Symlink');
  assert.equal(link.attributes.symlinkTarget, 'hello.txt');
  assert.deepEqual(Object.keys(link.attributes), [...ATTRIBUTE_KEYS, 'symlinkTarget']);
  assert.equal(await client.lookupInode(1, 'missing'), null);
  const docs = await client.lookupInode(1, 'docs');
  assert.equal((await client.lookupInode(docs.inodeId, 'a.txt')).attributes.size, 1);
});

test('a file-system error rejects with code GenericFailure and the error\'s debug text', async () => {
  const cases = [
    { call: () => client.getAttributes(987654), message: 'NoSuchFile' },
    { call: () => client.checkAccess(hello.inodeId, 2, STRANGER), message: 'InsufficientPermissions' },
    { call: () => client.lookupInode(hello.inodeId, 'x'), message: 'NotDirectory' },
  ];
  for (const { call, message } of cases) {
    const promise = call();
    assert.ok(promise instanceof Promise);
    await assert.rejects(promise, (error) => {
      assert.ok(error instanceof Error);
      assert.deepEqual(failure(error), { code: 'GenericFailure', message });
      return true;
    });
  }
});

test('checkAccess, sync, checkinAll and listImmutableSubtrees resolve with their results', async () => {
  assert.equal(await client.checkAccess(hello.inodeId, 4, STRANGER), undefined);
  assert.equal(await client.checkAccess(1, 7), undefined);
  assert.equal(await client.sync(), undefined);
  assert.deepEqual(await client.listImmutableSubtrees(), []);
  const count = await client.checkinAll();
  assert.ok(Number.isInteger(count) && count >= 0);
});

test('listDelegations answers at once with records: a checked-out inode is listed, after checkinAll our own', async () => {
  const docs = (await client.lookupInode(1, 'docs')).inodeId;
  await client.checkout(docs);
  const delegations = client.listDelegations();
  assert.ok(Array.isArray(delegations));
  assert.ok(delegations.some((delegation) => delegation.inodeId === docs && delegation.state === 'Active'));
  for (const delegation of delegations) {
    assert.deepEqual(Object.keys(delegation), ['inodeId', 'state']);
    assert.ok(['Pending', 'Active', 'Removing', 'CheckinInProgress'].includes(delegation.state));
  }
  // The server takes every delegation back, and the client forgets them but takes its own directory back.
  const own = delegations.filter((delegation) => delegation.inodeId !== docs);
  assert.equal(own.length, 1);
  await client.checkinAll();
  assert.deepEqual(client.listDelegations(), own);
});

test('a bad argument throws at once and makes no Promise', () => {
  const numberExpected = (type) => ({
    code: 'NumberExpected',
    message: `Failed to convert JavaScript value of type \`${type}\` into a signed 64-bit integer`,
  });
  const cases = [
    { call: () => client.getAttributes('1'), error: numberExpected('string') },
    { call: () => client.getAttributes(), error: numberExpected('undefined') },
    { call: () => client.lookupInode(1n, 'a'), error: numberExpected('bigint') },
    { call: () => client.lookupInode(1, 5), error: { code: 'StringExpected', message: 'Failed to convert JavaScript value `5` into a string' } },
    { call: () => client.lookupInode(1, { a: [1] }), error: { code: 'StringExpected', message: 'Failed to convert JavaScript value `{"a":[1]}` into a string' } },
    { call: () => client.lookupInode(1, function named() {}), error: { code: 'StringExpected', message: 'Failed to convert JavaScript value `function named` into a string' } },
    { call: () => client.checkAccess(1), error: { code: 'NumberExpected', message: 'Failed to convert JavaScript value of type `undefined` into an unsigned 32-bit integer' } },
  ];
  for (const { call, error } of cases) assert.throws(call, (thrown) => {
    assert.deepEqual(failure(thrown), error);
    return true;
  });
});

test('operation options: absent, empty or without a user mean no caller; a bad user throws', async () => {
  for (const options of [undefined, null, {}, { user: undefined }, 5, 'text']) {
    assert.equal((await client.getAttributes(1, options)).inodeId, 1, String(options));
  }
  // Extra arguments are ignored.
  assert.equal((await client.getAttributes(1, {}, 'extra')).inodeId, 1);
  const cases = [
    { options: { user: {} }, error: { code: 'InvalidArg', message: 'Missing field `uid` on OperationOptions.user' } },
    { options: { user: { uid: 1 } }, error: { code: 'InvalidArg', message: 'Missing field `gid` on OperationOptions.user' } },
    { options: { user: { uid: 'a', gid: 1 } }, error: { code: 'NumberExpected', message: 'Failed to convert JavaScript value of type `string` into an unsigned 32-bit integer on UnixUser.uid on OperationOptions.user' } },
    { options: { user: { uid: 1, gid: null } }, error: { code: 'NumberExpected', message: 'Failed to convert JavaScript value of type `null` into an unsigned 32-bit integer on UnixUser.gid on OperationOptions.user' } },
    { options: { user: null }, error: { code: 'ObjectExpected', message: 'Failed to read `UnixUser` from null on OperationOptions.user' } },
  ];
  for (const { options, error } of cases) {
    assert.throws(() => client.getAttributes(1, options), (thrown) => {
      assert.deepEqual(failure(thrown), error);
      return true;
    });
  }
  const getterFailure = new Error('the getter failed');
  assert.throws(() => client.getAttributes(1, { get user() { throw getterFailure; } }), (thrown) => thrown === getterFailure);
});

test('inode ids pass only while a JavaScript number names them exactly', async () => {
  for (const inode of [2 ** 53, 2 ** 64, -1, -(2 ** 53)]) {
    assert.throws(() => client.getAttributes(inode), { code: 'InvalidArg' }, String(inode));
    assert.throws(() => client.lookupInode(inode, 'a'), { code: 'InvalidArg' }, String(inode));
  }
  assert.throws(() => client.getAttributes(2 ** 53), {
    message: 'Inode id 9007199254740992 is outside 0 to 9007199254740991, the range in which a JavaScript number names one id exactly',
  });
  // The largest exact id goes to the server, which has no such inode.
  await assert.rejects(client.getAttributes(2 ** 53 - 1), { code: 'GenericFailure', message: 'NoSuchFile' });
});

test('an id, handle or offset that is not an integer throws at once, as one out of range does', () => {
  const numbers = [[1.9, '1.9'], [-0.5, '-0.5'], [NaN, 'NaN'], [Infinity, 'Infinity'], [-Infinity, '-Infinity']];
  const calls = [
    ['Inode id', (x) => client.getAttributes(x)],
    ['Inode id', (x) => client.lookupInode(x, 'a')],
    ['Inode id', (x) => client.rename(1, 'a', x, 'b')],
    ['Inode id', (x) => client.closeDirectory(x, 1)],
    ['File handle', (x) => client.readDirectory(1, x, 10)],
    ['File handle', (x) => client.releaseFile(1, x)],
    ['File handle', (x) => client.closeDirectory(1, x)],
    ['Offset', (x) => client.readInode(hello.inodeId, x, 1)],
    ['Offset', (x) => client.writeData(hello.inodeId, x, Buffer.from('x'))],
  ];
  for (const [noun, call] of calls) {
    for (const [number, shown] of numbers) {
      assert.throws(() => call(number), (thrown) => {
        assert.deepEqual(failure(thrown), { code: 'InvalidArg', message: `${noun} ${shown} is not an integer` });
        return true;
      }, `${call} with ${shown}`);
    }
  }
});

test('a thousand calls at once each settle with their own answer', async () => {
  const names = ['hello.txt', 'docs', 'link', 'missing'];
  const expected = await Promise.all(names.map((name) => client.lookupInode(1, name)));
  const calls = [];
  for (let index = 0; index < 1000; index++) {
    const which = index % (names.length + 1);
    calls.push(which === names.length
      ? client.getAttributes(987654 + index).then(() => 'resolved', (error) => error.message)
      : client.lookupInode(1, names[which]));
  }
  const answers = await Promise.all(calls);
  answers.forEach((answer, index) => {
    const which = index % (names.length + 1);
    if (which === names.length) assert.equal(answer, 'NoSuchFile');
    else assert.deepEqual(answer?.inodeId, expected[which]?.inodeId, String(index));
  });
});
