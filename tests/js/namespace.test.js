'use strict';
// The methods that change the namespace, attributes and delegations (create, unlink, rename, setattr,
// checkout, checkin, checkinAll, close, setImmutable, setMutable) on clients made by connectDirect against
// the test data server. Each test has a server of its own; what reached the server is read through a
// client connected afresh, whose caches start empty.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { root, startDataServer, failure } = require('./support');

const { OstrelClient } = require(root);

const TREE = {
  'hello.txt': 'hello world',
  docs: { 'a.txt': 'a', 'b.txt': 'bb', 'c.txt': 'ccc', full: { 'x.txt': 'x' }, empty: {} },
  other: {},
};
const ROOT = { user: { uid: 0, gid: 0 } };
const STRANGER = { user: { uid: 1000, gid: 1000 } };

// A server with `tree` (and the options `serverArgs`), a client of it, and the inode ids of the tree's paths
// as that client looks them up.
async function world(t, tree = TREE, serverArgs = []) {
  const server = await startDataServer(tree, serverArgs);
  t.after(() => server.stop());
  const address = `127.0.0.1:${server.port}`;
  const client = await OstrelClient.connectDirect({ serverAddress: address });
  const lookup = async (path, through = client) => {
    let found = { inodeId: 1 };
    for (const name of path.split('/')) {
      found = await through.lookupInode(found.inodeId, name);
      if (found === null) return null;
    }
    return found;
  };
  const id = async (path) => (await lookup(path)).inodeId;
  // What the server holds at `path`, or null, through one client connected at the first question. That
  // client caches what it reads, so a test asks only once its first client made its last change.
  let observer;
  const observe = () => {
    observer ??= OstrelClient.connectDirect({ serverAddress: address });
    return observer;
  };
  const onServer = async (path) => lookup(path, await observe());
  return { server, address, client, lookup, id, onServer, observe };
}

const SERVERS = [['lenient', []], ['strict', ['--strict-delegations']]];

// Asserts that `promise` rejects with exactly this code and message.
async function rejectsWith(promise, code, message, label) {
  assert.ok(promise instanceof Promise, label);
  await assert.rejects(promise, (error) => {
    assert.ok(error instanceof Error, label);
    assert.deepEqual(failure(error), { code, message }, label);
    return true;
  });
}

const held = (client, inode) => client.listDelegations().find((delegation) => delegation.inodeId === inode);

test('create makes every kind of inode, locally under a checked-out directory and at the server elsewhere',
  async (t) => {
    const { client, id, onServer } = await world(t);
    const docs = await id('docs');
    await client.checkout(docs);
    const cases = [
      { params: { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 },
        expect: { inodeType: 'File', size: 0, nlink: 1, mode: 0o644, uid: 0, gid: 0 } },
      { params: { inodeType: 'Directory', uid: 3, gid: 4, mode: 0o755 },
        expect: { inodeType: 'Directory', size: 4096, nlink: 2, mode: 0o755, uid: 3, gid: 4 } },
      { params: { inodeType: 'Symlink', uid: 0, gid: 0, mode: 0o777, symlinkTarget: 'abc' },
        expect: { inodeType: 'Symlink', size: 3, nlink: 1, symlinkTarget: 'abc' } },
      { params: { inodeType: 'CharacterDevice', uid: 7, gid: 8, mode: 0o600, rdev: 0x0501 },
        expect: { inodeType: 'CharacterDevice', size: 0, rdev: 0x0501, uid: 7, gid: 8 } },
      { params: { inodeType: 'Fifo', uid: 0, gid: 0, mode: 0o640 }, expect: { inodeType: 'Fifo', size: 0 } },
    ];
    const created = [];
    for (const [where, parent] of [['docs', docs], ['', 1]]) {
      for (const { params, expect } of cases) {
        const name = `new-${params.inodeType}`;
        const result = await client.create(parent, name, params);
        const label = `${where}/${name}`;
        assert.deepEqual(Object.keys(result), ['inodeId', 'attributes'], label);
        assert.equal(result.attributes.inodeId, result.inodeId, label);
        const attributes = { ...result.attributes, mode: result.attributes.mode & 0o7777 };
        for (const [key, value] of Object.entries(expect)) assert.equal(attributes[key], value, `${label} ${key}`);
        assert.equal('rdev' in result.attributes, 'rdev' in params, label);
        assert.equal('symlinkTarget' in result.attributes, 'symlinkTarget' in params, label);
        assert.deepEqual(await client.lookupInode(parent, name), result, label);
        created.push({ path: where ? label : name, result });
      }
    }
    await client.sync();
    for (const { path, result } of created) {
      const stored = await onServer(path);
      assert.equal(stored?.inodeId, result.inodeId, path);
      for (const key of ['inodeType', 'size', 'nlink', 'uid', 'gid', 'rdev', 'symlinkTarget']) {
        assert.equal(stored.attributes[key], result.attributes[key], `${path} ${key}`);
      }
    }
  });

