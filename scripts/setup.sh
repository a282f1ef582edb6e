#!/usr/bin/env bash
# Sets a source checkout up on Debian 12, as root, idempotently (apt runs only when a package is missing,
# npm only when the lock file is newer than what it installed, and the build only redoes what changed):
# checks for Node.js 20 or later with npm, installs the packages the build needs and the npm dependencies,
# configures the release build (build/release) and builds in it.
#   scripts/setup.sh [TARGET...]  builds the TARGETs, by default the add-on and the standalone test server
#                                 (ostrel_node ostrel-test-server): what the main job and the examples run
#   scripts/setup.sh --tests      also installs what the check of scripts/check_coroutine_shapes.sh needs,
#                                 and builds every target: the tests, the test programs, the benchmarks
set -euo pipefail
cd "$(dirname "$0")/.."

tests=0
targets=(ostrel_node ostrel-test-server)
if [[ "${1:-}" == --tests ]]; then
  if (($# > 1)); then
    echo "usage: scripts/setup.sh [TARGET...] | scripts/setup.sh --tests" >&2
    exit 2
  fi
  tests=1
  targets=(all)
elif (($#)); then
  targets=("$@")
fi

# The build runs node and npm, and no apt package of Debian 12 brings a version the add-on supports.
needs="the build needs Node.js 20 or later with npm, which Debian 12's own packages do not provide (its nodejs is 18)"
if ! node_version=$(node --version 2>/dev/null); then
  echo "scripts/setup.sh: $needs: node is missing" >&2
  exit 1
fi
node_major=${node_version#v}
node_major=${node_major%%.*}
if [[ ! "$node_major" =~ ^[0-9]+$ ]] || ((node_major < 20)); then
  echo "scripts/setup.sh: $needs: node is $node_version" >&2
  exit 1
fi
if ! command -v npm >/dev/null; then
  echo "scripts/setup.sh: $needs: npm is missing (node is $node_version)" >&2
  exit 1
fi

# GoogleTest and Google Benchmark too: the release build is configured with the tests and benchmarks,
# beside which the test server is built, even when only the add-on and the server are built.
packages=(cmake g++ make ninja-build libboost1.81-dev libssl-dev libprotobuf-dev protobuf-compiler
          nlohmann-json3-dev libisal-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev)
if ((tests)); then
  packages+=(clang-tools-19)  # clang-query-19 and clang++-19
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Again when package-lock.json is newer than what was installed (a new dev dependency, say).
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund
fi

# Ninja starts a target's files without waiting for the libraries it links. Set through the environment,
# not the presets, so that a build tree made with Make keeps Make instead of failing to configure.
export CMAKE_GENERATOR="${CMAKE_GENERATOR:-Ninja}"
cmake --preset release >/dev/null
# CMAKE_BUILD_PARALLEL_LEVEL, when set, bounds the build's jobs (a compiler job takes up to 1.3 GB); else
# every processor is used.
cmake --build build/release -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${targets[@]}"
