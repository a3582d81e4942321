#!/usr/bin/env bash
# Configures and builds one flavour: build.sh NAME [cmake options...]
# With TLX_PROGRESS=1 it prints the build's progress on one line.
set -euo pipefail
cd "$(dirname "$0")/.."
name=$1
shift
cmake -S . -B "build/$name" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
if [ "${TLX_PROGRESS:-}" = 1 ]; then
  # Make prints "[ 42%] Building ..." per step; the last percentage seen is shown.
  cmake --build "build/$name" -j"$(nproc)" -- --no-print-directory |
    while IFS= read -r line; do
      case $line in
      \[*%\]*) printf '\r  building build/%s: %s' "$name" "${line%%]*}]" ;;
      esac
    done
  printf '\r  building build/%s: done    \n' "$name"
else
  cmake --build "build/$name" -j"$(nproc)" -- --no-print-directory >/dev/null
fi
