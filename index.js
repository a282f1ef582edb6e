'use strict';
// Loads the native add-on, built when the package was installed (or by scripts/setup.sh in a source
// checkout), and re-exports its names. In a source checkout OSTREL_NODE_BUILD_DIR names another build tree
// (relative to it), for the test runs against the sanitizer build; an installed package ignores it, so that
// no environment picks the native library that a program's dependency loads. A source checkout is told by
// its test-support folder, as scripts/install.js tells it: the package does not ship that folder.
const fs = require('node:fs');
const path = require('node:path');

const sourceCheckout = fs.existsSync(path.join(__dirname, 'test-support'));
const chosen = sourceCheckout ? process.env.OSTREL_NODE_BUILD_DIR : undefined;
const buildDir = path.resolve(__dirname, chosen || path.join('build', 'release'));
const addon = path.join(buildDir, 'ostrel_node.node');

// Without this, a failed or deleted build shows as a bare MODULE_NOT_FOUND of a path inside the package.
if (!fs.existsSync(addon)) {
  const error = new Error(
    `ostrel-node: the native add-on ${addon} is missing: its build failed or was removed. ` +
      'Rebuild it with `npm rebuild ostrel-node` (`npm rebuild --foreground-scripts ostrel-node` shows the ' +
      'build), or with `bash scripts/setup.sh` in a source checkout.',
  );
  error.code = 'MODULE_NOT_FOUND';
  throw error;
}

module.exports = require(addon);
