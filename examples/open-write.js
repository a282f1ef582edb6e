'use strict';
// Open before write: writeData needs a delegation over the file. Opening the file with the write bit
// checks one out when this client holds none over it (`needsCheckin`), and releasing the last write
// handle checks it in again, which commits the writes. Release in `finally`, so that the delegation is
// given back whatever happens while the file is open.
//
//   node examples/open-write.js     (after scripts/setup.sh has built the add-on and the test server)
const { OstrelClient } = require('..');
const { startTestServer } = require('./test-server');

// The bits of openFile's `flags`; 1 is execute.
const READ = 4;
const WRITE = 2;

async function main() {
  const server = await startTestServer();
  try {
    const client = await OstrelClient.connectDirect({ serverAddress: server.address });
    const { inodeId: file } = await client.create(1, 'log.txt', { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 });
    try {
      await client.writeData(file, 0, Buffer.from('too early\n'));
    } catch (error) {
      console.log(`writeData before openFile: ${error.message}`);
    }

    const { fileHandle, needsCheckin } = await client.openFile(file, READ | WRITE);
    console.log(`openFile(file, READ | WRITE): handle ${fileHandle}, needsCheckin ${needsCheckin}`);
    try {
      await client.writeData(file, 0, Buffer.from('first line\n'));
      await client.writeData(file, 11, new TextEncoder().encode('second line\n'));
    } finally {
      await client.releaseFile(file, fileHandle);
    }

    const other = await OstrelClient.connectDirect({ serverAddress: server.address });
    const text = (await other.readInode(file, 0, 100)).toString();
    console.log(`released; another client reads ${JSON.stringify(text)}`);
    await client.close();
  } finally {
    await server.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
