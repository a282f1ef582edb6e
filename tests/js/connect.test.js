'use strict';
// connect through the test mount server and connectDirect to the test data server: the configuration
// records, the region and address rules, and their failures.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const dns = require('node:dns/promises');
const { root, startDataServer, startMountServer, runNode, failure } = require('./support');

const { OstrelClient } = require(root);

let data;
let mount;

before(async () => {
  data = await startDataServer({ 'hello.txt': 'hello world' });
  mount = await startMountServer(data.port);
});

// Stops what started, so that a server that failed to start leaves no other one running.
after(async () => {
  await mount?.stop();
  await data?.stop();
});

function throwsAtOnce(call, expected) {
  assert.throws(call, (error) => {
    if (expected.message instanceof RegExp) {
      assert.equal(error.code, expected.code);
      assert.match(error.message, expected.message);
    } else {
      assert.deepEqual(failure(error), expected);
    }
    return true;
  });
}

test('a bad configuration record throws at once, naming the property', () => {
  const cases = [
    [{}, { code: 'InvalidArg', message: 'Missing field `region`' }],
    [5, { code: 'InvalidArg', message: 'Missing field `region`' }],
    [{ diskName: 'a/b' }, { code: 'InvalidArg', message: 'Missing field `region`' }],
    [{ region: 'r' }, { code: 'InvalidArg', message: 'Missing field `diskName`' }],
    [{ region: 5, diskName: 'a/b' },
      { code: 'StringExpected', message: 'Failed to convert JavaScript value `5` into a string on SimpleConnectionConfig.region' }],
    [{ region: 'r', diskName: 'a/b', authToken: { t: 1 } },
      { code: 'StringExpected', message: 'Failed to convert JavaScript value `{"t":1}` into a string on SimpleConnectionConfig.authToken' }],
    [{ region: 'r', diskName: 'a/b', stsRegion: null },
      { code: 'StringExpected', message: 'Failed to convert JavaScript value `null` into a string on SimpleConnectionConfig.stsRegion' }],
    [{ region: 'r', diskName: 'a/b', logLevel: 1 },
      { code: 'StringExpected', message: 'Failed to convert JavaScript value `1` into a string on SimpleConnectionConfig.logLevel' }],
    [{ region: 'r', diskName: 'a/b', serverAddress: true },
      { code: 'StringExpected', message: 'Failed to convert JavaScript value `true` into a string on SimpleConnectionConfig.serverAddress' }],
    [{ region: 'r', diskName: 'a/b', insecure: null },
      { code: 'BooleanExpected', message: 'Failed to convert JavaScript value of type `null` into a boolean on SimpleConnectionConfig.insecure' }],
    [undefined, { code: 'ObjectExpected', message: 'Failed to read `SimpleConnectionConfig` from undefined' }],
    [null, { code: 'ObjectExpected', message: 'Failed to read `SimpleConnectionConfig` from null' }],
  ];
  for (const [config, expected] of cases) throwsAtOnce(() => OstrelClient.connect(config), expected);

  const direct = [
    [{}, { code: 'InvalidArg', message: 'Missing field `serverAddress`' }],
    [{ serverAddress: 7 },
      { code: 'StringExpected', message: 'Failed to convert JavaScript value `7` into a string on DirectConnectionConfig.serverAddress' }],
    [{ serverAddress: '127.0.0.1:1', fileSystemId: '7' },
      { code: 'NumberExpected', message: 'Failed to convert JavaScript value of type `string` into a signed 64-bit integer on DirectConnectionConfig.fileSystemId' }],
    [{ serverAddress: '127.0.0.1:1', logLevel: [] },
      { code: 'StringExpected', message: 'Failed to convert JavaScript value `[]` into a string on DirectConnectionConfig.logLevel' }],
  ];
  for (const [config, expected] of direct) throwsAtOnce(() => OstrelClient.connectDirect(config), expected);
});

test('connect authenticates at the mount server with the token and reaches the data server', async () => {
  const client = await OstrelClient.connect({
    region: 'ignored when an address is given',
    diskName: 'account/disk',
    authToken: 'secret-token',
    serverAddress: `127.0.0.1:${mount.port}`,
    insecure: true,
  });
  assert.ok(client instanceof OstrelClient);
  assert.equal((await client.lookupInode(1, 'hello.txt')).attributes.size, 11);
  const [first] = await mount.waitForRequests(1);
  assert.equal(first.FileSystemId, 'account/disk');
  assert.equal(first.AuthenticationStrategy, 'token');
  assert.equal(first.AuthenticationToken, 'secret-token');
  assert.equal(first.IsFirstMount, true);
});

