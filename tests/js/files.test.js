'use strict';
// The client's methods on file data, handles, directory listings, symbolic links and extended attributes,
// against the test data server: results, errors over the wire, and what a write leaves on the server (read
// back by a second client, which has no cache of its own).
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const v8 = require('node:v8');
const vm = require('node:vm');
const { root, startDataServer, failure } = require('./support');

const { OstrelClient, MAXIMUM_READ_SIZE } = require(root);

const READ = 4;
const WRITE = 2;
const BIG_SIZE = MAXIMUM_READ_SIZE + MAXIMUM_READ_SIZE / 2;
const TREE = {
  'hello.txt': 'hello world',
  docs: { 'a.txt': 'a', 'b.txt': 'b', 'c.txt': 'c', 'd.txt': 'd', 'e.txt': 'e' },
  empty: {},
  link: { $symlink: 'hello.txt' },
  tagged: { $file: 'x', $xattrs: { 'user.colour': 'blue', 'user.empty': '', 'user.\u00e9t\u00e9': 'summer' } },
  big: 'z'.repeat(BIG_SIZE),
  'notes.txt': '0123456789',
  inbox: { 'detached.txt': '' },
  'bystander.txt': 'unchanged',
};

let server;
let client;
let inodes; // name in the root -> inode id

// A client of its own: what it reads of a file that it never cached is what the server holds.
async function serverBytes(inode) {
  const other = await OstrelClient.connectDirect({ serverAddress: `127.0.0.1:${server.port}` });
  const { size } = await other.getAttributes(inode);
  return other.readInode(inode, 0, size);
}

// A TCP relay to the data server that can hold the server's answers back until it is released.
class AnswerGate {
  constructor(port) {
    this.held = null; // the releases of the answers held back, while holding
    this.sockets = new Set();
    this.server = net.createServer((socket) => {
      const upstream = net.connect(port, '127.0.0.1');
      this.sockets.add(socket).add(upstream);
      socket.on('data', (bytes) => upstream.write(bytes));
      upstream.on('data', (bytes) => {
        if (this.held) this.held.push(() => socket.write(bytes));
        else socket.write(bytes);
      });
      for (const end of [socket, upstream]) {
        end.on('error', () => {});
        end.on('close', () => { socket.destroy(); upstream.destroy(); });
      }
    });
  }

  async listen() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    return this.server.address().port;
  }

  hold() {
    this.held = [];
  }

  release() {
    const held = this.held;
    this.held = null;
    for (const write of held) write();
  }

  close() {
    this.server.close();
    for (const socket of this.sockets) socket.destroy();
  }
}

async function rejectsWith(promise, code, message) {
  await assert.rejects(promise, (error) => {
    assert.deepEqual(failure(error), { code, message });
    return true;
  });
}

function throwsWith(call, code, message, label) {
  assert.throws(call, (error) => {
    assert.deepEqual(failure(error), { code, message }, label);
    return true;
  }, label);
}

before(async () => {
  server = await startDataServer(TREE);
  client = await OstrelClient.connectDirect({ serverAddress: `127.0.0.1:${server.port}` });
  inodes = {};
  for (const name of Object.keys(TREE)) inodes[name] = (await client.lookupInode(1, name)).inodeId;
});

after(async () => {
  await server.stop();
});

test('readInode resolves with a Buffer of the range, cut at the end of the file', async () => {
  const cases = [
    { offset: 0, length: 100, expected: 'hello world' },
    { offset: 6, length: 3, expected: 'wor' },
    { offset: 6, length: 5, expected: 'world' },
    { offset: 11, length: 4, expected: '' },
    { offset: 50, length: 4, expected: '' },
    { offset: 0, length: 0, expected: '' },
    { offset: 3, length: 0, expected: '' },
  ];
  for (const { offset, length, expected } of cases) {
    const bytes = await client.readInode(inodes['hello.txt'], offset, length);
    assert.ok(Buffer.isBuffer(bytes), `${offset}+${length}`);
    assert.equal(bytes.toString(), expected, `${offset}+${length}`);
  }
  // The Buffer is the caller's to change: it is no view of a cached page.
  const first = await client.readInode(inodes['hello.txt'], 0, 5);
  first.fill(0);
  assert.equal((await client.readInode(inodes['hello.txt'], 0, 5)).toString(), 'hello');
});

