#!/usr/bin/env bash
# Sets up, builds the add-on and the standalone test server, and runs the example program against it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
node examples/quickstart.js