test('connect rejects a region, address or disk name it cannot use', async () => {
  const cases = [
    // Neither a provider-region nor an environment text.
    [{ region: 'nowhere', diskName: 'a/b' },
      { code: 'InvalidArg', message: /^Invalid region 'nowhere': Invalid environment format 'nowhere'\. / }],
    // A provider-region text whose mount server does not resolve reports that, not the environment format.
    [{ region: 'aws-nowhere-9', diskName: 'a/b' },
      { code: 'InvalidArg', message: /^Invalid region 'aws-nowhere-9': Invalid control server address mount\.green\.nowhere-9\.aws\.prod\.ostrel\.cloud:8100: / }],
    [{ region: 'xyz-east-1', diskName: 'a/b' },
      { code: 'InvalidArg', message: /^Invalid region 'xyz-east-1': Unsupported provider 'xyz'\. Supported providers: aws, gcp$/ }],
    // The message names the region text even when the address failed.
    [{ region: 'r-text', diskName: 'a/b', serverAddress: 'no-such-host.invalid:8100' },
      { code: 'InvalidArg', message: /^Invalid region 'r-text': Invalid control server address no-such-host\.invalid:8100: / }],
    [{ region: 'r', diskName: 'account/', serverAddress: `127.0.0.1:${mount.port}` },
      { code: 'InvalidArg', message: /^Invalid disk name: account\/$/ }],
  ];
  for (const [config, expected] of cases) {
    await assert.rejects(OstrelClient.connect(config), (error) => {
      assert.equal(error.code, expected.code);
      assert.match(error.message, expected.message);
      return true;
    });
  }
});

test('connectDirect takes a socket address as it is and resolves a host name and port', async () => {
  const addresses = [`127.0.0.1:${data.port}`];
  // The client takes the first address of the answer; the data server listens on 127.0.0.1 only.
  if ((await dns.lookup('localhost')).address === '127.0.0.1') addresses.push(`localhost:${data.port}`);
  for (const serverAddress of addresses) {
    const client = await OstrelClient.connectDirect({ serverAddress, fileSystemId: 0 });
    assert.equal((await client.getAttributes(1)).inodeType, 'Directory', serverAddress);
  }
  const cases = [
    // An empty host would otherwise be looked up as this machine's.
    [':80', /^Failed to resolve server address ':80': invalid socket address syntax$/],
    ['no-such-host.invalid:9000', /^Failed to resolve server address 'no-such-host\.invalid:9000': /],
  ];
  for (const [serverAddress, message] of cases) {
    await assert.rejects(OstrelClient.connectDirect({ serverAddress }), (error) => {
      assert.equal(error.code, 'InvalidArg');
      assert.match(error.message, message);
      return true;
    });
  }
});

test('a server address without a port is refused as such, by connectDirect and by connect', async () => {
  const missing = 'the port is missing (expected host:port, or [address]:port for IPv6)';
  const cases = [
    ['localhost', 'localhost:', '127.0.0.1', '[::1]'].map((serverAddress) => [
      () => OstrelClient.connectDirect({ serverAddress }),
      `Failed to resolve server address '${serverAddress}': ${missing}`,
    ]),
    ['localhost', '127.0.0.1'].map((serverAddress) => [
      () => OstrelClient.connect({ region: 'r-text', diskName: 'a/b', serverAddress }),
      `Invalid region 'r-text': Invalid control server address ${serverAddress}: ${missing}`,
    ]),
  ].flat();
  for (const [call, message] of cases) {
    await assert.rejects(call(), (error) => {
      assert.deepEqual(failure(error), { code: 'InvalidArg', message });
      return true;
    });
  }
});

