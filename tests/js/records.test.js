'use strict';
// The JavaScript records, read and written by the add-on's own conversions through the probe module:
// defaults, property order, optional properties and the texts of failed reads.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const util = require('node:util');
const { buildDir, failure } = require('./support');

const probe = require(path.join(buildDir, 'ostrel_node_records_probe.node'));

function readFails(record, value) {
  try {
    probe.readRecord(record, value);
  } catch (error) {
    return failure(error);
  }
  assert.fail(`${record} read ${util.inspect(value)}`);
}

test('input records keep what is given and leave absent optional properties absent', () => {
  const cases = [
    ['SimpleConnectionConfig', { region: 'aws-us-east-1', diskName: 'a/b' }, { region: 'aws-us-east-1', diskName: 'a/b' }],
    ['SimpleConnectionConfig',
      { region: 'r', diskName: 'd', authToken: 't', stsRegion: 's', logLevel: 'info', serverAddress: 'h:1', insecure: true, extra: 1 },
      { region: 'r', diskName: 'd', authToken: 't', stsRegion: 's', logLevel: 'info', serverAddress: 'h:1', insecure: true }],
    ['SimpleConnectionConfig', { region: 'r', diskName: 'd', insecure: undefined }, { region: 'r', diskName: 'd' }],
    ['DirectConnectionConfig', { serverAddress: 'h:1' }, { serverAddress: 'h:1' }],
    ['DirectConnectionConfig', { serverAddress: 'h:1', fileSystemId: 171, logLevel: 'debug' },
      { serverAddress: 'h:1', fileSystemId: 171n, logLevel: 'debug' }],
    ['DirectConnectionConfig', { serverAddress: 'h:1', fileSystemId: -(2 ** 63) },
      { serverAddress: 'h:1', fileSystemId: -(2n ** 63n) }],
    ['OperationOptions', {}, {}],
    ['OperationOptions', 42, {}],
    ['OperationOptions', { user: { uid: 1000, gid: 100 } }, { user: { uid: 1000, gid: 100 } }],
    ['CheckoutOptions', {}, {}],
    ['CheckoutOptions', { force: true, user: { uid: 0, gid: 0 } }, { force: true, user: { uid: 0, gid: 0 } }],
    ['SetAttrAttributes', {}, {}],
    ['SetAttrAttributes', { mode: 0o644, uid: 1, gid: 2, size: 4096, atimeMs: -5, mtimeMs: 1700000000000, ctimeMs: 0 },
      { mode: 0o644, uid: 1, gid: 2, size: 4096n, atimeMs: -5n, mtimeMs: 1700000000000n, ctimeMs: 0n }],
    // The ends of the ranges: the largest double below 2^63 is 2^63 - 1024.
    ['SetAttrAttributes', { mode: 2 ** 32 - 1, uid: 0, size: 2 ** 63 - 1024, atimeMs: -(2 ** 63), mtimeMs: -0 },
      { mode: 4294967295, uid: 0, size: 9223372036854774784n, atimeMs: -(2n ** 63n), mtimeMs: 0n }],
    // 70000 is a valid unsigned 32-bit number here; the create body's checks refuse it.
    ['CreateInodeParams', { inodeType: 'File', uid: 70000, gid: 0, mode: 0o644 },
      { inodeType: 'File', uid: 70000, gid: 0, mode: 0o644 }],
    ['CreateInodeParams', { inodeType: 'Symlink', uid: 1, gid: 1, mode: 0o777, rdev: 7, symlinkTarget: 'x' },
      { inodeType: 'Symlink', uid: 1, gid: 1, mode: 0o777, rdev: 7n, symlinkTarget: 'x' }],
  ];
  for (const [record, value, expected] of cases) assert.deepEqual(probe.readRecord(record, value), expected, record);
});

