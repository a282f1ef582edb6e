'use strict';
// Loads the native add-on, built when the package was installed (or by scripts/setup.sh in a source
// checkout), and re-exports its names. OSTREL_NODE_BUILD_DIR names another build tree of a source checkout
// (relative to it), for the test runs against the sanitizer build.
const fs = require('node:fs');
const path = require('node:path');

const buildDir = path.resolve(__dirname, process.env.OSTREL_NODE_BUILD_DIR || path.join('build', 'release'));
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
