#!/usr/bin/env bash
# Set up, build and run every test. Extra arguments go to ctest (e.g. -R db).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
build=$(cat "$root/.last-build-dir")
jobs=$(nproc 2>/dev/null || echo 2)
ctest --test-dir "$build" --output-on-failure --timeout 600 -j"$jobs" "$@"