test('a failed read names the missing property, or where the wrong value sits', () => {
  const cases = [
    ['SimpleConnectionConfig', { region: 'r' }, 'InvalidArg', 'Missing field `diskName`'],
    ['SimpleConnectionConfig', {}, 'InvalidArg', 'Missing field `region`'],
    ['SimpleConnectionConfig', { region: 'r', diskName: 'd', insecure: 'yes' }, 'BooleanExpected',
      'Failed to convert JavaScript value of type `string` into a boolean on SimpleConnectionConfig.insecure'],
    ['DirectConnectionConfig', { fileSystemId: 1 }, 'InvalidArg', 'Missing field `serverAddress`'],
    ['OperationOptions', { user: { gid: 1 } }, 'InvalidArg', 'Missing field `uid` on OperationOptions.user'],
    ['OperationOptions', { user: { uid: -1n, gid: 1 } }, 'NumberExpected',
      'Failed to convert JavaScript value of type `bigint` into an unsigned 32-bit integer on UnixUser.uid on OperationOptions.user'],
    ['CheckoutOptions', { force: 1 }, 'BooleanExpected',
      'Failed to convert JavaScript value of type `number` into a boolean on CheckoutOptions.force'],
    ['CheckoutOptions', { user: {} }, 'InvalidArg', 'Missing field `uid` on CheckoutOptions.user'],
    ['SetAttrAttributes', { size: '1' }, 'NumberExpected',
      'Failed to convert JavaScript value of type `string` into a signed 64-bit integer on SetAttrAttributes.size'],
    ['SetAttrAttributes', { mtimeMs: null }, 'NumberExpected',
      'Failed to convert JavaScript value of type `null` into a signed 64-bit integer on SetAttrAttributes.mtimeMs'],
    ['DirectConnectionConfig', { serverAddress: 'h:1', fileSystemId: 171.9 }, 'InvalidArg',
      'File system id 171.9 is not an integer on DirectConnectionConfig.fileSystemId'],
    ['CheckoutOptions', { user: { uid: 0, gid: 2 ** 32 } }, 'InvalidArg',
      'Group id 4294967296 is outside 0 to 4294967295 on UnixUser.gid on CheckoutOptions.user'],
    ['SetAttrAttributes', { ctimeMs: 2 ** 63 }, 'InvalidArg',
      'Change time 9223372036854776000 is outside -9223372036854775808 to 9223372036854775807 on SetAttrAttributes.ctimeMs'],
    ['SetAttrAttributes', { atimeMs: -Infinity }, 'InvalidArg',
      'Access time -Infinity is not an integer on SetAttrAttributes.atimeMs'],
    ['CreateInodeParams', { inodeType: 'File', uid: 0, gid: 0, mode: -1 }, 'InvalidArg',
      'Mode -1 is outside 0 to 4294967295 on CreateInodeParams.mode'],
    ['CreateInodeParams', { inodeType: 'File', uid: 0, gid: 0, mode: 0, rdev: 0.5 }, 'InvalidArg',
      'Device number 0.5 is not an integer on CreateInodeParams.rdev'],
    ['CreateInodeParams', {}, 'InvalidArg', 'Missing field `inodeType`'],
    ['CreateInodeParams', { inodeType: 'File' }, 'InvalidArg', 'Missing field `uid`'],
    ['CreateInodeParams', { inodeType: 'File', uid: 0 }, 'InvalidArg', 'Missing field `gid`'],
    ['CreateInodeParams', { inodeType: 'File', uid: 0, gid: 0 }, 'InvalidArg', 'Missing field `mode`'],
    ['CreateInodeParams', { inodeType: 7, uid: 0, gid: 0, mode: 0 }, 'StringExpected',
      'Failed to convert JavaScript value `7` into a string on CreateInodeParams.inodeType'],
    ['CreateInodeParams', { inodeType: 'File', uid: 0, gid: 0, mode: 0, symlinkTarget: ['t'] }, 'StringExpected',
      'Failed to convert JavaScript value `["t"]` into a string on CreateInodeParams.symlinkTarget'],
  ];
  for (const [record, value, code, message] of cases) {
    assert.deepEqual(readFails(record, value), { code, message }, `${record} ${util.inspect(value)}`);
  }
  // The first failure ends the read: later properties are not even looked at.
  let looked = false;
  readFails('SimpleConnectionConfig', { region: 1, get diskName() { looked = true; return 'd'; } });
  assert.equal(looked, false);
});

const SECOND = (seconds, nanoseconds = 0) => [seconds, nanoseconds];
const FILE = {
  inodeId: 42n, type: 0, size: 11, uid: 1000, gid: 100, mode: 0o100644, nlink: 1,
  times: [SECOND(1700000000, 999999999), SECOND(1700000001), SECOND(1700000002, 1500000), SECOND(0)],
};

