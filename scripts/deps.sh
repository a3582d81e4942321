#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; quiet and quick
# when everything is present.
set -euo pipefail
packages=(build-essential cmake pkg-config g++-multilib libsqlite3-dev libcurl4-openssl-dev
  libjsoncpp-dev libsimpleini-dev libssl-dev uuid-dev libboost-dev libmurmurhash-dev
  libgtest-dev libgmock-dev libbenchmark-dev python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
