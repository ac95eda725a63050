#!/usr/bin/env bash
# Set up, build and run every test. Extra arguments go to ctest (e.g. -R db).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
build=$(cat "$root/.last-build-dir")
# Most tests spend their time waiting on child processes, peers and time
# limits rather than computing, so twice as many run as there are cores.
cores=$(nproc 2>/dev/null || echo 2)
jobs=${CTEST_PARALLEL_LEVEL:-$((cores * 2))}
ctest --test-dir "$build" --output-on-failure --timeout 600 -j"$jobs" "$@"
