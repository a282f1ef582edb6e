'use strict';
// The package's install step: builds the add-on from the sources the package ships, with CMake's release
// preset and the add-on's target alone (no tests, benchmarks or fuzz targets), and keeps only the add-on,
// build/release/ostrel_node.node, without debug information: the build tree would leave hundreds of
// megabytes in node_modules, and the debug information of a release build makes the add-on several times
// larger than its code. The tree lies in the package, removed after the copy, so that a compiler cache
// sees the same paths on every install into one place. A source checkout has its own build
// (scripts/setup.sh), so installing the checkout's dependencies builds nothing here.
//
// OSTREL_NODE_PREBUILT names an add-on already built from the same sources; it is installed in place of a
// build. The package's own test sets it so that installing the packed tarball does not compile the whole
// client again; nothing else should.
//
// npm shows what an install step prints only with `npm install --foreground-scripts`, or when it fails;
// the lines of this step go to standard error.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');
const target = path.join(root, 'build', 'release', 'ostrel_node.node');

function say(line) {
  process.stderr.write(`ostrel-node: ${line}\n`);
}

function run(command, args) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  if (result.error) throw result.error;
  if (result.status !== 0) throw new Error(`${command} ${args.join(' ')} failed with status ${result.status}`);
}

function hasNinja() {
  return spawnSync('ninja', ['--version'], { stdio: 'ignore' }).status === 0;
}

// Builds the add-on in `tree` and gives its path there.
function build(tree) {
  // CMAKE_BUILD_PARALLEL_LEVEL, when set, bounds the build's jobs; else every processor is used.
  const jobs = process.env.CMAKE_BUILD_PARALLEL_LEVEL || String(os.availableParallelism());
  say(`building the native add-on from source (CMake, ${jobs} jobs); this takes minutes, ` +
    '`npm install --foreground-scripts` shows its progress');
  const generator = process.env.CMAKE_GENERATOR || !hasNinja() ? [] : ['-G', 'Ninja'];
  // The release preset's optimisation, without its debug information.
  const flags = '-O2 -DNDEBUG';
  run('cmake', ['--preset', 'release', '-B', tree, ...generator, `-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=${flags}`,
    `-DCMAKE_C_FLAGS_RELWITHDEBINFO=${flags}`, '-DOSTREL_BUILD_TESTS=OFF', '-DOSTREL_BUILD_BENCHMARKS=OFF',
    '-DOSTREL_BUILD_FUZZ=OFF']);
  run('cmake', ['--build', tree, '--target', 'ostrel_node', '-j', jobs]);
  return path.join(tree, 'ostrel_node.node');
}

// Symbols that nothing loads the add-on by, and any debug information, leave the installed copy.
function strip(file) {
  run('strip', process.platform === 'darwin' ? ['-x', file] : ['--strip-unneeded', file]);
}

function install(built) {
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.copyFileSync(built, target);
  strip(target);
}

function main() {
  // A source checkout, told as index.js tells it: the package does not ship test-support.
  if (fs.existsSync(path.join(root, 'test-support'))) {
    console.log('ostrel-node: a source checkout builds with scripts/setup.sh');
    return;
  }
  const started = Date.now();
  if (process.env.OSTREL_NODE_PREBUILT) {
    say(`installing the prebuilt add-on ${process.env.OSTREL_NODE_PREBUILT}`);
    install(process.env.OSTREL_NODE_PREBUILT);
  } else {
    const tree = path.join(root, 'build', 'tree');
    try {
      install(build(tree));
    } finally {
      fs.rmSync(tree, { recursive: true, force: true });
    }
  }
  const megabytes = (fs.statSync(target).size / 1e6).toFixed(1);
  const seconds = Math.round((Date.now() - started) / 1000);
  say(`installed ${path.relative(root, target)} (${megabytes} MB) in ${seconds} s`);
}

try {
  main();
} catch (error) {
  say(`the install failed: ${error.message}`);
  process.exit(1);
}
