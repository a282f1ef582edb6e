'use strict';
// What the JavaScript tests of the client share: the test programs started as child processes (the data
// server with its in-memory disk and the mount server), a TCP proxy that counts the client's data
// connections and may rewrite the server's answers, and a runner of scripts in fresh Node.js processes.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const root = path.join(__dirname, '..', '..');
// The build tree whose add-on, probe modules and test programs the tests use, as index.js picks it.
const buildDir = path.resolve(root, process.env.OSTREL_NODE_BUILD_DIR || path.join('build', 'release'));
const tools = path.join(buildDir, 'test-support');
const dataServerPath = process.env.OSTREL_TEST_SERVER || path.join(tools, 'ostrel-test-server');
const mountServerPath = process.env.OSTREL_TEST_MOUNT_SERVER || path.join(tools, 'ostrel-test-mount-server');

// A program whose first line of output names its port; later lines are kept in `lines`. It ends when its
// standard input does (the data server is told so by an option), which `stop` closes, and so also when the
// test's own process ends without stopping it.
async function startProgram(program, args) {
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const lineWaiters = [];
  // 'close' comes after the last line of output.
  const exited = new Promise((resolve) => child.once('close', (code, signal) => resolve({ code, signal })));
  const first = await new Promise((resolve, reject) => {
    const input = readline.createInterface({ input: child.stdout });
    input.once('line', (line) => {
      input.on('line', (later) => {
        lines.push(later);
        for (const waiter of lineWaiters.splice(0)) waiter();
      });
      resolve(line);
    });
    child.once('error', reject);
    exited.then(({ code }) => reject(new Error(`${program} ended with ${code} before it listened`)));
  });
  return {
    child,
    lines,
    port: Number(first.split(' ').pop()),
    // The first line after the `seen` lines kept so far that `match` accepts, once it is printed.
    async lineAfter(seen, match) {
      for (;;) {
        const line = lines.slice(seen).find(match);
        if (line !== undefined) return line;
        await new Promise((resolve) => lineWaiters.push(resolve));
      }
    },
    async stop() {
      child.stdin.end();
      return exited;
    },
  };
}

// The data server with `tree` (see the seed format of the test server) on its disk, and more of its options
// in `args` (--strict-delegations, --page-size N).
async function startDataServer(tree = {}, args = []) {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-js-'));
  const seed = path.join(directory, 'tree.json');
  fs.writeFileSync(seed, JSON.stringify(tree));
  const server = await startProgram(dataServerPath, [
    '--seed', seed, '--log-level', 'warn', '--exit-on-stdin-end', ...args,
  ]);
  // What has crossed the server's connections so far: its traffic line's counts.
  server.traffic = async () => {
    const seen = server.lines.length;
    server.child.kill('SIGUSR1');
    const line = await server.lineAfter(seen, (text) => text.startsWith('traffic '));
    return Object.fromEntries(line.split(' ').slice(1).map((pair) => pair.split('=')).map(([k, v]) => [k, Number(v)]));
  };
  const stop = server.stop;
  server.stop = async () => {
    const exit = await stop();
    fs.rmSync(directory, { recursive: true, force: true });
    return exit;
  };
  return server;
}

// The mount server, granting every exchange the data server on `dataPort` (more of its options in `args`:
// --tls, --refuse-code N). `requests()` are the JSON requests it has read.
async function startMountServer(dataPort, args = []) {
  const server = await startProgram(mountServerPath, ['--endpoint-port', String(dataPort), ...args]);
  server.requests = () =>
    server.lines.filter((line) => line.startsWith('request ')).map((line) => JSON.parse(line.slice(8)));
  // The requests once `count` of them have been printed (a request is printed shortly after it is read).
  server.waitForRequests = async (count) => {
    while (server.requests().length < count) await server.lineAfter(server.lines.length, () => true);
    return server.requests();
  };
  return server;
}

// Protocol buffers: the fields of a message as [number, wire type, raw bytes of the whole field, value].
function readVarint(buffer, at) {
  let value = 0n;
  for (let shift = 0n; ; shift += 7n) {
    const byte = buffer[at++];
    value |= BigInt(byte & 0x7f) << shift;
    if ((byte & 0x80) === 0) return [value, at];
  }
}

function varint(value) {
  let rest = BigInt(value);
  const bytes = [];
  do {
    const low = Number(rest & 0x7fn);
    rest >>= 7n;
    bytes.push(rest > 0n ? low | 0x80 : low);
  } while (rest > 0n);
  return Buffer.from(bytes);
}

function protoFields(buffer) {
  const fields = [];
  let at = 0;
  while (at < buffer.length) {
    const start = at;
    let key;
    [key, at] = readVarint(buffer, at);
    const wire = Number(key & 7n);
    let value;
    if (wire === 0) {
      [value, at] = readVarint(buffer, at);
    } else if (wire === 1 || wire === 5) {
      at += wire === 1 ? 8 : 4;
    } else if (wire === 2) {
      let length;
      [length, at] = readVarint(buffer, at);
      value = buffer.subarray(at, at + Number(length));
      at += Number(length);
    } else {
      throw new Error(`wire type ${wire} in a test message`);
    }
    fields.push({ number: Number(key >> 3n), wire, raw: buffer.subarray(start, at), value });
  }
  return fields;
}