test('create refuses a record that fails its checks with InvalidArg, and creates nothing', async (t) => {
  const { client, id, onServer } = await world(t);
  const docs = await id('docs');
  await client.checkout(docs);
  const types = 'Expected one of: File, Directory, Symlink, BlockDevice, CharacterDevice, Fifo, Socket';
  const cases = [
    { change: { inodeType: 'file' }, message: `Unknown inode type: 'file'. ${types}` },
    { change: { inodeType: 'Pipe', uid: 70000 }, message: `Unknown inode type: 'Pipe'. ${types}` },
    { change: { uid: 70000 }, message: 'uid 70000 exceeds maximum value 65535' },
    { change: { gid: 65536 }, message: 'gid 65536 exceeds maximum value 65535' },
    { change: { mode: 4096 }, message: 'mode 0o10000 exceeds maximum value 0o7777' },
    { change: { uid: 70000, gid: 70000, mode: 4096 }, message: 'uid 70000 exceeds maximum value 65535' },
  ];
  for (const [where, parent] of [['docs', docs], ['root', 1]]) {
    for (const [index, { change, message }] of cases.entries()) {
      const params = { inodeType: 'File', uid: 0, gid: 0, mode: 0o644, ...change };
      await rejectsWith(client.create(parent, `refused-${index}`, params), 'InvalidArg', message, `${where} ${index}`);
    }
  }
  // The largest values pass.
  const widest = await client.create(docs, 'widest', { inodeType: 'File', uid: 65535, gid: 65535, mode: 0o7777 });
  assert.deepEqual([widest.attributes.uid, widest.attributes.gid, widest.attributes.mode & 0o7777],
    [65535, 65535, 0o7777]);
  await client.sync();
  for (const [index] of cases.entries()) {
    assert.equal(await onServer(`docs/refused-${index}`), null);
    assert.equal(await onServer(`refused-${index}`), null);
  }
  assert.equal((await onServer('docs/widest')).inodeId, widest.inodeId);
});

test('create rejects a file-system failure with GenericFailure and its debug text', async (t) => {
  const { client, id } = await world(t);
  const docs = await id('docs');
  const hello = await id('hello.txt');
  await client.checkout(docs);
  const file = { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 };
  const cases = [
    { parent: docs, name: 'a.txt', message: 'FileExists' }, // local
    { parent: 1, name: 'hello.txt', message: 'FileExists' }, // at the server
    { parent: hello, name: 'x', message: 'NotDirectory' },
    { parent: 987654, name: 'x', message: 'NoSuchFile' },
    { parent: 1, name: 'x', options: STRANGER, message: 'InsufficientPermissions' },
    { parent: docs, name: 'x', options: STRANGER, message: 'InsufficientPermissions' },
    { parent: docs, name: 'a/b', message: 'InvalidArguments' },
    { parent: docs, name: 'a\u0000b', message: 'InvalidArguments' },
    { parent: 1, name: '..', message: 'InvalidArguments' },
  ];
  for (const { parent, name, options, message } of cases) {
    await rejectsWith(client.create(parent, name, file, options), 'GenericFailure', message, `${parent}/${name}`);
  }
});