test('large reads lend their memory on once JavaScript lets go of them, and show only their own bytes', async () => {
  v8.setFlagsFromString('--expose-gc');
  const collectGarbage = vm.runInNewContext('gc');
  const MIB = 1024 * 1024;
  const own = await startDataServer({ pattern: { $bytes: 2 * MIB }, sparse: '' });
  try {
    const reader = await OstrelClient.connectDirect({ serverAddress: `127.0.0.1:${own.port}` });
    const pattern = (await reader.lookupInode(1, 'pattern')).inodeId;
    const sparse = (await reader.lookupInode(1, 'sparse')).inodeId;
    // Three bytes at the end of an empty file: all before them is a hole that reads as zeros.
    await reader.openFile(sparse, WRITE);
    await reader.writeData(sparse, MIB - 3, Buffer.from('end'));
    const patternByte = (position) => (position * 131 + 7) % 251;
    const sparseByte = (position) => (position < MIB - 3 ? 0 : 'end'.charCodeAt(position - (MIB - 3)));
    const reads = [
      { inode: pattern, offset: 0, length: MIB, byte: patternByte },
      { inode: sparse, offset: 0, length: MIB, byte: sparseByte },
      { inode: pattern, offset: MIB, length: MIB, byte: patternByte },
      { inode: pattern, offset: 300 * 1024, length: 600 * 1024, byte: patternByte },
      { inode: sparse, offset: 10, length: MIB, byte: sparseByte },
    ];
    for (const { inode, offset, length, byte } of reads) {
      collectGarbage();
      await new Promise(setImmediate); // the collected Buffers' finalisers
      const bytes = await reader.readInode(inode, offset, length);
      assert.equal(bytes.length, Math.min(length, (inode === sparse ? MIB : 2 * MIB) - offset));
      const wrong = bytes.findIndex((value, index) => value !== byte(offset + index));
      assert.equal(wrong, -1, `byte ${offset + wrong} of inode ${inode}`);
    }
  } finally {
    await own.stop();
  }
});

test('readInode of a non-file, of a missing inode or at a bad offset rejects with the file-system error', async () => {
  const cases = [
    { inode: 1, offset: 0, message: 'CannotReadNonFile' },
    { inode: () => inodes.link, offset: 0, message: 'CannotReadNonFile' },
    { inode: 987654, offset: 0, message: 'NoSuchFile' },
    { inode: () => inodes['hello.txt'], offset: -1, message: 'InvalidArguments' },
  ];
  for (const { inode, offset, message } of cases) {
    const id = typeof inode === 'function' ? inode() : inode;
    await rejectsWith(client.readInode(id, offset, 10), 'GenericFailure', message);
  }
});

test('a read longer than MAXIMUM_READ_SIZE is refused unless the cache holds the whole range', async () => {
  assert.equal(MAXIMUM_READ_SIZE, 1048576);
  const big = inodes.big;
  await rejectsWith(client.readInode(big, 0, 2 * MAXIMUM_READ_SIZE), 'GenericFailure', 'InvalidArguments');
  // The binding checks no length: a small file's long read is cut to the file first.
  assert.equal((await client.readInode(inodes['hello.txt'], 0, 2 * MAXIMUM_READ_SIZE)).toString(), 'hello world');
  assert.equal((await client.readInode(big, 0, MAXIMUM_READ_SIZE)).length, MAXIMUM_READ_SIZE);
  assert.equal((await client.readInode(big, MAXIMUM_READ_SIZE, MAXIMUM_READ_SIZE)).length, BIG_SIZE - MAXIMUM_READ_SIZE);
  const whole = await client.readInode(big, 0, 2 * MAXIMUM_READ_SIZE);
  assert.equal(whole.length, BIG_SIZE);
  assert.ok(whole.equals(Buffer.alloc(BIG_SIZE, 'z')));
});

