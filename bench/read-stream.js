'use strict';
// A cold streaming read of a 256 MiB file through readInode (1 MiB reads, 16 in flight, a client with
// empty caches each round) against a raw TCP stream of as many bytes from another Node.js process:
// bytes per second of each, alternating, and their ratio (the goal: at least 0.5).
//   node bench/read-stream.js [ROUNDS]
const net = require('node:net');
const v8 = require('node:v8');
const vm = require('node:vm');
const { OstrelClient, since, alternate, verdict, roundsFromArguments, connect, startNodePeer, run } = require('./common');

const SIZE = 256 * 1024 * 1024;
const CHUNK = 1024 * 1024;
const IN_FLIGHT = 16;
const MIB = 1024 * 1024;

// The test server's file bytes: byte p is (p * 131 + 7) mod 251.
const expected = (position) => (position * 131 + 7) % 251;

// A Node.js process that writes `size` bytes to every connection and closes it; its port.
function startStreamPeer(size) {
  const program = `
    const net = require('node:net');
    const block = Buffer.alloc(${CHUNK}, 7);
    const server = net.createServer((socket) => {
      let left = ${size};
      const more = () => {
        while (left > 0) {
          const piece = left >= block.length ? block : block.subarray(0, left);
          left -= piece.length;
          if (!socket.write(piece)) return socket.once('drain', more);
        }
        socket.end();
      };
      more();
    });
    server.listen(0, '127.0.0.1', () => console.log(server.address().port));`;
  return startNodePeer(program);
}

function stream(port) {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    const socket = net.connect(port, '127.0.0.1');
    let received = 0;
    socket.on('data', (bytes) => {
      received += bytes.length;
    });
    socket.on('end', () => {
      if (received !== SIZE) reject(new Error(`the stream gave ${received} bytes`));
      else resolve(SIZE / MIB / since(start));
    });
    socket.on('error', reject);
  });
}

async function main(resources) {
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  const rounds = roundsFromArguments();
  const { server, client: first } = await connect({ big: { $bytes: SIZE } });
  const address = `127.0.0.1:${server.port}`;
  const file = (await first.lookupInode(1, 'big')).inodeId;
  let peer;
  const read = async () => {
    gc(); // the previous round's client and its cached pages
    const client = await OstrelClient.connectDirect({ serverAddress: address });
    let next = 0;
    const start = process.hrtime.bigint();
    const worker = async () => {
      while (next < SIZE) {
        const offset = next;
        next += CHUNK;
        const bytes = await client.readInode(file, offset, CHUNK);
        if (bytes.length !== CHUNK || bytes[0] !== expected(offset) || bytes[CHUNK - 1] !== expected(offset + CHUNK - 1))
          throw new Error(`wrong bytes at ${offset}`);
      }
    };
    await Promise.all(Array.from({ length: IN_FLIGHT }, worker));
    return SIZE / MIB / since(start);
  };
  try {
    peer = await startStreamPeer(SIZE);
    await stream(peer.port);
    const ratios = await alternate({
      rounds,
      measured: { name: 'readInode', run: read },
      yardstick: { name: 'TCP stream', run: () => stream(peer.port) },
      unit: 'MiB/s',
    });
    if (!verdict('cold readInode / TCP stream throughput', ratios, { atLeast: 0.5 })) process.exitCode = 3;
  } finally {
    resources.server = server;
    resources.peer = peer;
  }
}

run(main);
