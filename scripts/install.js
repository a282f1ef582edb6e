'use strict';
// The package's install step: builds the add-on from the sources the package ships, with CMake's release
// preset and the add-on's target alone (no tests, benchmarks or fuzz targets). A source checkout has its
// own build (scripts/setup.sh), so installing the checkout's dependencies builds nothing here.
//
// OSTREL_NODE_PREBUILT names an add-on already built from the same sources; it is copied in place of a
// build. The package's own test sets it so that installing the packed tarball does not compile the whole
// client again; nothing else should.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.join(__dirname, '..');
const target = path.join(root, 'build', 'release', 'ostrel_node.node');

function run(command, args) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  if (result.error) throw result.error;
  if (result.status !== 0) process.exit(result.status ?? 1);
}

function hasNinja() {
  return spawnSync('ninja', ['--version'], { stdio: 'ignore' }).status === 0;
}

if (fs.existsSync(path.join(root, 'test-support'))) {
  console.log('ostrel-node: a source checkout builds with scripts/setup.sh');
} else if (process.env.OSTREL_NODE_PREBUILT) {
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.copyFileSync(process.env.OSTREL_NODE_PREBUILT, target);
} else {
  const env = process.env.CMAKE_GENERATOR || !hasNinja() ? [] : ['-G', 'Ninja'];
  run('cmake', ['--preset', 'release', ...env, '-DOSTREL_BUILD_TESTS=OFF', '-DOSTREL_BUILD_BENCHMARKS=OFF',
    '-DOSTREL_BUILD_FUZZ=OFF']);
  // CMAKE_BUILD_PARALLEL_LEVEL, when set, bounds the build's jobs; else every processor is used.
  const jobs = process.env.CMAKE_BUILD_PARALLEL_LEVEL ? [] : ['-j', String(os.availableParallelism())];
  run('cmake', ['--build', path.join('build', 'release'), '--target', 'ostrel_node', ...jobs]);
}
