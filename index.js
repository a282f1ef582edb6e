'use strict';
// Loads the native add-on built by scripts/setup.sh and re-exports its names.
const path = require('node:path');

module.exports = require(path.join(__dirname, 'build', 'release', 'ostrel_node.node'));