test('readlink resolves with a link\'s target and rejects for anything else', async () => {
  assert.equal(await client.readlink(inodes.link), 'hello.txt');
  assert.equal(await client.readlink(inodes.link, { user: { uid: 1000, gid: 1000 } }), 'hello.txt');
  for (const [inode, message] of [[inodes['hello.txt'], 'InvalidArguments'], [1, 'InvalidArguments'],
    [987654, 'NoSuchFile']]) {
    await rejectsWith(client.readlink(inode), 'GenericFailure', message);
  }
});

test('getExtendedAttribute resolves with the value\'s bytes, an empty Buffer for an empty value, null when absent', async () => {
  const cases = [
    { inode: 'tagged', name: 'user.colour', expected: Buffer.from('blue') },
    { inode: 'tagged', name: 'user.empty', expected: Buffer.alloc(0) },
    { inode: 'tagged', name: 'user.\u00e9t\u00e9', expected: Buffer.from('summer') },
    { inode: 'tagged', name: 'user.missing', expected: null },
    { inode: 'hello.txt', name: 'user.colour', expected: null },
    // The longest name asked of the server.
    { inode: 'tagged', name: 'n'.repeat(256), expected: null },
  ];
  for (const { inode, name, expected } of cases) {
    const value = await client.getExtendedAttribute(inodes[inode], name);
    if (expected === null) {
      assert.equal(value, null, name);
    } else {
      assert.ok(Buffer.isBuffer(value), name);
      assert.ok(value.equals(expected), name);
    }
  }
  // A second query is answered again, from the cache, alike.
  assert.equal((await client.getExtendedAttribute(inodes.tagged, 'user.colour')).toString(), 'blue');
  assert.equal(await client.getExtendedAttribute(inodes.tagged, 'user.missing'), null);
});

test('extended attribute queries reject with the file-system error', async () => {
  await rejectsWith(client.getExtendedAttribute(inodes.tagged, 'n'.repeat(257)), 'GenericFailure', 'AttributeTooLong');
  await rejectsWith(client.getExtendedAttribute(987654, 'user.a'), 'GenericFailure', 'NoSuchFile');
  await rejectsWith(client.listExtendedAttributes(987654), 'GenericFailure', 'NoSuchFile');
});

test('listExtendedAttributes resolves with the names as strings', async () => {
  assert.deepEqual((await client.listExtendedAttributes(inodes.tagged)).sort(),
    ['user.colour', 'user.empty', 'user.\u00e9t\u00e9']);
  assert.deepEqual(await client.listExtendedAttributes(inodes['hello.txt']), []);
});

