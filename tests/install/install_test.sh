#!/usr/bin/env bash
# Installs the build into a fresh prefix and uses it the way an integrator
# would. Usage: install_test.sh BUILD_DIR SOURCE_DIR CHECK [COMPILER_FLAGS]
#   program   the installed tallyra runs from the prefix (its run path finds
#             the library beside it, also after the prefix is moved)
#   examples  the programs in examples/ build against the installed tree with
#             pkg-config and with CMake's find_package, and run
set -euo pipefail
build=$1
src=$2
check=$3
flags=${4:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null

case $check in
program)
  "$tmp/prefix/bin/tallyra" --help | grep -q "usage: tallyra"
  "$tmp/prefix/bin/tallyra" --version | grep -q "^tallyra [0-9]"
  mv "$tmp/prefix" "$tmp/moved"
  out=$("$tmp/moved/bin/tallyra" init --app-dir "$tmp/app")
  echo "$out" | grep -q "schema version"
  ;;
examples)
  export PKG_CONFIG_PATH="$tmp/prefix/lib/pkgconfig:$tmp/prefix/lib64/pkgconfig"
  export TZ=UTC
  # With pkg-config, as a Makefile would.
  mkdir -p "$tmp/pc"
  for c in "$src"/examples/*.c; do
    name=$(basename "$c" .c)
    # shellcheck disable=SC2046,SC2086
    cc -std=c99 -Wall -Wextra -Werror $flags $(pkg-config --cflags tallyra) "$c" -o "$tmp/pc/$name" \
      $(pkg-config --libs tallyra) -Wl,-rpath,"$(pkg-config --variable=libdir tallyra)"
    (cd "$tmp" && "$tmp/pc/$name" "$tmp/app-pc")
  done
  # The commands examples/README.md gives, exactly as written there, with
  # PREFIX and the store directory filled in; run in a copy of the sources
  # and with PKG_CONFIG_PATH only on make's command line, as the page has it.
  cp -r "$src/examples" "$tmp/readme-src"
  mkdir -p "$tmp/readme" && mv "$tmp/readme-src" "$tmp/readme/examples"
  readme_cmds=$(sed -n '/^    make -C examples/,/^$/p' "$src/examples/README.md" | sed 's/^    //' |
    sed -e "s|PREFIX|$tmp/prefix|g" -e "s|/tmp/example-store|$tmp/app-readme|g")
  [ -n "$readme_cmds" ]
  # A sanitizer build's library needs its runtime in the program too.
  readme_cflags=${flags:+CFLAGS=-std=c99 -Wall -Wextra -O2 $flags}
  (cd "$tmp/readme" && env -u PKG_CONFIG_PATH ${readme_cflags:+"$readme_cflags"} \
    bash -euo pipefail -c "$readme_cmds") >/dev/null
  # With CMake's find_package, from the example project.
  cmake -S "$src/examples" -B "$tmp/cm" -DCMAKE_PREFIX_PATH="$tmp/prefix" \
    -DCMAKE_C_FLAGS="$flags" >/dev/null
  cmake --build "$tmp/cm" >/dev/null
  (cd "$tmp" && "$tmp/cm/store_day" "$tmp/app-cmake" && "$tmp/cm/enroll" "$tmp/app-cmake")
  ;;
*)
  echo "install_test.sh: unknown check $check" >&2
  exit 2
  ;;
esac
echo "install check $check passed"
