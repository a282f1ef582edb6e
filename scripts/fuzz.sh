#!/usr/bin/env bash
# Runs one fuzz target for real: builds it with clang-19 and libFuzzer (with ASan+UBSan) in build/fuzz and
# fuzzes a scratch copy of its committed corpus for SECONDS. New inputs stay in the scratch directory
# (printed at the end) unless MERGE=1, which merges the interesting ones into fuzz/corpus/TARGET. A crash
# leaves its input in build/fuzz/findings/TARGET; once fixed, commit it under fuzz/regressions/TARGET.
#   scripts/fuzz.sh TARGET SECONDS        e.g. scripts/fuzz.sh frame 600
# Extra libFuzzer flags can follow (-jobs=N, -max_len=N, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $# -lt 2 ]]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer flags...]" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
if [[ ! -f "fuzz/${target}.cc" ]]; then
  echo "no fuzz target fuzz/${target}.cc" >&2
  exit 2
fi
if ! command -v clang++-19 >/dev/null; then
  apt-get install -y clang-19 libclang-rt-19-dev
fi

jobs=$(( $(nproc) < 4 ? $(nproc) : 4 ))
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [[ ! -f build/fuzz/CMakeCache.txt ]]; then
  cmake -S . -B build/fuzz -G "${CMAKE_GENERATOR:-Ninja}" \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOSTREL_SANITIZER=fuzzer -DOSTREL_WERROR=OFF -DOSTREL_BUILD_ADDON=OFF -DOSTREL_BUILD_BENCHMARKS=OFF \
    "${launcher[@]}" >/dev/null
fi
cmake --build build/fuzz -j"$jobs" --target "fuzz_${target}"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-${target}.XXXXXX")
mkdir -p "build/fuzz/findings/${target}"
cp -r "fuzz/corpus/${target}/." "$scratch/" 2>/dev/null || true
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Memory and time per input are properties too: 2 GiB in all, 1 GiB at once, 10 s for one input.
"build/fuzz/fuzz/fuzz_${target}" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 \
  -timeout=10 -print_final_stats=1 -artifact_prefix="build/fuzz/findings/${target}/" "$@" "$scratch"
if [[ "${MERGE:-0}" == 1 ]]; then
  "build/fuzz/fuzz/fuzz_${target}" -merge=1 "fuzz/corpus/${target}" "$scratch"
fi
echo "scratch corpus: $scratch"