test('readDirectory pages through a handle\'s listing with the cursor of the page before', async () => {
  const docs = inodes.docs;
  const handle = await client.openDirectory(docs);
  assert.ok(Number.isInteger(handle));
  const pages = [];
  let cursor;
  do {
    const page = await client.readDirectory(docs, handle, 2, cursor);
    pages.push({ names: page.entries.map((entry) => entry.name), nextCursor: page.nextCursor });
    cursor = page.nextCursor;
  } while (cursor !== undefined);
  assert.deepEqual(pages, [
    { names: ['a.txt', 'b.txt'], nextCursor: '2' },
    { names: ['c.txt', 'd.txt'], nextCursor: '4' },
    { names: ['e.txt'], nextCursor: undefined },
  ]);
  const first = await client.readDirectory(docs, handle, 1);
  assert.deepEqual(Object.keys(first), ['entries', 'nextCursor']);
  assert.deepEqual(first.entries, [{ name: 'a.txt', inodeId: (await client.lookupInode(docs, 'a.txt')).inodeId, inodeType: 'File' }]);
  const cases = [
    { limit: 0, cursor: '3', names: [], nextCursor: '3' },
    { limit: 0, cursor: '5', names: [], nextCursor: undefined },
    { limit: 2, cursor: '1000', names: [], nextCursor: undefined },
    { limit: 2, cursor: '+3', names: ['d.txt', 'e.txt'], nextCursor: undefined },
    { limit: 1, cursor: '003', names: ['d.txt'], nextCursor: '4' },
    { limit: -1, cursor: null, names: ['a.txt', 'b.txt', 'c.txt', 'd.txt', 'e.txt'], nextCursor: undefined },
  ];
  for (const { limit, cursor: at, names, nextCursor } of cases) {
    const page = await client.readDirectory(docs, handle, limit, at);
    assert.deepEqual(page.entries.map((entry) => entry.name), names, `${limit} at ${at}`);
    assert.equal('nextCursor' in page, nextCursor !== undefined, `${limit} at ${at}`);
    assert.equal(page.nextCursor, nextCursor, `${limit} at ${at}`);
  }
  for (const bad of ['', '+', '-1', '7a', '18446744073709551616']) {
    await rejectsWith(client.readDirectory(docs, handle, 1, bad), 'GenericFailure', 'InvalidArguments');
  }
  // A negative limit is a very large one, which overflows from any later position.
  await rejectsWith(client.readDirectory(docs, handle, -1, '1'), 'GenericFailure', 'InvalidArguments');
  assert.equal(client.closeDirectory(docs, handle), undefined);
});

test('directory handles: numbered per inode, a cursor needs a first page, a closed handle is gone', async () => {
  const empty = inodes.empty;
  const first = await client.openDirectory(empty);
  const second = await client.openDirectory(empty);
  assert.deepEqual([first, second], [1, 2]);
  assert.deepEqual(await client.readDirectory(empty, first, 10), { entries: [] });
  await rejectsWith(client.readDirectory(empty, second, 10, '0'), 'GenericFailure', 'InvalidArguments');
  throwsWith(() => client.closeDirectory(empty, 99), 'GenericFailure', 'BadFileHandle');
  assert.equal(client.closeDirectory(empty, first), undefined);
  throwsWith(() => client.closeDirectory(empty, first), 'GenericFailure', 'BadFileHandle');
  await rejectsWith(client.readDirectory(empty, first, 10), 'GenericFailure', 'BadFileHandle');
  client.closeDirectory(empty, second);
  // The inode's last handle took its state along: numbers start again.
  const again = await client.openDirectory(empty);
  assert.equal(again, 1);
  client.closeDirectory(empty, again);
  throwsWith(() => client.closeDirectory(987654, 1), 'GenericFailure', 'BadFileHandle');
  await rejectsWith(client.openDirectory(inodes['hello.txt']), 'GenericFailure', 'NotDirectory');
  await rejectsWith(client.openDirectory(987654), 'GenericFailure', 'NoSuchFile');
});

