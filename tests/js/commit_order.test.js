'use strict';
// A file's changes reach the server in the order they were made: bytes written after a size change are
// never committed before it, so that the size change cuts them. And a sync that a write of the same page
// races resolves only once every change made before it is on the server. A second client, which has no
// cache of its own, reads what the server holds; against the test data server in its default and strict
// modes.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { root, startDataServer } = require('./support');

const { OstrelClient } = require(root);

const ROOT_USER = { user: { uid: 0, gid: 0 } };

// Runs `body` with a client of a new test server holding /dir/a with `content`, /dir checked out.
async function withCheckedOutFile(content, args, body) {
  const server = await startDataServer({ dir: { a: content } }, args);
  try {
    const address = { serverAddress: `127.0.0.1:${server.port}` };
    const client = await OstrelClient.connectDirect(address);
    const dir = (await client.lookupInode(1, 'dir')).inodeId;
    await client.checkout(dir);
    const f = (await client.lookupInode(dir, 'a')).inodeId;
    await body({ address, client, dir, f });
  } finally {
    await server.stop();
  }
}

for (const args of [[], ['--strict-delegations']]) {
  for (const size of [0, 2000]) {
    test(`a write after a size change to ${size} between two renames survives it (${args.join(' ') || 'default'})`,
      () => withCheckedOutFile('x'.repeat(100), args, async ({ address, client, dir, f }) => {
        await client.writeData(f, 0, Buffer.alloc(10, 1));
        await client.rename(dir, 'a', dir, 'b');
        await client.setattr(f, { size }, ROOT_USER);
        await client.rename(dir, 'b', dir, 'c');
        await client.writeData(f, 0, Buffer.alloc(5000, 0x33));
        await client.sync();

        const reader = await OstrelClient.connectDirect(address);
        assert.equal((await reader.getAttributes(f)).size, 5000);
        assert.deepEqual(await reader.readInode(f, 0, 5000), Buffer.alloc(5000, 0x33));
        assert.equal((await reader.lookupInode(dir, 'c')).inodeId, f);
      }));
  }
}

// The commit of the large write keeps the sync busy while the later write changes the page that the sync
// has still to commit with the small write's bytes.
test('a sync raced by a write of the same page resolves with the earlier write on the server', () =>
  withCheckedOutFile('', [], async ({ address, client, dir, f }) => {
    let name = 'a';
    const renameTo = async (next) => {
      await client.rename(dir, name, dir, next);
      name = next;
    };
    for (let round = 0; round < 12; round++) {
      await client.writeData(f, 0, Buffer.alloc(16 << 20, 0x11));
      await renameTo(`b${round}`);
      await client.writeData(f, 0, Buffer.alloc(100, 0x22));
      await renameTo(`c${round}`);
      const synced = client.sync();
      // Late enough for the sync to have chosen what it commits, early enough to beat the commits of the
      // large write: the interleaving that matters, though the checks below hold for any other.
      await new Promise((resolve) => setTimeout(resolve, 5));
      await client.writeData(f, 200, Buffer.alloc(10, 0x33));
      await synced;
      // A client of its own each round: a reader caches what it read.
      const reader = await OstrelClient.connectDirect(address);
      assert.deepEqual(await reader.readInode(f, 0, 100), Buffer.alloc(100, 0x22), `round ${round}`);
      assert.deepEqual(await reader.readInode(f, 100, 100), Buffer.alloc(100, 0x11), `round ${round}`);
      await client.sync();
    }
  }));
