#!/usr/bin/env bash
# Sets up, builds the add-on and the standalone test server (no test or benchmark: scripts/setup.sh's
# default targets), and runs the example program against them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
node examples/quickstart.js