test('openFile for reading takes no delegation; for writing it checks one out, which releaseFile checks in', async () => {
  const file = inodes['hello.txt'];
  const delegated = () => client.listDelegations().some((delegation) => delegation.inodeId === file);
  const reader = await client.openFile(file, READ);
  assert.deepEqual(Object.keys(reader), ['fileHandle', 'needsCheckin']);
  assert.equal(reader.needsCheckin, false);
  assert.equal(delegated(), false);
  // Flags above the mask's 16 bits are refused as checkAccess refuses them, and check nothing out.
  for (const flags of [0x10000, WRITE | 0x10000]) {
    await rejectsWith(client.checkAccess(file, flags), 'GenericFailure', 'InvalidArguments');
    await rejectsWith(client.openFile(file, flags), 'GenericFailure', 'InvalidArguments');
  }
  assert.equal(delegated(), false);
  const writer = await client.openFile(file, WRITE);
  assert.deepEqual(writer, { fileHandle: reader.fileHandle + 1, needsCheckin: true });
  assert.ok(client.listDelegations().some((delegation) => delegation.inodeId === file && delegation.state === 'Active'));
  assert.equal(await client.releaseFile(file, reader.fileHandle), undefined);
  assert.equal(delegated(), true);
  // A handle number the inode never gave out closes nothing.
  assert.equal(await client.releaseFile(file, 77), undefined);
  assert.equal(await client.releaseFile(file, writer.fileHandle), undefined);
  assert.equal(delegated(), false);
  await rejectsWith(client.releaseFile(file, writer.fileHandle), 'GenericFailure', 'BadFileHandle');
  await rejectsWith(client.openFile(987654, READ), 'GenericFailure', 'NoSuchFile');
  await rejectsWith(client.openFile(file, WRITE, { user: { uid: 1000, gid: 1000 } }), 'GenericFailure',
    'InsufficientPermissions');
  assert.equal(delegated(), false);
});

test('writeData is seen by reads at once and reaches the server with a sync', async () => {
  const notes = inodes['notes.txt'];
  const { fileHandle } = await client.openFile(notes, WRITE);
  const writes = [
    { offset: 2, data: 'ab', read: '01ab456789' },
    // Past the end: the gap reads as zeros and the file grows.
    { offset: 14, data: 'xyz', read: '01ab456789\0\0\0\0xyz' },
    { offset: 0, data: '', read: '01ab456789\0\0\0\0xyz' },
  ];
  for (const { offset, data, read } of writes) {
    assert.equal(await client.writeData(notes, offset, Buffer.from(data)), undefined);
    assert.equal((await client.readInode(notes, 0, 100)).toString('latin1'), read, `${data} at ${offset}`);
    assert.equal((await client.getAttributes(notes)).size, read.length);
  }
  assert.equal(await client.sync(), undefined);
  assert.equal((await serverBytes(notes)).toString('latin1'), '01ab456789\0\0\0\0xyz');
  assert.equal((await client.readInode(notes, 0, 100)).toString('latin1'), '01ab456789\0\0\0\0xyz');
  await client.releaseFile(notes, fileHandle);
  assert.equal((await serverBytes(inodes['bystander.txt'])).toString(), 'unchanged');
});

test('writeData rejects without a delegation and for a non-file', async () => {
  await rejectsWith(client.writeData(inodes['bystander.txt'], 0, Buffer.from('x')), 'GenericFailure', 'ReadOnly');
  const docs = inodes.docs;
  const { fileHandle } = await client.openFile(docs, WRITE);
  await rejectsWith(client.writeData(docs, 0, Buffer.from('x')), 'GenericFailure',
    'ServerError("Cannot write to non-file inode type (Directory)")');
  await client.releaseFile(docs, fileHandle);
  await rejectsWith(client.writeData(987654, 0, Buffer.from('x')), 'GenericFailure', 'NoSuchFile');
});

test('writeData takes the Buffer\'s bytes before it returns: a detached or overwritten Buffer changes nothing', async () => {
  // The writer's connection runs through a gate, and the file's attributes are not in its cache: its write
  // cannot go on before the test releases the attribute load's answer, long after the Buffer has changed.
  const gate = new AnswerGate(server.port);
  let writer;
  try {
    writer = await OstrelClient.connectDirect({ serverAddress: `127.0.0.1:${await gate.listen()}` });
    const inbox = inodes.inbox;
    const file = (await client.lookupInode(inbox, 'detached.txt')).inodeId;
    const directory = await writer.openFile(inbox, WRITE);
    assert.equal(directory.needsCheckin, true);
    const original = Buffer.from('the bytes as they were when writeData was called');
    // A Buffer of its own, not a slice of Node.js's shared pool, whose memory the test may take away.
    const data = Buffer.alloc(original.length);
    original.copy(data);
    gate.hold();
    const written = writer.writeData(file, 0, data);
    const moved = new Uint8Array(structuredClone(data.buffer, { transfer: [data.buffer] }));
    assert.equal(data.length, 0);
    moved.fill(0x21);
    gate.release();
    await written;
    assert.ok((await writer.readInode(file, 0, 100)).equals(original));
    await writer.sync();
    assert.ok((await serverBytes(file)).equals(original));
    await writer.releaseFile(inbox, directory.fileHandle);
  } finally {
    // Whatever failed above: a listening gate, or a writer whose calls wait for held answers, would keep
    // this file's process from ever ending.
    if (gate.held) gate.release();
    await writer?.close();
    gate.close();
  }
});

