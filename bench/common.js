'use strict';
// What the benchmarks share: the test data server and the add-on (from the release build), rounds that
// alternate the measured side and its yardstick so that a drift of the machine's speed hits both, and the
// report: every round, then the ratio's minimum, median and maximum with the machine's load.
const { spawn } = require('node:child_process');
const net = require('node:net');
const os = require('node:os');
const { root, startDataServer } = require('../tests/js/support');

// Loaded on first use: the floor benchmark loads a probe module instead, which cannot share a process
// with the add-on.
const addOn = () => require(root);

// Seconds since `start` (a `process.hrtime.bigint()` reading).
function since(start) {
  return Number(process.hrtime.bigint() - start) / 1e9;
}

function spread(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  const median = sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  return { min: sorted[0], median, max: sorted[sorted.length - 1] };
}

const format = (value) => (value >= 100 ? value.toFixed(0) : value.toPrecision(3));

// Runs `rounds` rounds of `measured` then `yardstick` (each an async function giving a figure, bigger is
// better unless `lowerIsBetter`), prints each round and gives the ratios measured / yardstick.
async function alternate({ rounds, measured, yardstick, unit }) {
  const ratios = [];
  for (let round = 1; round <= rounds; round++) {
    const load = os.loadavg()[0];
    const a = await measured.run();
    const b = await yardstick.run();
    ratios.push(a / b);
    console.log(
      `round ${round}: ${measured.name} ${format(a)} ${unit}, ${yardstick.name} ${format(b)} ${unit}, ` +
        `ratio ${a / b >= 10 ? (a / b).toFixed(1) : (a / b).toFixed(2)} (load ${load.toFixed(1)})`,
    );
  }
  return ratios;
}

function summary(ratios) {
  const { min, median, max } = spread(ratios);
  return `ratio min ${min.toFixed(2)} median ${median.toFixed(2)} max ${max.toFixed(2)} over ${ratios.length} rounds`;
}

const machine = () => `load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}, ${os.cpus().length} cpus`;

// The summary line of one goal; `atLeast` or `atMost` is the goal's bound on the ratio.
function verdict(label, ratios, { atLeast, atMost }) {
  const { median } = spread(ratios);
  const met = atLeast !== undefined ? median >= atLeast : median <= atMost;
  const goal = atLeast !== undefined ? `goal >= ${atLeast}` : `goal <= ${atMost}`;
  console.log(`${label}: ${summary(ratios)} (${goal}: ${met ? 'met' : 'NOT met'}; ${machine()})`);
  return met;
}

// The summary line of a ratio that has no goal of its own.
function describe(label, ratios) {
  console.log(`${label}: ${summary(ratios)} (${machine()})`);
}

function roundsFromArguments(fallback = 7) {
  const given = Number(process.argv[2]);
  return Number.isInteger(given) && given > 0 ? given : fallback;
}

async function connect(tree) {
  const server = await startDataServer(tree);
  const client = await addOn().OstrelClient.connectDirect({ serverAddress: `127.0.0.1:${server.port}` });
  return { server, client };
}

// Another Node.js process running `program`, which prints its port as its first output and ends when its
// standard input closes: the yardsticks' peers.
function startNodePeer(program) {
  const body = `${program}\nprocess.stdin.on('end', () => process.exit(0));\nprocess.stdin.resume();`;
  const child = spawn(process.execPath, ['-e', body], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve) => child.stdout.once('data', (port) => resolve({ child, port: Number(port) })));
}

// A Node.js process that answers every `request` bytes it reads with `answer` bytes; its port.
function startEchoPeer(request, answer) {
  const program = `
    const net = require('node:net');
    const reply = Buffer.alloc(${answer}, 7);
    const server = net.createServer((socket) => {
      socket.setNoDelay(true);
      let pending = 0;
      socket.on('data', (bytes) => {
        pending += bytes.length;
        while (pending >= ${request}) { pending -= ${request}; socket.write(reply); }
      });
    });
    server.listen(0, '127.0.0.1', () => console.log(server.address().port));`;
  return startNodePeer(program);
}

// `count` exchanges of `request` bytes for `answer` bytes, one at a time; exchanges per second.
function pingPong(port, request, answer, count) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.setNoDelay(true);
    const message = Buffer.alloc(request, 1);
    let received = 0;
    let done = 0;
    let start;
    socket.on('connect', () => {
      start = process.hrtime.bigint();
      socket.write(message);
    });
    socket.on('data', (bytes) => {
      received += bytes.length;
      while (received >= answer) {
        received -= answer;
        if (++done === count) {
          const rate = count / since(start);
          socket.destroy();
          resolve(rate);
          return;
        }
        socket.write(message);
      }
    });
    socket.on('error', reject);
  });
}

// Runs a benchmark's `main` with `server` and `peer` (when given) stopped at its end.
function run(main) {
  const resources = { server: null, peer: null };
  main(resources)
    .catch((error) => {
      console.error(error);
      process.exitCode = 1;
    })
    .finally(async () => {
      if (resources.peer) resources.peer.child.stdin.end();
      if (resources.server) await resources.server.stop();
    });
}

module.exports = {
  get OstrelClient() {
    return addOn().OstrelClient;
  },
  since,
  spread,
  alternate,
  verdict,
  describe,
  roundsFromArguments,
  connect,
  startNodePeer,
  startEchoPeer,
  pingPong,
  run,
};
