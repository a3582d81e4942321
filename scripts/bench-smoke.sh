#!/usr/bin/env bash
# Smoke run of the benchmarks: the face-ingest quick mode on an empty
# database in a scratch directory, with its slave-mode phase, the face-rule
# comparison, the paired comparison with and without the event list's
# counts, the notification burst, the sync delivery and the master ingest
# quick modes, the event-list quick mode on a small prefilled database and
# the report quick mode, the export quick mode and its tracking cost side
# by side. Fails only when a program fails, drops records,
# stores no sync objects or does not deliver them, or finds the event list
# differing from the joined query or the report read in ranges differing
# from the report read whole, never on speed. Usage: bench-smoke.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: bench-smoke.sh BUILD_DIR}
bin="$build/bench/tlx_bench_face_ingest"
if [ ! -x "$bin" ]; then
  echo "bench-smoke: $bin not built" >&2
  exit 1
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$bin" --quick --slave --data-dir "$scratch"
"$build/bench/tlx_bench_notify_burst" --quick --data-dir "$scratch/notify"
# The face-rule comparison, briefly: 0, 50 and 500 face triggers loaded.
"$bin" --quick --records 500 --face-triggers 0,50,500 --data-dir "$scratch"
# The event list's counts side by side, briefly: two rounds of process pairs.
"$bin" --quick --log-hours-paired 500 --rounds 2 --data-dir "$scratch"
# The sync delivery bench, quick mode.
sync_bin="$build/bench/tlx_bench_sync_deliver"
if [ ! -x "$sync_bin" ]; then
  echo "bench-smoke: $sync_bin not built" >&2
  exit 1
fi
"$sync_bin" --quick --data-dir "$scratch"
# The event list against the joined query, quick mode.
"$build/bench/tlx_bench_event_list" --quick --data-dir "$scratch"
# The report read whole and in rowid ranges, quick mode.
"$build/bench/tlx_bench_report" --quick --data-dir "$scratch/report"
# The master ingest bench, quick mode.
ingest_bin="$build/bench/tlx_bench_sync_ingest"
if [ ! -x "$ingest_bin" ]; then
  echo "bench-smoke: $ingest_bin not built" >&2
  exit 1
fi
"$ingest_bin" --quick --data-dir "$scratch"
# The export's change tracking side by side, briefly.
"$bin" --quick --export-paired 500 --rounds 2 --data-dir "$scratch"
# The export into PostgreSQL, quick mode; built with the tests only.
if [ -x "$build/bench/tlx_bench_export" ]; then
  "$build/bench/tlx_bench_export" --quick --data-dir "$scratch/export"
fi
