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

// Asserts that `call` throws, rather than returning a Promise, exactly this code and message.
function throwsAtOnce(call, expected, label) {
  assert.throws(call, (thrown) => {
    assert.deepEqual(failure(thrown), expected, label);
    return true;
  }, label);
}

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
  for (const { call, error } of cases) throwsAtOnce(call, error, String(call));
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
      throwsAtOnce(() => call(number), { code: 'InvalidArg', message: `${noun} ${shown} is not an integer` },
        `${call} with ${shown}`);
    }
  }
});

test(
  'a number that is not an integer or lies outside its field\'s range throws at once wherever it is given, ' +
    'and the server\'s file stays as it was',
  async (t) => {
    const own = await startDataServer({ dir: { 'f.txt': 'hello world', 'e.txt': '' } });
    t.after(() => own.stop());
    const serverAddress = `127.0.0.1:${own.port}`;
    const writer = await OstrelClient.connectDirect({ serverAddress });
    const dir = (await writer.lookupInode(1, 'dir')).inodeId;
    const found = await writer.lookupInode(dir, 'f.txt');
    const f = found.inodeId;
    // Under the delegation every change that a number read loosely would make is applied and then committed.
    await writer.checkout(dir);
    const handle = await writer.openDirectory(dir);
    const ROOT = { user: { uid: 0, gid: 0 } };
    const FILE = { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 };
    const DATA = Buffer.from('XX');

    // What a number of each kind may be, and numbers outside that.
    const ID_NOTE = ', the range in which a JavaScript number names one id exactly';
    const KINDS = {
      id: { min: '0', max: '9007199254740991', note: ID_NOTE, outside: [-1, 2 ** 53, 2 ** 64] },
      uint32: { min: '0', max: '4294967295', note: '', outside: [-1, 2 ** 32, 2 ** 64] },
      int64: {
        min: '-9223372036854775808', max: '9223372036854775807', note: '', outside: [2 ** 63, 2 ** 64, -(2 ** 64)],
      },
    };
    // Where each number goes: the noun its refusal names it by, its kind, where the record field sits, and the
    // call that puts `x` there with every other argument valid.
    const places = [
      ...[
        (x) => writer.getAttributes(x), (x) => writer.setattr(x, {}, ROOT), (x) => writer.lookupInode(x, 'f.txt'),
        (x) => writer.create(x, 'g', FILE), (x) => writer.unlink(x, 'f.txt'),
        (x) => writer.rename(x, 'f.txt', dir, 'h'), (x) => writer.rename(dir, 'f.txt', x, 'h'),
        (x) => writer.readlink(x), (x) => writer.checkAccess(x, 4), (x) => writer.getExtendedAttribute(x, 'user.a'),
        (x) => writer.listExtendedAttributes(x), (x) => writer.openDirectory(x),
        (x) => writer.readDirectory(x, handle, 10), (x) => writer.closeDirectory(x, handle),
        (x) => writer.openFile(x, 4), (x) => writer.releaseFile(x, 1), (x) => writer.readInode(x, 0, 1),
        (x) => writer.writeData(x, 0, DATA), (x) => writer.checkout(x), (x) => writer.checkin(x),
        (x) => writer.setImmutable(x), (x) => writer.setMutable(x),
      ].map((call) => ['Inode id', 'id', '', call]),
      ['File handle', 'id', '', (x) => writer.readDirectory(dir, x, 10)],
      ['File handle', 'id', '', (x) => writer.closeDirectory(dir, x)],
      ['File handle', 'id', '', (x) => writer.releaseFile(f, x)],
      ['Offset', 'int64', '', (x) => writer.readInode(f, x, 1)],
      ['Offset', 'int64', '', (x) => writer.writeData(f, x, DATA)],
      ['Length', 'uint32', '', (x) => writer.readInode(f, 0, x)],
      ['Flags', 'uint32', '', (x) => writer.openFile(f, x)],
      ['Mask', 'uint32', '', (x) => writer.checkAccess(f, x)],
      ['Limit', 'int64', '', (x) => writer.readDirectory(dir, handle, x)],
      ['File system id', 'int64', ' on DirectConnectionConfig.fileSystemId',
        (x) => OstrelClient.connectDirect({ serverAddress, fileSystemId: x })],
      ...[
        ['mode', 'Mode', 'uint32'], ['uid', 'User id', 'uint32'], ['gid', 'Group id', 'uint32'],
        ['size', 'Size', 'int64'], ['atimeMs', 'Access time', 'int64'], ['mtimeMs', 'Modification time', 'int64'],
        ['ctimeMs', 'Change time', 'int64'],
      ].map(([field, noun, kind]) => [noun, kind, ` on SetAttrAttributes.${field}`,
        (x) => writer.setattr(f, { [field]: x }, ROOT)]),
      ...[['uid', 'User id', 'uint32'], ['gid', 'Group id', 'uint32'], ['mode', 'Mode', 'uint32'],
        ['rdev', 'Device number', 'int64']].map(([field, noun, kind]) => [noun, kind, ` on CreateInodeParams.${field}`,
        (x) => writer.create(dir, 'g', { ...FILE, [field]: x })]),
      ...[
        ['OperationOptions', (options) => writer.getAttributes(f, options)],
        ['OperationOptions', (options) => writer.setattr(f, { mode: 0o600, uid: 0, size: 0 }, options)],
        ['OperationOptions', (options) => writer.lookupInode(dir, 'f.txt', options)],
        ['OperationOptions', (options) => writer.create(dir, 'g', FILE, options)],
        ['OperationOptions', (options) => writer.unlink(dir, 'f.txt', options)],
        ['OperationOptions', (options) => writer.rename(dir, 'f.txt', dir, 'h', options)],
        ['OperationOptions', (options) => writer.readlink(f, options)],
        ['OperationOptions', (options) => writer.checkAccess(f, 4, options)],
        ['OperationOptions', (options) => writer.getExtendedAttribute(f, 'user.a', options)],
        ['OperationOptions', (options) => writer.listExtendedAttributes(f, options)],
        ['OperationOptions', (options) => writer.openDirectory(dir, options)],
        ['OperationOptions', (options) => writer.readDirectory(dir, handle, 10, null, options)],
        ['OperationOptions', (options) => writer.openFile(f, 6, options)],
        ['OperationOptions', (options) => writer.releaseFile(f, 1, options)],
        ['OperationOptions', (options) => writer.readInode(f, 0, 100, options)],
        ['OperationOptions', (options) => writer.writeData(f, 0, DATA, options)],
        ['OperationOptions', (options) => writer.checkin(dir, options)],
        ['CheckoutOptions', (options) => writer.checkout(dir, { force: true, ...options })],
      ].flatMap(([record, call]) => [
        ['User id', 'uint32', ` on UnixUser.uid on ${record}.user`, (x) => call({ user: { uid: x, gid: 0 } })],
        ['Group id', 'uint32', ` on UnixUser.gid on ${record}.user`, (x) => call({ user: { uid: 0, gid: x } })],
      ]),
    ];
    for (const [noun, kind, where, call] of places) {
      const { min, max, note, outside } = KINDS[kind];
      const refusals = [
        ...[NaN, Infinity, -Infinity, 1.5].map((x) => [x, `${noun} ${x} is not an integer${where}`]),
        ...outside.map((x) => [x, `${noun} ${x} is outside ${min} to ${max}${note}${where}`]),
      ];
      for (const [x, message] of refusals) {
        throwsAtOnce(() => call(x), { code: 'InvalidArg', message }, `${call} with ${x}`);
      }
    }
    // The texts in full, the number as JavaScript writes it.
    const texts = [
      [() => writer.readInode(f, 0, 2 ** 33), 'Length 8589934592 is outside 0 to 4294967295'],
      [() => writer.readInode(f, 0, NaN), 'Length NaN is not an integer'],
      [() => writer.setattr(f, { size: 2 ** 64 }, ROOT),
        'Size 18446744073709552000 is outside -9223372036854775808 to 9223372036854775807 on SetAttrAttributes.size'],
      [() => writer.getAttributes(f, { user: { uid: NaN, gid: NaN } }),
        'User id NaN is not an integer on UnixUser.uid on OperationOptions.user'],
      [() => writer.getAttributes(2 ** 64),
        `Inode id 18446744073709552000 is outside 0 to 9007199254740991${ID_NOTE}`],
    ];
    for (const [call, message] of texts) throwsAtOnce(call, { code: 'InvalidArg', message }, message);

    // Numbers at the ends of their ranges pass; the file system answers them, or refuses them itself.
    const ends = [
      [() => writer.readInode(f, -(2 ** 63), 1), 'InvalidArguments'],
      [() => writer.writeData(f, -(2 ** 63), DATA), 'InvalidArguments'],
      [() => writer.setattr(f, { size: -(2 ** 63) }, ROOT), 'InvalidArguments'],
      [() => writer.checkAccess(f, 2 ** 32 - 1), 'InvalidArguments'],
      [() => writer.openFile(f, 2 ** 32 - 1), 'InvalidArguments'],
    ];
    for (const [call, message] of ends) {
      await assert.rejects(call(), (error) => {
        assert.deepEqual(failure(error), { code: 'GenericFailure', message }, String(call));
        return true;
      }, String(call));
    }
    assert.equal((await writer.readInode(f, 0, 2 ** 32 - 1)).toString(), 'hello world');
    // The largest double below 2^63: far past the end of the file, which reads nothing there.
    assert.equal((await writer.readInode(f, 2 ** 63 - 1024, 1)).length, 0);
    // A negative limit is a very large one: the first page holds every entry.
    const page = await writer.readDirectory(dir, handle, -(2 ** 63));
    assert.deepEqual(page, { entries: [
      { name: 'e.txt', inodeId: (await writer.lookupInode(dir, 'e.txt')).inodeId, inodeType: 'File' },
      { name: 'f.txt', inodeId: f, inodeType: 'File' },
    ] });
    writer.closeDirectory(dir, handle);

    // Nothing of all that reached the file: not in this client's cache, not on the server after a sync.
    await writer.sync();
    assert.deepEqual(await writer.getAttributes(f), found.attributes);
    const reader = await OstrelClient.connectDirect({ serverAddress });
    assert.deepEqual(await reader.lookupInode(dir, 'f.txt'), found);
    assert.equal((await reader.readInode(f, 0, 100)).toString(), 'hello world');
    for (const name of ['g', 'h']) assert.equal(await reader.lookupInode(dir, name), null, name);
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
