'use strict';
// The example program of the main command runs against the standalone test server and says what it did.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { root, dataServerPath } = require('./support');

test('the quickstart example makes, writes, syncs, reads back and lists', () => {
  const result = spawnSync(process.execPath, [path.join(root, 'examples', 'quickstart.js')], {
    cwd: root, encoding: 'utf8', timeout: 60000, env: { ...process.env, OSTREL_TEST_SERVER: dataServerPath },
  });
  assert.equal(result.status, 0, result.stderr);
  const lines = result.stdout.trim().split('\n');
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
    /^closed the client \(\d+ delegations checked in\)$/,
    /^stopped the test server$/,
  ];
  assert.equal(lines.length, expected.length, result.stdout);
  lines.forEach((line, index) => assert.match(line, expected[index]));
  assert.equal(lines[9].match(expected[9])[1], lines[3].match(expected[3])[1]);
});
