#!/usr/bin/env bash
# The long series of crash trials: the child that streams records of every
# kind is killed with SIGKILL KILLS times (default 200) at random moments,
# some during the first open and some during an upgrade; after each kill the
# database must pass integrity_check, reopen with 0, keep its cross-table
# invariants and every batch a second reader saw committed. Prints the
# counts that docs/reliability.md records. Usage:
#   crash-trials.sh [BUILD_DIR [KILLS [SEED]]]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
kills=${2:-200}
seed=${3:-20261224}
bin="$build/tests/core/tlx_test_core_crash_trials"
if [ ! -x "$bin" ]; then
  echo "crash-trials: $bin not built (scripts/build.sh release)" >&2
  exit 1
fi
start=$(date +%s)
TLX_LOG=none TLX_CRASH_TRIALS="$kills" TLX_CRASH_SEED="$seed" \
  "$bin" --gtest_brief=1
echo "crash-trials: $kills kills, seed $seed, $(( $(date +%s) - start )) s"
