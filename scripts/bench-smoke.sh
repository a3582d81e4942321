#!/usr/bin/env bash
# Smoke run of the benchmarks: the face-ingest quick mode on an empty
# database, and the event-list quick mode on a small prefilled one, in a
# scratch directory. Fails only when a program fails, drops records or finds
# the event list differing from the joined query, never on speed.
# Usage: bench-smoke.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: bench-smoke.sh BUILD_DIR}
bin="$build/bench/tlx_bench_face_ingest"
if [ ! -x "$bin" ]; then
  echo "bench-smoke: $bin not built" >&2
  exit 1
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$bin" --quick --data-dir "$scratch"
"$build/bench/tlx_bench_event_list" --quick --data-dir "$scratch"
