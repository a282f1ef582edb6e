'use strict';
// Loads the native add-on built by scripts/setup.sh and re-exports its names. OSTREL_NODE_BUILD_DIR names
// another build tree of a source checkout (relative to it), for the test runs against the sanitizer build.
const path = require('node:path');

const buildDir = path.resolve(__dirname, process.env.OSTREL_NODE_BUILD_DIR || path.join('build', 'release'));
module.exports = require(path.join(buildDir, 'ostrel_node.node'));
