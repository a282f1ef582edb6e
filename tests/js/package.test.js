'use strict';
// The npm package: `npm pack` ships what the add-on's build needs and nothing of the tests, and the
// tarball installs into a fresh folder, saying what it does, leaves the add-on alone in its build folder,
// small, and loads through `require` and `import` with the same names; without its add-on the package
// says so and how to rebuild it. The environment does not pick the native library it loads.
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
const { root } = require('./support');

const addon = require(root);

function run(command, args, options) {
  const result = spawnSync(command, args, { encoding: 'utf8', timeout: 600000, ...options });
  assert.equal(result.status, 0, `${command} ${args.join(' ')}\n${result.stdout}\n${result.stderr}`);
  return result.stdout;
}

// The files under `directory`, as paths relative to it, with their sizes.
function filesUnder(directory) {
  return fs.readdirSync(directory, { recursive: true, withFileTypes: true }).filter((entry) => entry.isFile())
    .map((entry) => path.join(entry.parentPath, entry.name))
    .map((file) => ({ path: path.relative(directory, file), size: fs.statSync(file).size }));
}

const MB = 1e6;

// What loading the installed package from `app` gives, through require and import, and which native
// library that loaded.
const LOAD = `
  const cjs = require('ostrel-node');
  import('ostrel-node').then((esm) => {
    const names = Object.keys(esm).filter((name) => name !== 'default').sort();
    console.log(JSON.stringify({
      cjs: Object.keys(cjs).sort(), esm: names, same: names.every((name) => esm[name] === cjs[name]),
      size: esm.MAXIMUM_READ_SIZE, from: require.resolve('ostrel-node'),
      addon: Object.keys(require.cache).filter((file) => file.endsWith('.node')),
    }));
  });`;

test('the ES module exports every name of the add-on, and the add-on as its default', async () => {
  const esm = await import(path.join(root, 'index.mjs'));
  assert.deepEqual(Object.keys(esm).filter((name) => name !== 'default').sort(), Object.keys(addon).sort());
  for (const name of Object.keys(addon)) assert.equal(esm[name], addon[name], name);
  assert.equal(esm.default, addon);
});

test('the packed tarball installs in a fresh folder saying so, keeps a small add-on alone in build/, loads it with require and import whatever OSTREL_NODE_BUILD_DIR says, and names the rebuild when the add-on is gone', () => {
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
    // What a user installs: the release add-on, loaded from the package itself, without the build tree or
    // the sanitizer runtime of the run that tests it.
    const env = { ...process.env, OSTREL_NODE_BUILD_DIR: undefined, LD_PRELOAD: undefined };
    if (process.env.OSTREL_PACKAGE_FULL_BUILD !== '1') {
      env.OSTREL_NODE_PREBUILT = path.join(root, 'build', 'release', 'ostrel_node.node');
    }
    // npm shows an install step's output only in the foreground.
    const installing = spawnSync('npm', ['install', '--no-audit', '--no-fund', '--prefer-offline',
      '--foreground-scripts', path.join(work, packed.filename)], { cwd: app, env, encoding: 'utf8', timeout: 3600000 });
    assert.equal(installing.status, 0, `${installing.stdout}\n${installing.stderr}`);
    const said = installing.stderr.split('\n').filter((line) => line.startsWith('ostrel-node: '));
    assert.equal(said.length, 2, installing.stderr);
    const building = new RegExp('^ostrel-node: building the native add-on from source \\(CMake, \\d+ jobs\\); ' +
      'this takes minutes, `npm install --foreground-scripts` shows its progress$');
    const copying = /^ostrel-node: installing the prebuilt add-on .*ostrel_node\.node$/;
    assert.match(said[0], env.OSTREL_NODE_PREBUILT ? copying : building);
    assert.match(said[1], /^ostrel-node: installed build\/release\/ostrel_node\.node \(\d+\.\d MB\) in \d+ s$/);

    const installed = path.join(app, 'node_modules', 'ostrel-node');
    const built = filesUnder(path.join(installed, 'build'));
    assert.deepEqual(built.map((file) => file.path), [path.join('release', 'ostrel_node.node')]);
    assert.ok(built[0].size < 20 * MB, `the add-on has ${built[0].size} bytes`);
    const total = filesUnder(installed).reduce((sum, file) => sum + file.size, 0);
    assert.ok(total < 25 * MB, `the package has ${total} bytes`);

    const names = Object.keys(addon).sort();
    const expected = {
      cjs: names, esm: names, same: true, size: 1048576, from: path.join(installed, 'index.js'),
      addon: [path.join(installed, 'build', 'release', 'ostrel_node.node')],
    };
    assert.deepEqual(JSON.parse(run(process.execPath, ['-e', LOAD], { cwd: app, env })), expected);
    // OSTREL_NODE_BUILD_DIR picks the build tree of a source checkout only: an installed package loads its
    // own add-on even when the variable names a folder that holds another one.
    const elsewhere = path.join(work, 'elsewhere');
    fs.mkdirSync(elsewhere);
    fs.copyFileSync(path.join(installed, 'build', built[0].path), path.join(elsewhere, 'ostrel_node.node'));
    assert.deepEqual(JSON.parse(run(process.execPath, ['-e', LOAD],
      { cwd: app, env: { ...env, OSTREL_NODE_BUILD_DIR: elsewhere } })), expected);

    // Without its add-on the package says what is missing and how to build it again, which then works
    // (from the add-on just installed, so that a full build is not made twice).
    const addonCopy = path.join(work, 'ostrel_node.node');
    fs.renameSync(path.join(installed, 'build', built[0].path), addonCopy);
    for (const load of ["require('ostrel-node')", "import('ostrel-node')"]) {
      const failed = spawnSync(process.execPath, ['-e', `Promise.resolve().then(() => ${load}).catch((error) => {
        console.log(JSON.stringify({ code: error.code, message: error.message })); })`], { cwd: app, env, encoding: 'utf8' });
      const { code, message } = JSON.parse(failed.stdout);
      assert.equal(code, 'MODULE_NOT_FOUND', load);
      assert.match(message, /^ostrel-node: the native add-on .*ostrel_node\.node is missing: .*`npm rebuild ostrel-node`/, load);
    }
    run('npm', ['rebuild', 'ostrel-node'], { cwd: app, env: { ...env, OSTREL_NODE_PREBUILT: addonCopy } });
    assert.deepEqual(JSON.parse(run(process.execPath, ['-e', LOAD], { cwd: app, env })), expected);

    // The shipped project configures on its own: no test-support, GoogleTest or benchmark library needed.
    run('cmake', ['-S', installed, '-B', path.join(work, 'configure'), '-DOSTREL_BUILD_TESTS=OFF',
      '-DOSTREL_BUILD_BENCHMARKS=OFF', '-DOSTREL_BUILD_FUZZ=OFF'], { cwd: installed });
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});
