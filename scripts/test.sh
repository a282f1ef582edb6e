#!/usr/bin/env bash
# Sets up and runs every test: the C++ tests in the release build, the check for the coroutine shape that
# GCC 12 miscompiles, the C++ tests again under AddressSanitizer with UndefinedBehaviorSanitizer, the
# concurrency tests under ThreadSanitizer, and the JavaScript tests against the release build and again
# against the AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests  # every target of the release build, and the check's clang-query-19
jobs=$(nproc)
build_jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}  # bounds the builds, as in setup.sh
export CMAKE_GENERATOR="${CMAKE_GENERATOR:-Ninja}"  # for new build trees, as in setup.sh

echo "== C++ tests (release) (at ${SECONDS} s)"
ctest --test-dir build/release --output-on-failure -j"$jobs"

echo "== Coroutine shapes that GCC 12 miscompiles (at ${SECONDS} s)"
bash scripts/check_coroutine_shapes.sh build/release

echo "== C++ tests (AddressSanitizer + UndefinedBehaviorSanitizer) (at ${SECONDS} s)"
cmake --preset asan >/dev/null
cmake --build build/asan -j"$build_jobs"
echo "-- built (at ${SECONDS} s)"
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j"$jobs"

echo "== C++ concurrency tests (ThreadSanitizer) (at ${SECONDS} s)"
cmake --preset tsan >/dev/null
cmake --build build/tsan -j"$build_jobs" --target concurrency_tests
echo "-- built (at ${SECONDS} s)"
# Without address-space randomisation: some kernels randomise more bits than ThreadSanitizer supports.
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 setarch "$(uname -m)" -R \
  ctest --test-dir build/tsan --output-on-failure -j"$jobs" -L concurrency --no-tests=ignore

echo "== JavaScript tests (at ${SECONDS} s)"
# A test, or a test file whose process does not end, fails after ten minutes instead of holding the run.
node --test --test-timeout=600000 tests/js/

echo "== JavaScript tests against the AddressSanitizer + UndefinedBehaviorSanitizer build (at ${SECONDS} s)"
# The add-on, its probes and the test programs of build/asan (built above, without the add-on's own thread
# cache). Node.js itself is not instrumented, so the sanitizer's runtime must come first, through
# LD_PRELOAD, which every program that the tests start inherits (make under the package test's CMake
# among them). Leak checking stays off, as Node.js leaves its own allocations to the end of the process,
# and so do strict string checks, which take make's own bounded reads for overflows.
OSTREL_NODE_BUILD_DIR=build/asan LD_PRELOAD="$("${CXX:-g++}" -print-file-name=libasan.so)" \
  ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  node --test --test-timeout=600000 tests/js/
echo "== Done in ${SECONDS} s"