test('writeData takes a Buffer, a typed array or a DataView, and names what it was given instead', async () => {
  const file = inodes['bystander.txt'];
  // Taken: the call goes on to the file system, which refuses a file without a delegation.
  const bytes = new TextEncoder().encode('abcd');
  for (const data of [Buffer.from('abcd'), bytes, new Uint16Array(2), new DataView(bytes.buffer)]) {
    await rejectsWith(client.writeData(file, 0, data), 'GenericFailure', 'ReadOnly');
  }
  const refused = [
    ['text', 'a string'],
    [[97, 98], 'an array'],
    [bytes.buffer, 'an ArrayBuffer'],
    [{ length: 2 }, 'an object'],
    [7, 'a number'],
    [null, 'null'],
  ];
  for (const [data, given] of refused) {
    throwsWith(() => client.writeData(file, 0, data), 'InvalidArg',
      `Failed to get Buffer pointer and length: expected a Buffer, a typed array or a DataView, got ${given}`, given);
  }
});

test('bad arguments throw at once and make no Promise', () => {
  const file = inodes['hello.txt'];
  const numberExpected = (type, wanted = 'a signed 64-bit integer') =>
    ['NumberExpected', `Failed to convert JavaScript value of type \`${type}\` into ${wanted}`];
  const handleOutside = (number) => ['InvalidArg',
    `File handle ${number} is outside 0 to 9007199254740991, the range in which a JavaScript number names one id exactly`];
  const noBuffer = (given) => ['InvalidArg',
    `Failed to get Buffer pointer and length: expected a Buffer, a typed array or a DataView, got ${given}`];
  const cases = [
    [() => client.readInode(file, 0), numberExpected('undefined', 'an unsigned 32-bit integer')],
    [() => client.readInode(file, '0', 1), numberExpected('string')],
    [() => client.readInode(2 ** 53, 0, 1), ['InvalidArg',
      'Inode id 9007199254740992 is outside 0 to 9007199254740991, the range in which a JavaScript number names one id exactly']],
    [() => client.writeData(file, 0), noBuffer('undefined')],
    [() => client.openFile(file), numberExpected('undefined', 'an unsigned 32-bit integer')],
    [() => client.releaseFile(file, 2 ** 53), handleOutside(9007199254740992)],
    [() => client.releaseFile(file, -1), handleOutside(-1)],
    [() => client.readDirectory(1, 1, 1, 5), ['StringExpected', 'Failed to convert JavaScript value `5` into a string']],
    [() => client.readDirectory(1, 1), numberExpected('undefined')],
    [() => client.closeDirectory(1), numberExpected('undefined')],
    [() => client.closeDirectory(1, 2 ** 53), handleOutside(9007199254740992)],
    [() => client.readlink('1'), numberExpected('string')],
    [() => client.getExtendedAttribute(file, Buffer.from('user.a')), ['StringExpected',
      'Failed to convert JavaScript value `{"type":"Buffer","data":[117,115,101,114,46,97]}` into a string']],
    [() => client.listExtendedAttributes(file, { user: {} }), ['InvalidArg', 'Missing field `uid` on OperationOptions.user']],
  ];
  cases.forEach(([call, [code, message]], index) => throwsWith(call, code, message, String(index)));
});