test('a connect with logLevel sets the logger up once, unless initLogging did first', () => {
  const connectScript = (level) => `
    const { OstrelClient } = require('.');
    OstrelClient.connectDirect({ serverAddress: 'localhost', logLevel: '${level}' }).catch(() => {});`;
  const cases = [
    { script: connectScript('info'), levels: ['info'] },
    { script: `require('.').initLogging('debug'); ${connectScript('info')}`, levels: ['debug'] },
    { script: `const { OstrelClient } = require('.');
        OstrelClient.connectDirect({ serverAddress: 'localhost' }).catch(() => {});`, levels: [] },
  ];
  for (const { script, levels } of cases) {
    const result = runNode(script, { env: { OSTREL_LOG: undefined, OSTREL_LOG_STYLE: 'never' } });
    assert.equal(result.status, 0, result.stderr);
    const found = [...result.stderr.matchAll(/Logging initialized with level (\S+)/g)].map((match) => match[1]);
    assert.deepEqual(found, levels, script);
  }
});

test('a mount server that refuses the token rejects connect with the authentication failure', async (t) => {
  const method = 'Token';
  const refusedText = 'Authentication failed. Either the file system does not exist, or you are not authorized to ' +
    `access it.\n\nAuthentication method used: ${method}\n\nTo resolve this issue:\n\n- Verify that the file ` +
    `system ID or disk name is correct\n- Ensure that your ${method} credentials are valid\n- Check that you have ` +
    'been granted access to this file system\n\nFor more information about disk authorization and user ' +
    'management, see the documentation: ';
  const cases = [
    // Codes 1 to 999 are refused credentials; code 0 carries the server's own message.
    ['1', new RegExp(`^Authentication failed: ConnectionFailed\\(${refusedText.replace(/[.()]/g, '\\$&')}https://\\S+/concepts/disk-users\\)$`)],
    ['0', /^Authentication failed: ConnectionFailed\(refused by the test mount server\)$/],
  ];
  for (const [code, message] of cases) {
    const refusing = await startMountServer(data.port, ['--refuse-code', code]);
    t.after(() => refusing.stop());
    await assert.rejects(OstrelClient.connect({
      region: 'r', diskName: 'account/disk', authToken: 'wrong-token', serverAddress: `127.0.0.1:${refusing.port}`,
      insecure: true,
    }), (error) => {
      assert.equal(error.code, 'GenericFailure');
      assert.match(error.message, message);
      return true;
    });
    // One exchange: a refusal is not retried.
    await refusing.waitForRequests(1);
    await refusing.stop();
    assert.deepEqual(refusing.requests().map((request) => request.AuthenticationToken), ['wrong-token']);
  }
});

// A Node.js process running `script` from the project's root; `waitFor(pattern)` resolves once its
// standard error matches, `end()` closes its standard input and resolves with how it exited.
function startNode(script) {
  const env = { ...process.env, OSTREL_LOG_STYLE: 'never' };
  delete env.OSTREL_LOG;
  const child = spawn(process.execPath, ['-e', script], { cwd: root, stdio: ['pipe', 'pipe', 'pipe'], env });
  let stderr = '';
  const waiters = [];
  child.stderr.setEncoding('utf8').on('data', (text) => {
    stderr += text;
    for (const waiter of waiters.splice(0)) waiter();
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    async waitFor(pattern) {
      while (!pattern.test(stderr)) await new Promise((resolve) => waiters.push(resolve));
      return stderr;
    },
    async end() {
      child.stdin.end();
      return exited;
    },
  };
}

test('connect speaks TLS to the mount server when not insecure, and refuses a certificate no public root vouches for', async (t) => {
  const tlsMount = await startMountServer(data.port, ['--tls']);
  t.after(() => tlsMount.stop());
  // The certificate comes from a certificate authority of the test, not from the public roots the client
  // trusts: the handshake fails, so the token is never sent, and the exchange is retried.
  const child = startNode(`
    const { OstrelClient } = require('.');
    OstrelClient.connect({ region: 'r', diskName: 'account/disk', authToken: 'secret-token',
      serverAddress: '127.0.0.1:${tlsMount.port}', logLevel: 'warn' }).then(() => console.log('connected'));
    process.stdin.resume().on('end', () => process.exit(0));`);
  const retry = /Control plane authentication error: Could not connect to mount server: .*certificate verify failed.*, retrying in \d+ms/g;
  const stderr = await child.waitFor(/(Control plane authentication error[^\n]*\n[^]*){2}/);
  assert.ok([...stderr.matchAll(retry)].length >= 2, stderr);
  assert.doesNotMatch(stderr, /secret-token/);
  assert.deepEqual(await child.end(), { code: 0, signal: null });
  assert.deepEqual(tlsMount.requests(), []);
});
