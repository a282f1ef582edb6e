'use strict';
// Delegations and checkout: this client changes a part of the name space only under a delegation that the
// server granted it. Removing or renaming an entry needs one over its directory: check the directory out
// first, and check it in when done, which commits the changes made under it. A delegation that a process
// left checked out when it ended is taken over with `force`.
//
//   node examples/delegations.js     (after scripts/setup.sh has built the add-on and the test server)
const { OstrelClient } = require('..');
const { startTestServer } = require('./test-server');

async function main() {
  const server = await startTestServer({ inbox: { 'a.txt': 'a', 'b.txt': 'b' } });
  try {
    const client = await OstrelClient.connectDirect({ serverAddress: server.address });
    const inbox = (await client.lookupInode(1, 'inbox')).inodeId;
    try {
      await client.unlink(inbox, 'a.txt');
    } catch (error) {
      console.log(`unlink without a delegation: ${error.message}`);
    }
    await client.checkout(inbox);
    await client.unlink(inbox, 'a.txt');
    await client.rename(inbox, 'b.txt', inbox, 'c.txt');
    const { state } = client.listDelegations().find((delegation) => delegation.inodeId === inbox);
    console.log(`checked /inbox out (${state}), unlinked a.txt and renamed b.txt`);
    await client.checkin(inbox);
    const other = await OstrelClient.connectDirect({ serverAddress: server.address });
    const names = (await other.readDirectory(inbox, await other.openDirectory(inbox), 100)).entries
      .map((entry) => entry.name).filter((name) => !name.startsWith('.'));
    console.log(`checked /inbox in; another client lists ${names.join(', ')}`);

    // The other client takes /inbox and never checks it in, as a process that ends abruptly would.
    await other.checkout(inbox);
    try {
      await client.checkout(inbox);
    } catch (error) {
      console.log(`checkout while another client holds it: ${error.message}`);
    }
    await client.checkout(inbox, { force: true });
    console.log('checkout with force: /inbox is this client\'s again');
    await client.close();
  } finally {
    await server.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
