'use strict';
// Cached getAttributes against fs.promises.stat of a local file, one call at a time: calls per second of
// each, alternating, and their ratio (the goal: at least 2).
//   node bench/getattr-cached.js [ROUNDS]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { since, alternate, verdict, roundsFromArguments, connect, run } = require('./common');

const CALLS = 20000;

async function main(resources) {
  const rounds = roundsFromArguments();
  const { server, client } = await connect({});
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-bench-'));
  const local = path.join(directory, 'file');
  fs.writeFileSync(local, 'x');
  try {
    const getattr = async () => {
      const start = process.hrtime.bigint();
      for (let i = 0; i < CALLS; i++) await client.getAttributes(1);
      return CALLS / since(start);
    };
    const stat = async () => {
      const start = process.hrtime.bigint();
      for (let i = 0; i < CALLS; i++) await fs.promises.stat(local);
      return CALLS / since(start);
    };
    await getattr();
    await stat();
    const ratios = await alternate({
      rounds,
      measured: { name: 'getAttributes (cached)', run: getattr },
      yardstick: { name: 'fs.promises.stat', run: stat },
      unit: 'calls/s',
    });
    verdict('cached getAttributes / stat rate', ratios, { atLeast: 2 });
  } finally {
    fs.rmSync(directory, { recursive: true, force: true });
    resources.server = server;
  }
}

run(main);
