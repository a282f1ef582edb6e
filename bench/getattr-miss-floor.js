'use strict';
// The least a getAttributes that misses the cache must do under the binding's rules, measured with the two
// ratios of getattr-miss.js: a probe module's call takes the reference to `this`, makes its Promise and its
// settlement channel, runs a body on the process-wide runtime that writes a request to a TCP peer and reads
// the answer (the sizes of a miss on the wire), and settles with an attributes record. The ratios have no
// goal: they show what the binding's own steps cost before the client does anything. getattr-miss.js runs
// this script with the sizes it measured; the probe runs in a process of its own, without the add-on.
//   node bench/getattr-miss-floor.js ROUNDS REQUEST_BYTES ANSWER_BYTES
const path = require('node:path');
const { since, alternate, describe, startEchoPeer, pingPong, run } = require('./common');
const { root } = require('../tests/js/support');

const floor = require(path.join(root, 'build', 'release', 'ostrel_node_floor_probe.node'));

const SERIAL = 2000;
const PARALLEL = 20000;
const IN_FLIGHT = 64;

async function main(resources) {
  const [rounds, request, answer] = process.argv.slice(2, 5).map(Number);
  const peer = await startEchoPeer(request, answer);
  resources.peer = peer;
  const serial = async () => {
    const start = process.hrtime.bigint();
    for (let i = 0; i < SERIAL; i++) await floor.exchange(peer.port, request, answer);
    return SERIAL / since(start);
  };
  const parallel = async () => {
    let left = PARALLEL;
    const start = process.hrtime.bigint();
    const worker = async () => {
      while (left-- > 0) await floor.exchange(peer.port, request, answer);
    };
    await Promise.all(Array.from({ length: IN_FLIGHT }, worker));
    return PARALLEL / since(start);
  };
  // The first calls open the connections.
  await parallel();
  const trips = await alternate({
    rounds,
    measured: { name: 'least miss', run: serial },
    yardstick: { name: 'TCP ping-pong', run: () => pingPong(peer.port, request, answer, SERIAL) },
    unit: 'round trips/s',
  });
  describe('least miss round trip / ping-pong round trip', trips.map((ratio) => 1 / ratio));
  const flights = await alternate({
    rounds,
    measured: { name: `least miss, ${IN_FLIGHT} in flight`, run: parallel },
    yardstick: { name: 'least miss, one at a time', run: serial },
    unit: 'calls/s',
  });
  describe(`least miss: ${IN_FLIGHT} in flight / one at a time rate`, flights);
}

run(main);
