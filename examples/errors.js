'use strict';
// Errors: a file-system error rejects the Promise with an Error whose `code` is "GenericFailure" and whose
// message is the error's name ("NoSuchFile"), followed by its text in parentheses for the kinds that carry
// one. A bad argument throws at once instead, before any Promise exists, with the conversion's code. A
// change outside this client's delegations fails with ReadOnly before the entry is looked at.
//
//   node examples/errors.js     (after scripts/setup.sh has built the add-on and the test server)
const { OstrelClient } = require('..');
const { startTestServer } = require('./test-server');

// The name of the file-system error that `error` carries, or undefined for any other error.
function fileErrorName(error) {
  return error.code === 'GenericFailure' ? /^\w+/.exec(error.message)[0] : undefined;
}

// Runs `call` and says how it ended.
async function attempt(label, call) {
  try {
    await call();
    console.log(`${label}: done`);
  } catch (error) {
    console.log(`${label}: code ${error.code}, FileError ${fileErrorName(error)}, message ${error.message}`);
  }
}

async function main() {
  const server = await startTestServer({ docs: { 'a.txt': 'a' } });
  try {
    const client = await OstrelClient.connectDirect({ serverAddress: server.address });
    const docs = (await client.lookupInode(1, 'docs')).inodeId;
    await attempt('getAttributes(123456)', () => client.getAttributes(123456));
    await attempt("unlink(1, 'missing')", () => client.unlink(1, 'missing'));
    await client.checkout(1);
    await attempt("unlink(1, 'missing') under a delegation", () => client.unlink(1, 'missing'));
    await attempt("unlink(1, 'docs')", () => client.unlink(1, 'docs'));
    await attempt('writeData(docs, ...)', () => client.writeData(docs, 0, Buffer.from('x')));
    await attempt("getAttributes('1')", () => {
      const promise = client.getAttributes('1');
      console.log('never reached: the call throws before it returns a Promise');
      return promise;
    });
    await client.close();
  } finally {
    await server.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
