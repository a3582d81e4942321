#!/bin/sh
# Installs the Python binding into a fresh virtual environment the way a user
# would (pip install bindings/python, offline: the environment's own
# setuptools and wheel build it) and runs the store day against the
# installed package, not the source folder.
#   install_venv.sh SOURCE_DIR LIBRARY [PYTHON]
set -eu
src=$1 lib=$2 py=${3:-python3}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# pip builds a wheel, which needs the wheel package: an interpreter whose
# packages include it (Debian's python3 with python3-wheel) lends it to the
# environment through --system-site-packages.
venv=
for candidate in "$py" /usr/bin/python3; do
    if "$candidate" -m venv --system-site-packages "$tmp/venv" 2>/dev/null &&
        "$tmp/venv/bin/python" -c "import setuptools, wheel" 2>/dev/null; then
        venv=$tmp/venv
        break
    fi
    rm -rf "$tmp/venv"
done
if [ -z "$venv" ]; then
    echo "no interpreter with setuptools and wheel to build the package" >&2
    exit 1
fi
# A copy: the build writes its folders next to the sources.
cp -r "$src/bindings/python" "$tmp/src"
"$venv/bin/python" -m pip install --no-build-isolation --no-index --quiet "$tmp/src"
cd "$tmp"
"$venv/bin/python" -c "import tallyra, sys; sys.exit(0 if tallyra.__file__.startswith('$venv') else 1)"
TALLYRA_TEST_INSTALLED=1 TALLYRA_LIBRARY=$lib TZ=UTC \
    "$venv/bin/python" -m unittest discover -s "$tmp/src/tests" -p 'test_*.py'
