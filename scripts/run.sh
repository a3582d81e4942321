#!/usr/bin/env bash
# The main job: builds the engine and the host program, then provisions a new
# database in a fresh application directory and prints what it holds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh release -DTLX_BUILD_TESTS=OFF
out=${TLX_DEMO_DIR:-$PWD/demo}
rm -rf "$out"
mkdir -p "$out"
build/release/cli/tallyra init --app-dir "$out" --db "$out/DB/retail.db"
