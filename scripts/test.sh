#!/usr/bin/env bash
# The whole test suite: the normal build, the AddressSanitizer and
# UndefinedBehaviorSanitizer build, the ThreadSanitizer build of the threaded
# tests, the 32-bit layout check of the public header and the benchmark smoke
# runs, and a compile of the Release configuration (an optimiser-only warning
# is seen here before a user sees it). Warnings are errors in every build
# here; a consumer's build leaves them warnings. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

echo "== build and test (release)"
scripts/build.sh release -DTLX_WERROR=ON
ctest --test-dir build/release -j"$jobs" --output-on-failure --timeout 300

echo "== public header layout (C99, C++, 32-bit)"
scripts/layout-check.sh

echo "== build (Release configuration, compile only)"
scripts/build.sh release-O3 -DCMAKE_BUILD_TYPE=Release -DTLX_WERROR=ON

echo "== build and test (address, undefined)"
scripts/build.sh asan -DTLX_WERROR=ON -DTLX_SANITIZE=address,undefined -DTLX_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j"$jobs" --output-on-failure --timeout 600

echo "== build and test (thread, threaded tests)"
scripts/build.sh tsan -DTLX_WERROR=ON -DTLX_SANITIZE=thread -DTLX_BUILD_BENCH=OFF
# ThreadSanitizer needs the smaller address-space randomisation of setarch -R.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  setarch "$(uname -m)" -R ctest --test-dir build/tsan -L threaded -j"$jobs" --output-on-failure --timeout 600

if [ -x scripts/bench-smoke.sh ]; then
  echo "== benchmark smoke run"
  scripts/bench-smoke.sh build/release
fi
echo "== all test runs passed"
