'use strict';
// The npm package: `npm pack` ships what the add-on's build needs and nothing of the tests, and the
// tarball installs into a fresh folder and loads through `require` and `import` with the same names.
//
// Installing copies the add-on built in this checkout (OSTREL_NODE_PREBUILT) instead of compiling the
// client again; OSTREL_PACKAGE_FULL_BUILD=1 makes the install build from the tarball's sources instead.
// Either way the shipped CMake project is configured here without the tests.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { root, buildDir } = require('./support');

const addon = require(root);

function run(command, args, options) {
  const result = spawnSync(command, args, { encoding: 'utf8', timeout: 600000, ...options });
  assert.equal(result.status, 0, `${command} ${args.join(' ')}\n${result.stdout}\n${result.stderr}`);
  return result.stdout;
}

test('the ES module exports every name of the add-on, and the add-on as its default', async () => {
  const esm = await import(path.join(root, 'index.mjs'));
  assert.deepEqual(Object.keys(esm).filter((name) => name !== 'default').sort(), Object.keys(addon).sort());
  for (const name of Object.keys(addon)) assert.equal(esm[name], addon[name], name);
  assert.equal(esm.default, addon);
});

test('the packed tarball installs in a fresh folder and loads with require and import', () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrel-package-'));
  try {
    const [packed] = JSON.parse(run('npm', ['pack', '--json', '--pack-destination', work], { cwd: root }));
    const files = packed.files.map((file) => file.path);
    for (const needed of ['CMakeLists.txt', 'CMakePresets.json', 'cmake/Dependencies.cmake', 'index.d.ts',
      'index.mjs', 'scripts/install.js', 'common/proto/file_protocol.proto', 'common/certs/public_roots.pem',
      'ostrel-node/exports.map', 'ostrel-node/src/module.cc', 'client/src/vfs.cc']) {
      assert.ok(files.includes(needed), needed);
    }
    const shippedTests = files.filter((file) => /(^|\/)(tests?|test-support|probe|bench|fuzz)\//.test(file));
    assert.deepEqual(shippedTests, []);

    const app = path.join(work, 'app');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', private: true }));
    // The installed package loads its own add-on, not the one of this checkout's build tree.
    const env = { ...process.env, OSTREL_NODE_BUILD_DIR: undefined };
    if (process.env.OSTREL_PACKAGE_FULL_BUILD !== '1') {
      env.OSTREL_NODE_PREBUILT = path.join(buildDir, 'ostrel_node.node');
    }
    run('npm', ['install', '--no-audit', '--no-fund', '--prefer-offline', path.join(work, packed.filename)],
      { cwd: app, env });
    const installed = path.join(app, 'node_modules', 'ostrel-node');

    const loaded = run(process.execPath, ['-e', `
      const cjs = require('ostrel-node');
      import('ostrel-node').then((esm) => {
        const names = Object.keys(esm).filter((name) => name !== 'default').sort();
        console.log(JSON.stringify({
          cjs: Object.keys(cjs).sort(), esm: names, same: names.every((name) => esm[name] === cjs[name]),
          size: esm.MAXIMUM_READ_SIZE, from: require.resolve('ostrel-node'),
        }));
      });`], { cwd: app, env });
    const names = Object.keys(addon).sort();
    assert.deepEqual(JSON.parse(loaded), {
      cjs: names, esm: names, same: true, size: 1048576, from: path.join(installed, 'index.js'),
    });

    // The shipped project configures on its own: no test-support, GoogleTest or benchmark library needed.
    run('cmake', ['-S', installed, '-B', path.join(work, 'configure'), '-DOSTREL_BUILD_TESTS=OFF',
      '-DOSTREL_BUILD_BENCHMARKS=OFF', '-DOSTREL_BUILD_FUZZ=OFF'], { cwd: installed });
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});
