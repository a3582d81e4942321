#!/usr/bin/env bash
# Installs or upgrades the Debian packages the build and the tests need, so
# every machine (CI included) tests the versions a new user gets today, not
# the ones it happened to install weeks ago. One `apt-get update`, then every
# listed package is installed or brought to the registry's current candidate.
# The runtime libraries the engine loads are listed by name too: an upgrade
# of a -dev package does not always pull its library along.
#
# TLX_DEPS_OFFLINE=1 skips the update and the upgrade and only checks that
# everything is installed (for a machine without a registry).
set -euo pipefail
packages=(build-essential cmake pkg-config g++-multilib libsqlite3-dev libsqlite3-0
  libcurl4-openssl-dev libcurl4 libjsoncpp-dev libsimpleini-dev libssl-dev libssl3 openssl
  uuid-dev libboost-dev libmurmurhash-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-venv
  prometheus-cpp-dev libcivetweb-dev prometheus libpq-dev postgresql-15)

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

if [ "${TLX_DEPS_OFFLINE:-0}" = 1 ]; then
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && exit 0
  echo "missing packages (offline): ${missing[*]}" >&2
  exit 1
fi

$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
  "${packages[@]}" >/dev/null
echo "deps: $(dpkg-query -W -f='${Package} ${Version}, ' libcurl4 libssl3 libsqlite3-0 | sed 's/, $//')"