function lengthField(number, bytes) {
  return Buffer.concat([varint((number << 3) | 2), varint(bytes.length), bytes]);
}

// The message with field `number` (a nested message) rewritten by `rewrite`.
function rewriteNested(message, number, rewrite) {
  return Buffer.concat(
    protoFields(message).map((field) => (field.number === number ? lengthField(number, rewrite(field.value)) : field.raw)),
  );
}

// The data frames of one direction: u64 request id, u16 message count; per message a u8 item count, then
// items of a u8 type, a u32 length and the bytes; little-endian. Where the frame that starts at `start` of
// `bytes` ends, or null while it is not whole.
function frameEnd(bytes, start) {
  if (start + 10 > bytes.length) return null;
  let at = start + 10;
  for (let message = bytes.readUInt16LE(start + 8); message > 0; message--) {
    if (at + 1 > bytes.length) return null;
    const items = bytes.readUInt8(at);
    at += 1;
    for (let item = 0; item < items; item++) {
      if (at + 5 > bytes.length) return null;
      at += 5 + bytes.readUInt32LE(at + 1);
    }
  }
  return at <= bytes.length ? at : null;
}

// The whole frames at the start of `bytes`.
function splitFrames(bytes) {
  const frames = [];
  for (let start = 0, end; (end = frameEnd(bytes, start)) !== null; start = end) {
    frames.push(bytes.subarray(start, end));
  }
  return frames;
}

// Calls `rewrite` on each message's first item (its protobuf) of every whole frame and passes the frame on.
class FrameRewriter {
  constructor(rewrite) {
    this.rewrite = rewrite;
    this.buffer = Buffer.alloc(0);
  }

  push(bytes) {
    this.buffer = Buffer.concat([this.buffer, bytes]);
    const frames = splitFrames(this.buffer);
    const taken = frames.reduce((length, frame) => length + frame.length, 0);
    this.buffer = this.buffer.subarray(taken);
    return Buffer.concat(frames.map((frame) => this.rewritten(frame)));
  }

  rewritten(frame) {
    const parts = [frame.subarray(0, 10)];
    let at = 10;
    for (let message = frame.readUInt16LE(8); message > 0; message--) {
      const count = frame.readUInt8(at);
      parts.push(frame.subarray(at, at + 1));
      at += 1;
      for (let item = 0; item < count; item++) {
        const type = frame.readUInt8(at);
        const length = frame.readUInt32LE(at + 1);
        let bytes = frame.subarray(at + 5, at + 5 + length);
        if (item === 0) bytes = this.rewrite(bytes);
        const header = Buffer.alloc(5);
        header.writeUInt8(type, 0);
        header.writeUInt32LE(bytes.length, 1);
        parts.push(header, bytes);
        at += 5 + length;
      }
    }
    return Buffer.concat(parts);
  }
}

// A TCP proxy in front of `port`: counts the connections made through it and those still open; answers
// from the server pass through `rewrite` (a function of a response's protobuf bytes) when given, and wait
// while the proxy holds them.
class Proxy {
  constructor(port, rewrite) {
    this.opened = 0;
    this.open = 0;
    this.closedWaiters = [];
    this.server = net.createServer((client) => {
      this.opened++;
      this.open++;
      const upstream = net.connect(port, '127.0.0.1');
      const frames = rewrite ? new FrameRewriter(rewrite) : null;
      client.on('data', (bytes) => upstream.write(bytes));
      upstream.on('data', (bytes) => {
        const answer = frames ? frames.push(bytes) : bytes;
        if (this.held) this.held.push(() => client.write(answer));
        else client.write(answer);
      });
      let closed = false;
      const close = () => {
        client.destroy();
        upstream.destroy();
        if (closed) return;
        closed = true;
        this.open--;
        for (const waiter of this.closedWaiters.splice(0)) waiter();
      };
      for (const socket of [client, upstream]) {
        socket.on('close', close);
        socket.on('error', close);
      }
    });
  }

  async listen() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    return this;
  }

  // Resolves once no connection through the proxy is open any more.
  async allClosed() {
    while (this.open > 0) await new Promise((resolve) => this.closedWaiters.push(resolve));
  }

  // Holds the server's answers from now on, until `release()` passes them on and lets later ones through.
  hold() {
    this.held = this.held || [];
    return this;
  }

  release() {
    const held = this.held || [];
    this.held = null;
    for (const write of held) write();
  }

  close() {
    this.server.close();
  }
}

// Runs a script in a fresh Node.js process from the project's root (the logger is set up once per
// process); `undefined` values in `env` remove those variables.
function runNode(script, { env = {}, args = [], timeout = 30000 } = {}) {
  const childEnv = { ...process.env, ...env };
  for (const [name, value] of Object.entries(env)) if (value === undefined) delete childEnv[name];
  return spawnSync(process.execPath, [...args, '-e', script], {
    cwd: root,
    env: childEnv,
    encoding: 'utf8',
    timeout,
  });
}

// What a failed call carries: its code and message.
function failure(error) {
  return { code: error.code, message: error.message };
}

module.exports = {
  root,
  buildDir,
  dataServerPath,
  mountServerPath,
  startDataServer,
  startMountServer,
  protoFields,
  rewriteNested,
  varint,
  Proxy,
  splitFrames,
  runNode,
  failure,
};
