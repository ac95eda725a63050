#!/usr/bin/env bash
# Installs what is missing, configures and builds. Safe to run again: each
# step is skipped when there is nothing to do.
#   KALVEX_SANITIZE=1  build with ASan+UBSan into build-asan/
#   KALVEX_BUILD_DIR   override the build directory
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config ccache lld git ca-certificates curl
  libboost1.81-dev nlohmann-json3-dev libfmt-dev libspdlog-dev libcli11-dev
  libtomlplusplus-dev libyaml-cpp-dev libsqlite3-dev sqlite3 libssl-dev openssl
  libcurl4-openssl-dev libcrypt-dev libgit2-dev libarchive-dev libre2-dev libutf8proc-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev python3 python3-cryptography procps ripgrep
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  libcctz-dev tzdata
  unzip pandoc libexpat1-dev libfreexl-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js is used by tests that talk to peers written in JavaScript; any
# installed node will do, so Debian's is only pulled in when there is none.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ -n "${KALVEX_BUILD_DIR:-}" ]; then
  build=$KALVEX_BUILD_DIR
elif [ "${KALVEX_SANITIZE:-0}" = 1 ]; then
  build=$root/build-asan
else
  build=$root/build
fi
if [ ! -f "$build/build.ninja" ]; then
  sanitize=OFF
  [ "${KALVEX_SANITIZE:-0}" = 1 ] && sanitize=ON
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKALVEX_SANITIZE=$sanitize
fi
cmake --build "$build"
echo "$build" > "$root/.last-build-dir"
