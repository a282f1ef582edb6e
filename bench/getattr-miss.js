'use strict';
// getAttributes that the cache cannot answer. Every call asks for an inode the client has never seen (the
// server's disk holds one file per call), so each is a request to the server. Two goals, both alternating
// with their yardstick:
//   - one call at a time against a TCP ping-pong between this process and another Node.js process with
//     the same request and answer sizes on the wire: the round trip at most 2 times the ping-pong's;
//   - 64 calls in flight against one at a time: at least 10 times the rate.
// Then getattr-miss-floor.js measures the same two ratios for the least a miss must do under the binding's
// rules, with a miss's frames as the client sends them: against an echo of their sizes, and against the
// test server itself.
//   node bench/getattr-miss.js [ROUNDS]
const { spawn } = require('node:child_process');
const net = require('node:net');
const path = require('node:path');
const common = require('./common');
const { since, alternate, verdict, roundsFromArguments, connect, startEchoPeer, pingPong, run } = common;
const { splitFrames } = require('../tests/js/support');

const SERIAL = 2000;
const PARALLEL = 20000;
const IN_FLIGHT = 64;
const FIRST_INODE = 2; // seeded inodes are numbered from 2

// A miss as the client puts it on the wire to the server at `port`, recorded through a proxy by a client of
// its own: the handshake frame and a getAttributes frame, each with the size of its answer.
async function recordMiss(port) {
  const sent = [];
  const received = [];
  const proxy = net.createServer((socket) => {
    const upstream = net.connect(port, '127.0.0.1');
    socket.on('data', (bytes) => {
      sent.push(bytes);
      upstream.write(bytes);
    });
    upstream.on('data', (bytes) => {
      received.push(bytes);
      socket.write(bytes);
    });
    socket.on('close', () => upstream.destroy());
    upstream.on('close', () => socket.destroy());
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  const client = await common.OstrelClient.connectDirect({ serverAddress: `127.0.0.1:${proxy.address().port}` });
  await client.getAttributes(FIRST_INODE);
  await client.close();
  proxy.close();
  const [greeting, request] = splitFrames(Buffer.concat(sent));
  const [greetingAnswer, answer] = splitFrames(Buffer.concat(received));
  return { greeting, greetingAnswer: greetingAnswer.length, request, answer: answer.length };
}

async function main(resources) {
  const rounds = roundsFromArguments();
  const files = 64 + (rounds + 1) * (2 * SERIAL + PARALLEL);
  const tree = {};
  for (let i = 0; i < files; i++) tree[`f${String(i).padStart(7, '0')}`] = '';
  const { server, client } = await connect(tree);
  let next = FIRST_INODE;
  const serial = async () => {
    const start = process.hrtime.bigint();
    for (let i = 0; i < SERIAL; i++) await client.getAttributes(next++);
    return SERIAL / since(start);
  };
  const parallel = async () => {
    const end = next + PARALLEL;
    const start = process.hrtime.bigint();
    const worker = async () => {
      while (next < end) await client.getAttributes(next++);
    };
    await Promise.all(Array.from({ length: IN_FLIGHT }, worker));
    return PARALLEL / since(start);
  };
  let peer;
  try {
    // The first calls open the connection.
    for (let i = 0; i < 64; i++) await client.getAttributes(next++);
    const miss = await recordMiss(server.port);
    const request = miss.request.length;
    const answer = miss.answer;
    console.log(`a miss on the wire: request ${request} bytes, answer ${answer} bytes`);
    peer = await startEchoPeer(request, answer);
    await pingPong(peer.port, request, answer, SERIAL);

    // Rates: the round trip's ratio is the inverse of theirs.
    const trips = await alternate({
      rounds,
      measured: { name: 'getAttributes miss', run: serial },
      yardstick: { name: 'TCP ping-pong', run: () => pingPong(peer.port, request, answer, SERIAL) },
      unit: 'round trips/s',
    });
    const metTrip = verdict('miss round trip / ping-pong round trip', trips.map((ratio) => 1 / ratio), { atMost: 2 });
    const flights = await alternate({
      rounds,
      measured: { name: `${IN_FLIGHT} in flight`, run: parallel },
      yardstick: { name: 'one at a time', run: serial },
      unit: 'calls/s',
    });
    const metFlight = verdict(`${IN_FLIGHT} in flight / one at a time rate`, flights, { atLeast: 10 });
    const traffic = await server.traffic();
    console.log(`requests seen by the server: ${traffic.request_frames} (inodes asked for: ${next - FIRST_INODE})`);
    const frames = JSON.stringify({
      ...miss,
      port: server.port,
      greeting: miss.greeting.toString('hex'),
      request: miss.request.toString('hex'),
    });
    const floor = spawn(process.execPath, [path.join(__dirname, 'getattr-miss-floor.js'), rounds, frames], {
      stdio: 'inherit',
    });
    await new Promise((resolve) => floor.on('exit', resolve));
    if (!metTrip || !metFlight) process.exitCode = 3;
  } finally {
    resources.server = server;
    resources.peer = peer;
  }
}

run(main);
