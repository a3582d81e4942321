#!/usr/bin/env bash
# The main job: builds the engine and the host program, generates a store day,
# replays it into a fresh application directory, prints the report and writes
# it as an HTML page.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
echo "== building the engine and the host program (a few minutes the first time)"
TLX_PROGRESS=1 scripts/build.sh app -DTLX_BUILD_TESTS=OFF -DTLX_BUILD_BENCH=OFF
echo "== generating, replaying and reporting a store day"
out=${TLX_DEMO_DIR:-$PWD/demo}
tallyra=build/app/cli/tallyra
rm -rf "$out"
mkdir -p "$out"
"$tallyra" generate --seed "${TLX_DEMO_SEED:-1}" --out "$out/day.jsonl" --expect "$out/expected.json"
"$tallyra" replay "$out/day.jsonl" --app-dir "$out"
"$tallyra" report --app-dir "$out" --html "$out/report.html"
echo
echo "events:   $out/day.jsonl (expected totals in $out/expected.json)"
echo "database: $out/DB/retail.db"
echo "page:     $out/report.html"
