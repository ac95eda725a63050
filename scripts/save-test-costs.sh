#!/usr/bin/env bash
# Keeps the times of the tests' last runs in the tree (cmake/test-costs.txt),
# which a new build folder starts from so that ctest runs the longest tests
# first (see the top-level CMakeLists.txt). Run it after a whole, green
# ./scripts/test.sh, best on a 2-core machine like CI's, when tests were
# added or their times changed much:
#   scripts/save-test-costs.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$(cat "$root/.last-build-dir" 2>/dev/null || echo "$root/build")}
data=$build/Testing/Temporary/CTestCostData.txt
[ -f "$data" ] || { echo "no test times in $build: run the tests there first" >&2; exit 1; }
# ctest's lines are "<name> <runs> <average seconds>", then "---" and the
# tests that failed last time, which it would start first: those stay out.
# One run each, so that a machine's own times soon outweigh these.
awk '$0 == "---" { exit } NF == 3 { printf "%s 1 %.1f\n", $1, $3 }' "$data" | LC_ALL=C sort >"$root/cmake/test-costs.txt"
echo "$(wc -l <"$root/cmake/test-costs.txt") test times written to cmake/test-costs.txt"
