#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Quick and silent when everything is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build ccache make pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libre2-dev libboost1.81-dev libboost-context1.81-dev libnghttp2-dev libcurl4-openssl-dev libssl-dev
  libsnappy-dev zlib1g-dev libtomlplusplus-dev nlohmann-json3-dev libicu-dev
  libgoogle-perftools-dev
  clang-16 libclang-rt-16-dev llvm-16 clang-format-14
  nginx-light wrk nghttp2-client curl
  python3 python3-msgpack python3-snappy python3-jwcrypto python3-cryptography
)

installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | awk '/install ok installed/ {print $1}' || true)
missing=()
for p in "${packages[@]}"; do
  grep -qx "$p" <<<"$installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
