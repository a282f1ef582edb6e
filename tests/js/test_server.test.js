'use strict';
// The standalone test server as JavaScript tests use it: a child process whose first line of output names
// its port, spoken to over a raw socket in the batch frame format, and stopped.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { root, varint, dataServerPath: serverPath, mountServerPath } = require('./support');

// `stdin` 'ignore' starts it as a shell starts a program in the background of a script: with no input.
function startServer(args = [], stdin = 'pipe') {
  const child = spawn(serverPath, args, { stdio: [stdin, 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const nextLine = async () => (await lines.next()).value;
  const firstLine = new Promise((resolve, reject) => {
    nextLine().then(resolve);
    child.once('error', reject);
    exited.then(({ code }) => reject(new Error(`the server ended with ${code} before it listened`)));
  });
  return { child, exited, firstLine, nextLine };
}

// The counts of a traffic line.
function traffic(line) {
  assert.match(line, /^traffic( \w+=\d+)+$/);
  return Object.fromEntries(line.split(' ').slice(1).map((pair) => pair.split('=')).map(([k, v]) => [k, Number(v)]));
}

// Protocol buffers, as far as these requests need them: varints and length-delimited fields.
function field(number, value) {
  if (Buffer.isBuffer(value)) return Buffer.concat([varint((number << 3) | 2), varint(value.length), value]);
  return Buffer.concat([varint(number << 3), varint(value)]);
}

// Field number -> values (BigInt for varints, Buffer for the rest).
function fields(buffer) {
  const out = new Map();
  let at = 0;
  const read = () => {
    let value = 0n;
    for (let shift = 0n; ; shift += 7n) {
      const byte = buffer[at++];
      value |= BigInt(byte & 0x7f) << shift;
      if ((byte & 0x80) === 0) return value;
    }
  };
  while (at < buffer.length) {
    const key = Number(read());
    let value;
    if ((key & 7) === 0) {
      value = read();
    } else {
      const length = Number(read());
      value = buffer.subarray(at, at + length);
      at += length;
    }
    if (!out.has(key >> 3)) out.set(key >> 3, []);
    out.get(key >> 3).push(value);
  }
  return out;
}

// A frame: u64 request id, u16 message count; per message a u8 item count, then items of a u8 type
// (1 protobuf, 2 attachment), a u32 length and the bytes; little-endian.
function encodeFrame(requestId, protobufs) {
  const header = Buffer.alloc(10);
  header.writeBigUInt64LE(BigInt(requestId), 0);
  header.writeUInt16LE(protobufs.length, 8);
  const parts = [header];
  for (const protobuf of protobufs) {
    const item = Buffer.alloc(6);
    item.writeUInt8(1, 0);
    item.writeUInt8(1, 1);
    item.writeUInt32LE(protobuf.length, 2);
    parts.push(item, protobuf);
  }
  return Buffer.concat(parts);
}

// The frame at the front of `buffer`, or null while it is incomplete.
function decodeFrame(buffer) {
  if (buffer.length < 10) return null;
  const frame = { requestId: buffer.readBigUInt64LE(0), messages: [] };
  let at = 10;
  for (let message = buffer.readUInt16LE(8); message > 0; message--) {
    if (buffer.length < at + 1) return null;
    const items = [];
    for (let count = buffer.readUInt8(at++); count > 0; count--) {
      if (buffer.length < at + 5) return null;
      const length = buffer.readUInt32LE(at + 1);
      if (buffer.length < at + 5 + length) return null;
      items.push(buffer.subarray(at + 5, at + 5 + length));
      at += 5 + length;
    }
    frame.messages.push({ response: fields(items[0]), attachments: items.slice(1) });
  }
  return { frame, length: at };
}

class Connection {
  constructor(port) {
    this.socket = net.connect(port, '127.0.0.1');
    this.buffer = Buffer.alloc(0);
    this.waiting = [];
    this.socket.on('data', (bytes) => {
      this.buffer = Buffer.concat([this.buffer, bytes]);
      for (let next; this.waiting.length > 0 && (next = decodeFrame(this.buffer)); ) {
        this.buffer = this.buffer.subarray(next.length);
        this.waiting.shift()(next.frame);
      }
    });
  }

  // The one message of the answer to one request.
  exchange(requestId, protobuf) {
    return new Promise((resolve) => {
      this.waiting.push((frame) => resolve(frame.messages[0]));
      this.socket.write(encodeFrame(requestId, [protobuf]));
    });
  }
}

test('serves its seeded tree on the port its first line names, and stops on SIGTERM', async () => {
  const seed = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-js-')), 'tree.json');
  fs.writeFileSync(seed, JSON.stringify({ 'hello.txt': 'hello world' }));
  const server = startServer(['--seed', seed]);
  const line = await server.firstLine;
  assert.match(line, /^ostrel-test-server listening on 127\.0\.0\.1 port \d+$/);
  const connection = new Connection(Number(line.split(' ').pop()));

  // The handshake: protocol version 2, client id 7; the answer names the client's directory.
  const mount = await connection.exchange(1, field(90, Buffer.concat([field(3, 2), field(10, 7)])));
  assert.equal(mount.response.get(2), undefined); // Ok
  assert.ok(fields(mount.response.get(206)[0]).get(2)[0] > 1n);

  const lookup = await connection.exchange(
    2,
    Buffer.concat([field(1, 5), field(101, Buffer.concat([field(1, field(1, 1)), field(2, Buffer.from('hello.txt'))]))]),
  );
  assert.equal(lookup.response.get(1)[0], 5n);
  const found = fields(lookup.response.get(101)[0]);
  const inode = fields(found.get(1)[0]).get(1)[0];
  assert.equal(fields(found.get(2)[0]).get(3)[0], 11n); // the size

  const read = await connection.exchange(
    3,
    Buffer.concat([field(1, 6), field(100, Buffer.concat([field(1, field(1, inode)), field(2, 6), field(3, 100)]))]),
  );
  assert.deepEqual(read.attachments, [Buffer.from('world')]);

  // What crossed the connection, on demand and once more at the end.
  server.child.kill('SIGUSR1');
  const counted = traffic(await server.nextLine());
  assert.deepEqual(
    { ...counted, request_bytes: undefined, sent_bytes: undefined },
    { request_frames: 2, request_bytes: undefined, handshake_frames: 1, sent_frames: 3, sent_bytes: undefined },
  );
  assert.ok(counted.sent_bytes > counted.request_bytes);
  connection.socket.destroy();
  server.child.kill('SIGTERM');
  assert.deepEqual(traffic(await server.nextLine()), counted);
  assert.deepEqual(await server.exited, { code: 0, signal: null });
  fs.rmSync(path.dirname(seed), { recursive: true });
});

test('with --exit-on-stdin-end, stops cleanly when its standard input closes', async () => {
  const server = startServer(['--exit-on-stdin-end']);
  await server.firstLine;
  server.child.stdin.end();
  assert.deepEqual(await server.exited, { code: 0, signal: null });
});

for (const signal of ['SIGINT', 'SIGTERM']) {
  test(`started without input, serves until ${signal}, on which it ends at once with a connection open`, async () => {
    const server = startServer([], 'ignore');
    const connection = new Connection(Number((await server.firstLine).split(' ').pop()));
    connection.socket.on('error', () => {}); // the server may reset it as it ends
    // Served after its input has ended.
    const ended = server.exited.then((exit) => assert.fail(`ended unasked: ${JSON.stringify(exit)}`));
    const mount = await Promise.race([
      connection.exchange(1, field(90, Buffer.concat([field(3, 2), field(10, 7)]))),
      ended,
    ]);
    assert.equal(mount.response.get(2), undefined); // Ok
    server.child.kill('SIGUSR1');
    assert.equal(traffic(await server.nextLine()).handshake_frames, 1);

    const signalled = Date.now();
    server.child.kill(signal);
    assert.equal(traffic(await server.nextLine()).handshake_frames, 1);
    assert.deepEqual(await server.exited, { code: 0, signal: null });
    assert.ok(Date.now() - signalled < 5000, `ended ${Date.now() - signalled} ms after ${signal}`);
    connection.socket.destroy();
  });
}

test('the README lists every option of the two test servers', () => {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const start = readme.indexOf('## The test servers');
  const section = readme.slice(start, readme.indexOf('\n## ', start));
  for (const program of [serverPath, mountServerPath]) {
    const usage = spawnSync(program, ['--help'], { encoding: 'utf8' });
    const options = new Set(`${usage.stdout}${usage.stderr}`.match(/--[a-z-]+/g));
    assert.ok(options.size >= 4, usage.stdout + usage.stderr);
    // Each option opens an item of the section's lists, alone or with its companion.
    for (const option of options) assert.match(section, new RegExp(`^- \`([^\`]* )?${option}[ \`]`, 'm'), option);
  }
});
