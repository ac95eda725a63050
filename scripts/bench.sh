#!/usr/bin/env bash
# Build the benchmarks optimised in build-bench/ and run them (all, or those named).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh" >/dev/null
for p in wrk nginx-light libprotobuf-dev protobuf-compiler; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || {
    sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$p"; }
done
build=$root/build-bench
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKALVEX_BENCH=ON -DKALVEX_TESTS=OFF -DKALVEX_WERROR=OFF
cmake --build "$build"
for b in "$build"/bench/*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  if [ $# -gt 0 ]; then
    match=0; for n in "$@"; do [[ $(basename "$b") == *"$n"* ]] && match=1; done
    [ $match = 1 ] || continue
  fi
  echo "== $(basename "$b")"
  "$b"
done
