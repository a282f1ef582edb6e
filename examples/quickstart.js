'use strict';
// A first program with the add-on: starts the standalone test server (an in-memory disk) on this machine,
// connects to it, makes a directory and a file, writes, syncs, reads back, lists the directory, and says
// what it did at each step.
//
//   node examples/quickstart.js     (after scripts/setup.sh has built the add-on and the test server)
const { OstrelClient } = require('..');
const { startTestServer } = require('./test-server');

const READ = 4;
const WRITE = 2;

async function main() {
  const server = await startTestServer();
  console.log(`started the test server at ${server.address}`);
  try {
    const client = await OstrelClient.connectDirect({ serverAddress: server.address });
    console.log('connected to it with connectDirect');

    const owner = { uid: process.getuid?.() ?? 0, gid: process.getgid?.() ?? 0 };
    const dir = await client.create(1, 'notes', { inodeType: 'Directory', ...owner, mode: 0o755 });
    console.log(`created the directory /notes (inode ${dir.inodeId})`);
    const file = await client.create(dir.inodeId, 'hello.txt', { inodeType: 'File', ...owner, mode: 0o644 });
    console.log(`created the file /notes/hello.txt (inode ${file.inodeId})`);

    // Writing needs a delegation over the file: opening it for writing checks one out.
    const { fileHandle, needsCheckin } = await client.openFile(file.inodeId, READ | WRITE);
    console.log(`opened it for writing (handle ${fileHandle}${needsCheckin ? ', delegation checked out' : ''})`);
    const text = Buffer.from('Hello from ostrel-node!\n');
    await client.writeData(file.inodeId, 0, text);
    console.log(`wrote ${text.length} bytes`);
    await client.sync();
    console.log('synced: the write is committed on the server');

    const back = await client.readInode(file.inodeId, 0, 1024);
    console.log(`read back ${back.length} bytes: ${JSON.stringify(back.toString())}`);
    // A second client has no cache of its own: what it reads is what the server holds.
    const other = await OstrelClient.connectDirect({ serverAddress: server.address });
    const stored = await other.readInode(file.inodeId, 0, 1024);
    console.log(`a second client reads ${stored.length} bytes from the server: ${JSON.stringify(stored.toString())}`);

    const listing = await client.openDirectory(dir.inodeId);
    const names = [];
    let cursor;
    do {
      const page = await client.readDirectory(dir.inodeId, listing, 100, cursor);
      for (const entry of page.entries) names.push(`${entry.name} (${entry.inodeType}, inode ${entry.inodeId})`);
      cursor = page.nextCursor;
    } while (cursor !== undefined);
    client.closeDirectory(dir.inodeId, listing);
    console.log(`listed /notes: ${names.join(', ')}`);

    await client.releaseFile(file.inodeId, fileHandle);
    console.log('released the file');
    const checkedIn = await client.close();
    console.log(`closed the client (delegations checked in: ${checkedIn})`);
  } finally {
    await server.stop();
    console.log('stopped the test server');
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
