#!/usr/bin/env bash
# Compiles the public header as C99 and C++ and its layout assertions for
# LP64 and for 32 bits (-m32), where the documented offsets must hold.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
printf '#include "tallyra.h"\nint main(void) { return 0; }\n' > "$tmp/c.c"
printf '#include "tallyra.h"\nint main() { return 0; }\n' > "$tmp/cc.cpp"
gcc -std=c99 -pedantic -Wall -Wextra -Werror -Iinclude -fsyntax-only "$tmp/c.c"
g++ -std=c++17 -Wall -Wextra -Werror -Iinclude -fsyntax-only "$tmp/cc.cpp"
gcc -m32 -std=c99 -pedantic -Wall -Wextra -Werror -Iinclude -fsyntax-only "$tmp/c.c"
g++ -m32 -std=c++17 -Wall -Wextra -Werror -Iinclude -fsyntax-only "$tmp/cc.cpp"
echo "layout check passed"