test('unlink removes names under a checked-out directory; its failures reject', async (t) => {
  const { client, id, lookup, onServer } = await world(t);
  const docs = await id('docs');
  await client.checkout(docs);
  for (const name of ['a.txt', 'empty']) {
    assert.equal(await client.unlink(docs, name, ROOT), undefined, name);
    assert.equal(await client.lookupInode(docs, name), null, name);
  }
  const hello = await id('hello.txt');
  const cases = [
    { parent: docs, name: 'a.txt', message: 'NoSuchFile' },
    { parent: docs, name: 'full', message: 'DirectoryNotEmpty' },
    { parent: 1, name: 'hello.txt', message: 'ReadOnly' },
    { parent: docs, name: 'b.txt', options: STRANGER, message: 'InsufficientPermissions' },
    { parent: hello, name: 'x', message: 'ReadOnly' },
    { parent: docs, name: '', message: 'InvalidArguments' },
  ];
  for (const { parent, name, options, message } of cases) {
    await rejectsWith(client.unlink(parent, name, options), 'GenericFailure', message, `${parent}/${name}`);
  }
  assert.ok(await lookup('docs/b.txt'));
  await client.sync();
  assert.equal(await onServer('docs/a.txt'), null);
  assert.equal(await onServer('docs/empty'), null);
  for (const path of ['docs/b.txt', 'docs/full/x.txt', 'hello.txt']) assert.ok(await onServer(path), path);
});

test('rename moves names within and between checked-out directories, replacing what it lands on', async (t) => {
  const { client, id, onServer } = await world(t);
  const [docs, other, b, c] = await Promise.all(['docs', 'other', 'docs/b.txt', 'docs/c.txt'].map(id));
  await client.checkout(docs);
  await client.checkout(other);
  assert.equal(await client.rename(docs, 'a.txt', docs, 'renamed.txt'), undefined);
  await client.rename(docs, 'b.txt', other, 'moved.txt', ROOT);
  // c.txt replaces a.txt's inode under the name it was given.
  await client.rename(docs, 'c.txt', docs, 'renamed.txt');
  await client.rename(docs, 'full', other, 'full');
  const cases = [
    { from: [docs, 'a.txt'], to: [docs, 'x'], message: 'NoSuchFile' },
    { from: [docs, 'empty'], to: [other, 'full'], message: 'DirectoryNotEmpty' },
    { from: [docs, 'renamed.txt'], to: [1, 'x'], message: 'ReadOnly' },
    { from: [1, 'hello.txt'], to: [docs, 'x'], message: 'ReadOnly' },
    { from: [docs, 'renamed.txt'], to: [docs, 'x'], options: STRANGER, message: 'InsufficientPermissions' },
    { from: [docs, 'renamed.txt'], to: [docs, '.'], message: 'InvalidArguments' },
  ];
  for (const { from, to, options, message } of cases) {
    await rejectsWith(client.rename(...from, ...to, options), 'GenericFailure', message, `${from} -> ${to}`);
  }
  const renamed = await client.lookupInode(docs, 'renamed.txt');
  assert.deepEqual([renamed.inodeId, renamed.attributes.size], [c, 3]);
  await client.sync();
  const expected = {
    'docs/renamed.txt': c,
    'other/moved.txt': b,
    'other/full/x.txt': await id('other/full/x.txt'),
    'docs/a.txt': null,
    'docs/b.txt': null,
    'docs/c.txt': null,
    'docs/full': null,
    'docs/empty': await id('docs/empty'),
  };
  for (const [path, inode] of Object.entries(expected)) {
    assert.equal((await onServer(path))?.inodeId ?? null, inode, path);
  }
});

