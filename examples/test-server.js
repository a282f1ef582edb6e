'use strict';
// The standalone test server for the examples: an in-memory disk on this machine, started as a child
// process (after scripts/setup.sh has built it; OSTREL_TEST_SERVER names another build). It is told to
// end when its standard input ends, so that it goes with the example however the example ends.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const serverPath = process.env.OSTREL_TEST_SERVER ||
  path.join(__dirname, '..', 'build', 'release', 'test-support', 'ostrel-test-server');

// `tree`, when given, is what the disk holds at the start: an object of entry names whose values are a
// string (a file with that text) or an object (a directory with those entries).
async function startTestServer(tree) {
  const args = ['--log-level', 'warn', '--exit-on-stdin-end'];
  let seedDirectory;
  if (tree) {
    seedDirectory = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-example-'));
    fs.writeFileSync(path.join(seedDirectory, 'tree.json'), JSON.stringify(tree));
    args.push('--seed', path.join(seedDirectory, 'tree.json'));
  }
  const child = spawn(serverPath, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  // The server prints "... listening on <address> port <port>" first.
  const first = await new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stdout }).once('line', resolve);
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`${serverPath} ended with ${code} before it listened`)));
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    address: `127.0.0.1:${first.split(' ').pop()}`,
    async stop() {
      child.stdin.end();
      await exited;
      if (seedDirectory) fs.rmSync(seedDirectory, { recursive: true, force: true });
    },
  };
}

module.exports = { startTestServer };