test('InodeAttributes: properties in order, times in whole milliseconds, rdev and link target only when present', () => {
  const written = probe.writeInodeAttributes(FILE);
  assert.deepEqual(Object.entries(written), Object.entries({
    inodeId: 42, inodeType: 'File', size: 11, uid: 1000, gid: 100, mode: 0o100644, nlink: 1,
    ctimeMs: 1700000000999, atimeMs: 1700000001000, mtimeMs: 1700000002001, btimeMs: 0,
  }));
  const types = ['File', 'Directory', 'Symlink', 'BlockDevice', 'CharacterDevice', 'Fifo', 'Socket'];
  types.forEach((name, type) => assert.equal(probe.writeInodeAttributes({ ...FILE, type }).inodeType, name));

  const device = probe.writeInodeAttributes({ ...FILE, type: 4, rdev: 259n });
  assert.deepEqual(Object.keys(device).slice(-1), ['rdev']);
  assert.equal(device.rdev, 259);
  const link = probe.writeInodeAttributes({ ...FILE, type: 2, symlinkTarget: 'target' });
  assert.equal(link.symlinkTarget, 'target');
  // Before the epoch: 0.
  const old = probe.writeInodeAttributes({ ...FILE, times: [SECOND(-1, 500000000), SECOND(-86400), SECOND(0), SECOND(0, 999999)] });
  assert.deepEqual([old.ctimeMs, old.atimeMs, old.mtimeMs, old.btimeMs], [0, 0, 0, 0]);
});

test('LookupResponse and CreateResult carry the id and the attributes record', () => {
  const written = probe.writeLookupResponse(FILE);
  assert.deepEqual(Object.keys(written), ['inodeId', 'attributes']);
  assert.equal(written.inodeId, 42);
  assert.deepEqual(written.attributes, probe.writeInodeAttributes(FILE));
});

test('DirectoryPage: entries in order, lossy names, Unknown without attributes, no cursor at the end', () => {
  const page = probe.writeDirectoryPage({
    entries: [
      { name: Buffer.from('a.txt'), inodeId: 5n, type: 0 },
      { name: Buffer.from([0x66, 0xff]), inodeId: 6n },
      { name: Buffer.from('sub'), inodeId: 7n, type: 1 },
    ],
    nextCursor: 'next',
  });
  assert.deepEqual(Object.keys(page), ['entries', 'nextCursor']);
  assert.deepEqual(page.entries, [
    { name: 'a.txt', inodeId: 5, inodeType: 'File' },
    { name: 'f\uFFFD', inodeId: 6, inodeType: 'Unknown' },
    { name: 'sub', inodeId: 7, inodeType: 'Directory' },
  ]);
  const last = probe.writeDirectoryPage({ entries: [] });
  assert.deepEqual(last, { entries: [] });
  assert.ok(!('nextCursor' in last));
});

test('DelegationInfo names every state; OpenFileResult carries handle and check-in flag', () => {
  const states = ['Pending', 'Active', 'Removing', 'CheckinInProgress'];
  states.forEach((state, index) => assert.deepEqual(probe.writeDelegationInfo(9n, index), { inodeId: 9, state }));
  assert.deepEqual(Object.entries(probe.writeOpenFileResult(3n, true)), [['fileHandle', 3], ['needsCheckin', true]]);
});

test('an inode id or handle above 2^53-1 is written by no record: the conversion fails instead', () => {
  const message = 'Inode id 9007199254740992 is above 9007199254740991 and has no exact JavaScript number';
  const calls = [
    () => probe.writeInodeAttributes({ ...FILE, inodeId: 2n ** 53n }),
    () => probe.writeLookupResponse({ ...FILE, inodeId: 2n ** 53n }),
    () => probe.writeDirectoryPage({ entries: [{ name: Buffer.from('x'), inodeId: 2n ** 53n }] }),
    () => probe.writeDelegationInfo(2n ** 53n, 1),
  ];
  for (const call of calls) assert.throws(call, { code: 'GenericFailure', message });
  assert.equal(probe.writeDelegationInfo(2n ** 53n - 1n, 1).inodeId, Number.MAX_SAFE_INTEGER);
  assert.throws(() => probe.writeOpenFileResult(2n ** 53n, false), {
    code: 'GenericFailure',
    message: 'File handle 9007199254740992 is above 9007199254740991 and has no exact JavaScript number',
  });
  assert.equal(probe.writeOpenFileResult(2n ** 53n - 1n, false).fileHandle, Number.MAX_SAFE_INTEGER);
});

test('a body\'s Promise resolves with its value, or rejects with its error or the text of its panic', async () => {
  assert.equal(await probe.settle('value'), 7);
  const cases = [
    ['file error', { code: 'GenericFailure', message: 'ServerError("busy \\"now\\"")' }],
    ['panic', { code: 'GenericFailure', message: 'broken invariant: 42' }],
    ['other', { code: 'InvalidArg', message: 'not a body outcome' }],
  ];
  for (const [outcome, expected] of cases) {
    await assert.rejects(probe.settle(outcome), (error) => {
      assert.deepEqual(failure(error), expected);
      return true;
    });
  }
});