test('setattr changes mode, owner, size and times under a delegation and resolves with the attributes',
  async (t) => {
    const { client, id, onServer } = await world(t);
    const docs = await id('docs');
    const a = await id('docs/a.txt');
    const b = await id('docs/b.txt');
    await client.checkout(docs);
    const before = Date.now();
    const changed = await client.setattr(a, { mode: 0o600, uid: 5, gid: 6, size: 100, atimeMs: 1700000000123, mtimeMs: -1 },
      ROOT);
    const after = Date.now();
    assert.equal(changed.inodeId, a);
    assert.deepEqual([changed.mode & 0o7777, changed.uid, changed.gid, changed.size, changed.atimeMs],
      [0o600, 5, 6, 100, 1700000000123]);
    // -1 is now; an absent ctime moves to now as well.
    for (const time of ['mtimeMs', 'ctimeMs']) {
      assert.ok(changed[time] >= before && changed[time] <= after, `${time} ${changed[time]} in [${before}, ${after}]`);
    }
    assert.deepEqual(await client.getAttributes(a), changed);
    // Times before the epoch are taken as such (and show as 0), not as times far in the future.
    const early = await client.setattr(b, { atimeMs: -1500, mtimeMs: 5, ctimeMs: -1 }, ROOT);
    assert.deepEqual([early.atimeMs, early.mtimeMs, early.ctimeMs], [0, 5, 0]);
    await client.sync();
    const stored = (await onServer('docs/a.txt')).attributes;
    assert.deepEqual([stored.mode & 0o7777, stored.uid, stored.gid, stored.size, stored.atimeMs],
      [0o600, 5, 6, 100, 1700000000000]);
    const storedEarly = (await onServer('docs/b.txt')).attributes;
    assert.deepEqual([storedEarly.atimeMs, storedEarly.mtimeMs, storedEarly.ctimeMs], [0, 0, 0]);
  });

test('setattr needs a user, and rejects refusals of the change and of the file system', async (t) => {
  const { client, id } = await world(t);
  const docs = await id('docs');
  const a = await id('docs/a.txt');
  const hello = await id('hello.txt');
  await client.checkout(docs);
  for (const options of [undefined, null, {}, { user: undefined }]) {
    await rejectsWith(client.setattr(a, { mode: 0o600 }, options), 'InvalidArg', 'user is required for setattr',
      String(options));
  }
  const cases = [
    { inode: a, attrs: { uid: 70000 }, code: 'InvalidArg', message: 'uid 70000 exceeds maximum value 65535' },
    { inode: a, attrs: { gid: 65536 }, code: 'InvalidArg', message: 'gid 65536 exceeds maximum value 65535' },
    { inode: a, attrs: { mode: 0o10000 }, code: 'InvalidArg', message: 'mode 0o10000 exceeds maximum value 0o7777' },
    { inode: hello, attrs: { mode: 0o600 }, message: 'ReadOnly' },
    { inode: a, attrs: { uid: 1000 }, options: STRANGER, message: 'AttributeUpdateNotPermitted' },
    { inode: a, attrs: { size: 0 }, options: STRANGER, message: 'InsufficientPermissions' },
    { inode: a, attrs: { size: -1 }, message: 'InvalidArguments' },
    { inode: docs, attrs: { size: 0 }, message: 'IsADirectory' },
    { inode: 987654, attrs: { mode: 0o600 }, message: 'NoSuchFile' },
  ];
  for (const { inode, attrs, options = ROOT, code = 'GenericFailure', message } of cases) {
    await rejectsWith(client.setattr(inode, attrs, options), code, message, JSON.stringify(attrs));
  }
  const unchanged = await client.getAttributes(a);
  assert.deepEqual([unchanged.mode & 0o7777, unchanged.uid, unchanged.size], [0o644, 0, 1]);
});

