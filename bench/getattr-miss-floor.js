'use strict';
// The least a getAttributes that misses the cache must do under the binding's rules, measured with the two
// ratios of getattr-miss.js: a probe module's call takes the reference to `this`, makes its Promise and its
// settlement channel, runs a body on the process-wide runtime that writes a miss's request frame to a TCP
// peer and reads the answer, and settles with an attributes record. The peer is first an echo of the
// frames' sizes, then the test server itself (each connection greeted with the client's handshake frame),
// which adds the server's own work. The ratios have no goal: they show what the binding's own steps cost
// before the client does anything. getattr-miss.js runs this script with the frames it recorded; the probe
// runs in a process of its own, without the add-on.
//   node bench/getattr-miss-floor.js ROUNDS MISS_JSON
const path = require('node:path');
const { since, alternate, describe, startEchoPeer, pingPong, run } = require('./common');
const { root } = require('../tests/js/support');

const floor = require(path.join(root, 'build', 'release', 'ostrel_node_floor_probe.node'));

const SERIAL = 2000;
const PARALLEL = 20000;
const IN_FLIGHT = 64;

async function main(resources) {
  const rounds = Number(process.argv[2]);
  const miss = JSON.parse(process.argv[3]);
  const request = Buffer.from(miss.request, 'hex');
  const greeting = Buffer.from(miss.greeting, 'hex');
  const peer = await startEchoPeer(request.length, miss.answer);
  resources.peer = peer;
  const serial = (exchange) => async () => {
    const start = process.hrtime.bigint();
    for (let i = 0; i < SERIAL; i++) await exchange();
    return SERIAL / since(start);
  };
  const parallel = (exchange) => async () => {
    let left = PARALLEL;
    const start = process.hrtime.bigint();
    const worker = async () => {
      while (left-- > 0) await exchange();
    };
    await Promise.all(Array.from({ length: IN_FLIGHT }, worker));
    return PARALLEL / since(start);
  };
  const peers = [
    { name: 'least miss', exchange: () => floor.exchange(peer.port, request, miss.answer) },
    {
      name: 'least miss to the test server',
      exchange: () => floor.exchange(miss.port, request, miss.answer, greeting, miss.greetingAnswer),
    },
  ];
  for (const { name, exchange } of peers) {
    // The first calls open the connections.
    await parallel(exchange)();
    const trips = await alternate({
      rounds,
      measured: { name, run: serial(exchange) },
      yardstick: { name: 'TCP ping-pong', run: () => pingPong(peer.port, request.length, miss.answer, SERIAL) },
      unit: 'round trips/s',
    });
    describe(`${name} round trip / ping-pong round trip`, trips.map((ratio) => 1 / ratio));
    const flights = await alternate({
      rounds,
      measured: { name: `${name}, ${IN_FLIGHT} in flight`, run: parallel(exchange) },
      yardstick: { name: `${name}, one at a time`, run: serial(exchange) },
      unit: 'calls/s',
    });
    describe(`${name}: ${IN_FLIGHT} in flight / one at a time rate`, flights);
  }
}

run(main);
