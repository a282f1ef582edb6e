'use strict';
// Sync and close in `finally`: a change is pending until it is committed. writeData, and create, unlink
// and rename under a delegation, resolve once this client's cache holds the change; the server has it
// only after the next commit. `sync` commits every pending change; `close` syncs, then checks every
// delegation in, and the client stays usable. A process that ends before a commit loses its pending
// changes without a word: close in `finally`.
//
//   node examples/sync-close.js     (after scripts/setup.sh has built the add-on and the test server)
const { OstrelClient } = require('..');
const { startTestServer } = require('./test-server');

async function main() {
  const server = await startTestServer();
  try {
    const client = await OstrelClient.connectDirect({ serverAddress: server.address });
    try {
      const { inodeId: reports } = await client.create(1, 'reports', {
        inodeType: 'Directory', uid: 0, gid: 0, mode: 0o755,
      });
      // Under the checked-out directory, files are made and written in this client's cache: no openFile
      // is needed to write them.
      await client.checkout(reports);
      const { inodeId: file } = await client.create(reports, 'today.txt', {
        inodeType: 'File', uid: 0, gid: 0, mode: 0o644,
      });
      await client.writeData(file, 0, Buffer.from('kept'));
      console.log('created /reports/today.txt and wrote 4 bytes: pending in this client\'s cache');
      await client.sync();
      const other = await OstrelClient.connectDirect({ serverAddress: server.address });
      console.log(`synced: another client reads ${JSON.stringify((await other.readInode(file, 0, 100)).toString())}`);
    } finally {
      // The server's count: /reports and the client's own directory, which the client checks out again.
      const checkedIn = await client.close();
      console.log(`closed: ${checkedIn} delegations checked in`);
    }
  } finally {
    await server.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
