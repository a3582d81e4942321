#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz against a clang build of the
# library with AddressSanitizer and UndefinedBehaviorSanitizer, and runs each
# for SECONDS (default 60) on JOBS processes (default 4). Corpora stay in
# build/fuzz/corpus-<harness> between runs; crashing inputs are written to
# build/fuzz/artifacts-<harness>/. A harness with a tests/fuzz/<harness>.dict
# gets it as its dictionary. Not part of the test command.
#   scripts/fuzz.sh [SECONDS] [JOBS] [HARNESS...]   (default: api ini sync rules frames server wiegand)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${2:-4}
shift $(($# < 2 ? $# : 2))
harnesses=("$@")
[ ${#harnesses[@]} -eq 0 ] && harnesses=(api ini sync rules frames server wiegand)
out="$PWD/build/fuzz"
sanitize="-fsanitize=address,undefined"
CC=clang CXX=clang++ cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTLX_BUILD_TESTS=OFF -DTLX_BUILD_BENCH=OFF -DTLX_WERROR=OFF \
    -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link $sanitize" \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $sanitize" >/dev/null
cmake --build "$out" --target tallyra_internal -j"$(nproc)" -- --no-print-directory >/dev/null
# The library is built to recover from undefined behaviour; stopping on the
# first report makes it a crash the fuzzer keeps. Leak checks run per input
# and the writer thread allocates across inputs, so they stay off.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The harnesses' scratch folders (databases, snapshots) of this run.
export TMPDIR="$out/tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
status=0
for harness in "${harnesses[@]}"; do
    clang++ -std=c++17 -g -O1 -fsanitize=fuzzer $sanitize -I. -Iinclude $(pkg-config --cflags jsoncpp) \
        "tests/fuzz/${harness}_fuzz.cpp" "$out/libtallyra_internal.a" \
        -lsqlite3 -lcrypto -luuid -ljsoncpp -lcurl -lmurmurhash -ldl -lpthread -o "$out/${harness}_fuzz"
    mkdir -p "$out/corpus-$harness" "$out/artifacts-$harness"
    echo "== fuzzing $harness for ${seconds} s on $jobs jobs"
    # The harnesses change directory; every path handed over is absolute, and
    # the workers' logs (fuzz-N.log) go to the build folder.
    dict=()
    [ -f "tests/fuzz/${harness}.dict" ] && dict=(-dict="$PWD/tests/fuzz/${harness}.dict")
    if ! (cd "$out" && "$out/${harness}_fuzz" -max_total_time="$seconds" -detect_leaks=0 "${dict[@]}" \
        -jobs="$jobs" -workers="$jobs" -artifact_prefix="$out/artifacts-$harness/" \
        "$out/corpus-$harness" >"$out/$harness.log" 2>&1); then
        status=1
    fi
    mkdir -p "$out/logs-$harness"
    mv "$out"/fuzz-*.log "$out/logs-$harness/" 2>/dev/null || true
    ls "$out/artifacts-$harness"
done
exit $status
