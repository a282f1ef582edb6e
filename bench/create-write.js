'use strict';
// 10,000 creates, each followed by a 4 KiB write, in a checked-out directory, then one sync: the request
// frames the server read meanwhile against the fewest that both the 3 MiB frame limit allows for their bytes
// and the executor's limits on a commit submission, one frame each, allow for the creates and writes (the
// goal: at most 2 more). Reported per round, with the time the round took.
//   node bench/create-write.js [ROUNDS]
const os = require('node:os');
const { since, spread, roundsFromArguments, connect, run } = require('./common');

const FILES = 10000;
const WRITE = 4096;
const IN_FLIGHT = 64;
const MAX_FRAME = 3 * 1024 * 1024;
const OWNER = { inodeType: 'File', uid: 0, gid: 0, mode: 0o644 };
// The transaction executor's (client/include/ostrel_client/transaction/executor.h): a submission starts
// anew once more than 1999 commands are pending or once its cost reaches 1 MiB, and within one file's data
// once more than 253 pieces with an attachment are in its batch. An attribute record and a link command
// each cost 128, a data piece its length and 1024; a piece carries at most 1 MiB.
const SUBMISSION_COMMANDS = 1999;
const SUBMISSION_COST = 1024 * 1024;
const BATCH_ATTACHMENTS = 254;
const RECORD_COST = 128;
const PIECE_COST = 1024;
const MAX_PIECE = 1024 * 1024;

// The fewest submissions those limits allow for a round. The executor tests them before each create, each
// file's attribute record and each run of a file's pieces, so a submission holds at most one such step
// beyond them.
function fewestSubmissions() {
  const pieces = Math.ceil(WRITE / MAX_PIECE);
  const steps = [
    { commands: 1, cost: 2 * RECORD_COST }, // the create: the new file's attributes and the link
    { commands: 1, cost: RECORD_COST }, // the written file's attributes
    { commands: pieces, cost: WRITE + pieces * PIECE_COST }, // its data
  ];
  const total = (key) => FILES * steps.reduce((sum, step) => sum + step[key], 0);
  const largest = (key) => Math.max(...steps.map((step) => step[key]));
  return Math.max(
    Math.ceil(total('commands') / (SUBMISSION_COMMANDS + largest('commands'))),
    Math.ceil(total('cost') / (SUBMISSION_COST - 1 + largest('cost'))),
    1 + FILES * (Math.ceil(pieces / BATCH_ATTACHMENTS) - 1),
  );
}

async function main(resources) {
  const rounds = roundsFromArguments(5);
  const tree = {};
  for (let round = 1; round <= rounds; round++) tree[`round${round}`] = {};
  const { server, client } = await connect(tree);
  const data = Buffer.alloc(WRITE, 0x5a);
  const submissions = fewestSubmissions();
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
      const forBytes = Math.ceil(bytes / MAX_FRAME);
      const fewest = Math.max(forBytes, submissions);
      excess.push(frames - fewest);
      console.log(
        `round ${round}: ${frames} request frames, ${(bytes / 1024 / 1024).toFixed(1)} MiB, fewest ${fewest} ` +
          `(${forBytes} for the bytes, ${submissions} for the submissions), ` +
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
