#!/usr/bin/env bash
# Installs what the build needs on Debian 12 (idempotently: apt runs only when a package is missing),
# installs the npm dependencies and builds the release configuration (the add-on and the C++ tests).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make ninja-build libboost1.81-dev libssl-dev libprotobuf-dev protobuf-compiler
          nlohmann-json3-dev libisal-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev)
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
cmake --build build/release -j"$(nproc)"
