'use strict';
// Inode ids and the root: every call names inodes by number. The root directory is inode 1; any other
// inode is reached by looking its name up in its directory, one name of a path at a time, or comes back
// from the `create` that made it.
//
//   node examples/inodes.js     (after scripts/setup.sh has built the add-on and the test server)
const { OstrelClient } = require('..');
const { startTestServer } = require('./test-server');

// The inode id of `path` ("docs/guide.txt"), or null when a name on the way does not exist.
async function resolve(client, path) {
  let inode = 1; // the root directory
  for (const name of path.split('/')) {
    const found = await client.lookupInode(inode, name);
    if (found === null) return null;
    inode = found.inodeId;
  }
  return inode;
}

async function main() {
  const server = await startTestServer({ docs: { 'guide.txt': 'Read me first.\n' } });
  try {
    const client = await OstrelClient.connectDirect({ serverAddress: server.address });
    try {
      const root = await client.getAttributes(1);
      console.log(`the root is inode ${root.inodeId}, a ${root.inodeType}`);
      const guide = await resolve(client, 'docs/guide.txt');
      const { inodeType, size } = await client.getAttributes(guide);
      console.log(`docs/guide.txt is inode ${guide}, a ${inodeType} of ${size} bytes`);
      console.log(`docs/missing.txt resolves to ${await resolve(client, 'docs/missing.txt')}`);
      const notes = await client.create(1, 'notes', { inodeType: 'Directory', uid: 0, gid: 0, mode: 0o755 });
      console.log(`created /notes, inode ${notes.inodeId}`);
    } finally {
      await client.close();
    }
  } finally {
    await server.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