test('checkout and checkin move a delegation in and out of listDelegations', async (t) => {
  const { client, id, onServer } = await world(t);
  const docs = await id('docs');
  const other = await id('other');
  assert.equal(held(client, docs), undefined);
  assert.equal(await client.checkout(docs), undefined);
  assert.deepEqual(held(client, docs), { inodeId: docs, state: 'Active' });
  // Again, with or without options: it is held already.
  for (const options of [undefined, null, {}, { force: false, user: { uid: 0, gid: 0 } }, 5]) {
    assert.equal(await client.checkout(docs, options), undefined);
  }
  // The checkin commits what was changed under the delegation before it gives it back.
  const created = await client.create(docs, 'before-checkin', { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 });
  assert.equal(await client.checkin(docs, ROOT), undefined);
  assert.equal(held(client, docs), undefined);
  const cases = [
    { call: () => client.checkin(docs), message: 'DelegationConflict' },
    { call: () => client.checkin(other), message: 'DelegationConflict' },
    { call: () => client.checkout(987654), message: 'NoSuchFile' },
  ];
  for (const [index, { call, message }] of cases.entries()) {
    await rejectsWith(call(), 'GenericFailure', message, String(index));
  }
  assert.equal(held(client, 987654), undefined);
  assert.equal((await onServer('docs/before-checkin')).inodeId, created.inodeId);
});

test('checkout passes force on: another client takes a held delegation only with it', async (t) => {
  const { client, address, id } = await world(t);
  const docs = await id('docs');
  await client.checkout(docs);
  const second = await OstrelClient.connectDirect({ serverAddress: address });
  await rejectsWith(second.checkout(docs), 'GenericFailure', 'DelegationConflict');
  await rejectsWith(second.checkout(docs, { force: false }), 'GenericFailure', 'DelegationConflict');
  assert.equal(held(second, docs), undefined);
  assert.equal(await second.checkout(docs, { force: true }), undefined);
  assert.deepEqual(held(second, docs), { inodeId: docs, state: 'Active' });
  // The first client still believes it holds the delegation, until it gives it back: the server has it
  // with the second now.
  await rejectsWith(client.checkin(docs), 'GenericFailure', 'DelegationConflict');
});

for (const method of ['checkinAll', 'close']) {
  test(`${method} commits what is pending, gives every delegation back, and the client stays usable`, async (t) => {
    const { client, id, onServer } = await world(t);
    const docs = await id('docs');
    const other = await id('other');
    await client.checkout(docs);
    await client.checkout(other);
    const created = await client.create(docs, 'pending', { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 });
    const before = client.listDelegations();
    assert.equal(before.length, 3); // docs, other and the client's own directory
    const own = before.find((delegation) => delegation.inodeId !== docs && delegation.inodeId !== other);
    // The server counts what it took back: the two checked out and the client's own directory.
    assert.equal(await client[method](), 3);
    // The client's own directory it takes back at once.
    assert.deepEqual(client.listDelegations(), [{ inodeId: own.inodeId, state: 'Active' }]);
    // Changes that need a delegation find none now.
    await rejectsWith(client.setattr(await id('docs/a.txt'), { mode: 0o600 }, ROOT), 'GenericFailure', 'ReadOnly');
    // Still usable: it checks out again and changes the tree.
    assert.equal((await client.getAttributes(docs)).inodeId, docs);
    await client.checkout(docs);
    const later = await client.create(docs, 'later', { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 });
    assert.equal(await client[method](), 2);
    assert.deepEqual(client.listDelegations(), [{ inodeId: own.inodeId, state: 'Active' }]);
    assert.equal((await onServer('docs/pending')).inodeId, created.inodeId);
    assert.equal((await onServer('docs/later')).inodeId, later.inodeId);
  });
}

