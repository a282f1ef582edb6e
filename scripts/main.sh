#!/usr/bin/env bash
# Sets up, builds the add-on and loads it in Node.js.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
node -e "const m = require('.'); console.log('MAXIMUM_READ_SIZE =', m.MAXIMUM_READ_SIZE)"
