'use strict';
// The example programs run against the standalone test server and say what they did: the one of the main
// command, and one per topic of the README's guide, whose code blocks are taken from them word for word.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { root, dataServerPath } = require('./support');

// The lines of standard output of examples/<name>, which must end well.
function runExample(name) {
  const result = spawnSync(process.execPath, [path.join(root, 'examples', name)], {
    cwd: root, encoding: 'utf8', timeout: 60000, env: { ...process.env, OSTREL_TEST_SERVER: dataServerPath },
  });
  assert.equal(result.status, 0, result.stderr);
  return result.stdout.trim().split('\n');
}

test('the quickstart example makes, writes, syncs, reads back and lists', () => {
  const lines = runExample('quickstart.js');
  const expected = [
    /^started the test server at 127\.0\.0\.1:\d+$/,
    /^connected to it with connectDirect$/,
    /^created the directory \/notes \(inode (\d+)\)$/,
    /^created the file \/notes\/hello\.txt \(inode (\d+)\)$/,
    /^opened it for writing \(handle 1, delegation checked out\)$/,
    /^wrote 24 bytes$/,
    /^synced: the write is committed on the server$/,
    /^read back 24 bytes: "Hello from ostrel-node!\\n"$/,
    /^a second client reads 24 bytes from the server: "Hello from ostrel-node!\\n"$/,
    /^listed \/notes: hello\.txt \(File, inode (\d+)\)$/,
    /^released the file$/,
    /^closed the client \(delegations checked in: 1\)$/,
    /^stopped the test server$/,
  ];
  assert.equal(lines.length, expected.length, lines.join('\n'));
  lines.forEach((line, index) => assert.match(line, expected[index]));
  assert.equal(lines[9].match(expected[9])[1], lines[3].match(expected[3])[1]);
});

const GUIDE = {
  'inodes.js': [
    'the root is inode 1, a Directory',
    /^docs\/guide\.txt is inode \d+, a File of 15 bytes$/,
    'docs/missing.txt resolves to null',
    /^created \/notes, inode \d+$/,
  ],
  'delegations.js': [
    'unlink without a delegation: ReadOnly',
    'checked /inbox out (Active), unlinked a.txt and renamed b.txt',
    'checked /inbox in; another client lists c.txt',
    'checkout while another client holds it: DelegationConflict',
    'checkout with force: /inbox is this client\'s again',
  ],
  'open-write.js': [
    'writeData before openFile: ReadOnly',
    'openFile(file, READ | WRITE): handle 1, needsCheckin true',
    'released; another client reads "first line\\nsecond line\\n"',
  ],
  'sync-close.js': [
    'created /reports/today.txt and wrote 4 bytes: pending in this client\'s cache',
    'synced: another client reads "kept"',
    'closed: 2 delegations checked in',
  ],
  'errors.js': [
    'getAttributes(123456): code GenericFailure, FileError NoSuchFile, message NoSuchFile',
    "unlink(1, 'missing'): code GenericFailure, FileError ReadOnly, message ReadOnly",
    "unlink(1, 'missing') under a delegation: code GenericFailure, FileError NoSuchFile, message NoSuchFile",
    "unlink(1, 'docs'): code GenericFailure, FileError DirectoryNotEmpty, message DirectoryNotEmpty",
    'writeData(docs, ...): code GenericFailure, FileError ServerError, message ' +
      'ServerError("Cannot write to non-file inode type (Directory)")',
    "getAttributes('1'): code NumberExpected, FileError undefined, message Failed to convert JavaScript value of " +
      'type `string` into a signed 64-bit integer',
  ],
};

for (const [name, expected] of Object.entries(GUIDE)) {
  test(`the guide's example ${name} does what its lines say`, () => {
    const lines = runExample(name);
    assert.equal(lines.length, expected.length, lines.join('\n'));
    lines.forEach((line, index) => {
      if (typeof expected[index] === 'string') assert.equal(line, expected[index]);
      else assert.match(line, expected[index]);
    });
  });
}

test('every example is run here, and every code block of the README is part of one of them', () => {
  const examples = fs.readdirSync(path.join(root, 'examples')).filter((name) => name !== 'test-server.js');
  assert.deepEqual(examples.sort(), ['quickstart.js', ...Object.keys(GUIDE)].sort());
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const blocks = [...readme.matchAll(/^```js\n([^]*?)^```$/gm)].map((match) => match[1]);
  assert.ok(blocks.length >= Object.keys(GUIDE).length, `${blocks.length} code blocks`);
  for (const block of blocks) {
    // A block's first line names its example: "// examples/<name>".
    const [first, ...rest] = block.split('\n');
    const name = /^\/\/ examples\/([\w-]+\.js)$/.exec(first)?.[1];
    assert.ok(name, `a code block does not name its example: ${first}`);
    assert.ok(fs.readFileSync(path.join(root, 'examples', name), 'utf8').includes(rest.join('\n')),
      `the code block of ${name} is not in the example:\n${block}`);
  }
});
