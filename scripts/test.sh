#!/usr/bin/env bash
# Set up, build and run every test. Extra arguments go to ctest (e.g. -R db).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
build=$(cat "$root/.last-build-dir")
# Most tests spend their time waiting on child processes, peers and time
# limits rather than computing: at two per core a 2-core machine kept 1.3
# of its cores busy through the test phase. So four run per core, at
# least twice the cores and at most 16 beyond that (memory: each test
# starts a server and peers of its own).
cores=$(nproc 2>/dev/null || echo 2)
jobs=$((cores * 4))
[ "$jobs" -le 16 ] || jobs=16
[ "$jobs" -ge $((cores * 2)) ] || jobs=$((cores * 2))
jobs=${CTEST_PARALLEL_LEVEL:-$jobs}
ctest --test-dir "$build" --output-on-failure --timeout 600 -j"$jobs" "$@"
