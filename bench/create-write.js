'use strict';
// 10,000 creates, each followed by a 4 KiB write, in a checked-out directory, then one sync: the request
// frames the server read meanwhile against the fewest that the 3 MiB frame limit allows for their bytes
// (the goal: at most 2 more). Reported per round, with the time the round took.
//   node bench/create-write.js [ROUNDS]
const os = require('node:os');
const { since, spread, roundsFromArguments, connect, run } = require('./common');

const FILES = 10000;
const WRITE = 4096;
const IN_FLIGHT = 64;
const MAX_FRAME = 3 * 1024 * 1024;
const OWNER = { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 };

async function main(resources) {
  const rounds = roundsFromArguments(5);
  const tree = {};
  for (let round = 1; round <= rounds; round++) tree[`round${round}`] = {};
  const { server, client } = await connect(tree);
  const data = Buffer.alloc(WRITE, 0x5a);
  const excess = [];
  try {
    for (let round = 1; round <= rounds; round++) {
      const directory = (await client.lookupInode(1, `round${round}`)).inodeId;
      await client.checkout(directory);
      await client.sync();
      const before = await server.traffic();
      const start = process.hrtime.bigint();
      let next = 0;
      const worker = async () => {
        while (next < FILES) {
          const name = `f${next++}`;
          const created = await client.create(directory, name, OWNER);
          await client.writeData(created.inodeId, 0, data);
        }
      };
      await Promise.all(Array.from({ length: IN_FLIGHT }, worker));
      const queued = since(start);
      await client.sync();
      const seconds = since(start);
      const after = await server.traffic();
      const frames = after.request_frames - before.request_frames;
      const bytes = after.request_bytes - before.request_bytes;
      const fewest = Math.ceil(bytes / MAX_FRAME);
      excess.push(frames - fewest);
      console.log(
        `round ${round}: ${frames} request frames, ${(bytes / 1024 / 1024).toFixed(1)} MiB, fewest ${fewest}, ` +
          `excess ${frames - fewest}; creates and writes ${queued.toFixed(2)} s, with the sync ${seconds.toFixed(2)} s ` +
          `(load ${os.loadavg()[0].toFixed(1)})`,
      );
    }
    const { min, median, max } = spread(excess);
    const met = max <= 2;
    console.log(
      `frames beyond the fewest: min ${min} median ${median} max ${max} over ${rounds} rounds (goal <= 2: ` +
        `${met ? 'met' : 'NOT met'}; load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')})`,
    );
    if (!met) process.exitCode = 3;
  } finally {
    resources.server = server;
  }
}

run(main);