// Another client's first call opens its connection with a handshake, which names that client's own
// directory: it takes nothing of this client's, whose unlink of an open file commits.
for (const [kind, serverArgs] of SERVERS) {
  test(`a read by another client leaves the unlink of an open file to commit (${kind} server)`, async (t) => {
    const { client, address, id, observe } = await world(t, TREE, serverArgs);
    const docs = await id('docs');
    await client.checkout(docs);
    const { inodeId: file } = await client.create(docs, 'f', { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 });
    await client.writeData(file, 0, Buffer.from('data'));
    await client.sync();

    const other = await OstrelClient.connectDirect({ serverAddress: address });
    assert.equal((await other.getAttributes(file)).size, 4);
    assert.equal((await other.readInode(file, 0, 4)).toString(), 'data');

    const { fileHandle } = await client.openFile(file, 4);
    await client.checkout(docs);
    assert.equal(await client.unlink(docs, 'f'), undefined);
    assert.equal(await client.sync(), undefined);
    assert.equal(await client.lookupInode(docs, 'f'), null);
    assert.equal((await client.readInode(file, 0, 4)).toString(), 'data', 'open, it is still there to read');
    assert.equal(await client.releaseFile(file, fileHandle), undefined);
    assert.equal(await client.sync(), undefined);
    await rejectsWith((await observe()).getAttributes(file), 'GenericFailure', 'NoSuchFile', 'gone at the server');
  });
}

// The client keeps its own directory's delegation across checkinAll and close, so a file unlinked while
// open, before or after, moves aside and goes with its last handle.
test('a file unlinked while open around checkinAll or close goes with its last handle, on either server',
  async (t) => {
    const cases = [
      { method: 'checkinAll', server: SERVERS[0], unlinkBefore: true },
      { method: 'close', server: SERVERS[0], unlinkBefore: false },
      { method: 'close', server: SERVERS[1], unlinkBefore: true },
      { method: 'checkinAll', server: SERVERS[1], unlinkBefore: false },
    ];
    for (const { method, server: [kind, serverArgs], unlinkBefore } of cases) {
      const label = `${method}, ${kind} server, unlinked ${unlinkBefore ? 'before' : 'after'}`;
      const { client, id, observe } = await world(t, TREE, serverArgs);
      const docs = await id('docs');
      const file = await id('docs/a.txt');
      await client.checkout(docs);
      const { fileHandle } = await client.openFile(file, 4);
      if (unlinkBefore) await client.unlink(docs, 'a.txt');
      await client[method]();
      if (!unlinkBefore) {
        await client.checkout(docs);
        await client.unlink(docs, 'a.txt');
      }
      assert.equal(await client.sync(), undefined, label);
      assert.equal(await client.releaseFile(file, fileHandle), undefined, label);
      assert.equal(await client.sync(), undefined, label);
      await rejectsWith((await observe()).getAttributes(file), 'GenericFailure', 'NoSuchFile', label);
    }
  });

test('setImmutable and setMutable mark a subtree at the server', async (t) => {
  const { client, id } = await world(t);
  const docs = await id('docs');
  const a = await id('docs/a.txt');
  assert.equal(await client.setImmutable(docs), undefined);
  assert.deepEqual(await client.listImmutableSubtrees(), [docs]);
  // The server now refuses a delegation beneath it.
  await rejectsWith(client.checkout(a), 'GenericFailure', 'ImmutableSubtreeConflict');
  assert.equal(await client.setImmutable(docs), undefined);
  assert.equal(await client.setMutable(docs), undefined);
  assert.deepEqual(await client.listImmutableSubtrees(), []);
  assert.equal(await client.checkout(a), undefined);
  await rejectsWith(client.setImmutable(987654), 'GenericFailure', 'NoSuchFile');
  // Reads still answer after leaderless reads were switched on.
  assert.equal((await client.lookupInode(docs, 'b.txt')).attributes.size, 2);
});

