#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Quick and silent when everything is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libre2-dev libboost1.81-dev libnghttp2-dev libcurl4-openssl-dev libssl-dev
  libsnappy-dev zlib1g-dev libtomlplusplus-dev nlohmann-json3-dev libicu-dev
  libgoogle-perftools-dev
  python3 python3-msgpack python3-snappy python3-jwcrypto python3-cryptography
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