test('a bad argument of these methods throws at once and makes no Promise', async (t) => {
  const { client } = await world(t, {});
  const file = { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 };
  const cases = [
    { call: () => client.create(1, 5, file), code: 'StringExpected' },
    { call: () => client.create(1, 'x'), code: 'ObjectExpected', message: 'Failed to read `CreateInodeParams` from undefined' },
    { call: () => client.create(1, 'x', { uid: 0, gid: 0, mode: 0 }), code: 'InvalidArg', message: 'Missing field `inodeType`' },
    { call: () => client.create(1, 'x', { ...file, rdev: 'a' }), code: 'NumberExpected', suffix: ' on CreateInodeParams.rdev' },
    { call: () => client.create(1, 'x', file, { user: {} }), code: 'InvalidArg', message: 'Missing field `uid` on OperationOptions.user' },
    { call: () => client.unlink('1', 'x'), code: 'NumberExpected' },
    { call: () => client.unlink(1), code: 'StringExpected' },
    { call: () => client.rename(1, 'a', undefined, 'b'), code: 'NumberExpected' },
    { call: () => client.rename(1, 'a', 1), code: 'StringExpected' },
    { call: () => client.setattr(1), code: 'ObjectExpected', message: 'Failed to read `SetAttrAttributes` from undefined' },
    { call: () => client.setattr(1, { mode: 'x' }, ROOT), code: 'NumberExpected', suffix: ' on SetAttrAttributes.mode' },
    { call: () => client.setattr(1, { atimeMs: null }, ROOT), code: 'NumberExpected', suffix: ' on SetAttrAttributes.atimeMs' },
    { call: () => client.checkout(1, { force: 'yes' }), code: 'BooleanExpected', suffix: ' on CheckoutOptions.force' },
    { call: () => client.checkout(1, { user: { uid: 1 } }), code: 'InvalidArg', message: 'Missing field `gid` on CheckoutOptions.user' },
    { call: () => client.checkin(2 ** 53), code: 'InvalidArg' },
    { call: () => client.checkin(1, { user: 5 }), code: 'InvalidArg', message: 'Missing field `uid` on OperationOptions.user' },
    { call: () => client.setImmutable('1'), code: 'NumberExpected' },
    { call: () => client.setMutable(), code: 'NumberExpected' },
  ];
  for (const [index, { call, code, message, suffix }] of cases.entries()) {
    assert.throws(call, (thrown) => {
      assert.equal(thrown.code, code, String(index));
      if (message !== undefined) assert.equal(thrown.message, message, String(index));
      if (suffix !== undefined) assert.ok(thrown.message.endsWith(suffix), `${index}: ${thrown.message}`);
      return true;
    }, String(index));
  }
  // Arguments beyond a method's own are ignored.
  assert.equal(await client.setMutable(1, 'extra'), undefined);
  assert.equal(typeof (await client.close('extra')), 'number');
});

test('creates, renames and unlinks made at once each settle with their own answer', async (t) => {
  const { client, id, onServer } = await world(t);
  const docs = await id('docs');
  await client.checkout(docs);
  const names = Array.from({ length: 200 }, (_, index) => `n${index}`);
  const file = { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 };
  const created = await Promise.all(names.map((name) => client.create(docs, name, file)));
  assert.equal(new Set(created.map((result) => result.inodeId)).size, names.length);
  // Every other name is renamed, the rest unlinked, all at once.
  await Promise.all(names.map((name, index) =>
    (index % 2 === 0 ? client.rename(docs, name, docs, `r${index}`) : client.unlink(docs, name))));
  await client.sync();
  const stored = await Promise.all(names.map((name, index) => onServer(`docs/${index % 2 === 0 ? 'r' : 'n'}${index}`)));
  names.forEach((name, index) => {
    assert.equal(stored[index]?.inodeId ?? null, index % 2 === 0 ? created[index].inodeId : null, name);
  });
});
