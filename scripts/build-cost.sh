#!/usr/bin/env bash
# Prints what a clean build of this tree costs: CPU-seconds (user + sys,
# ccache off), the lines of our own C++ and the CPU-seconds per 1,000 lines,
# plus the peak memory of the heaviest compile and link. The build runs in a
# scratch folder that is removed afterwards; build/ and the cache are left
# alone.
#   scripts/build-cost.sh [-j N] [cmake configure options...]
# The default configuration is the one the test command builds (Debug, tests
# on); options given are added to it, e.g.
#   scripts/build-cost.sh -j6 -DCMAKE_BUILD_TYPE=Release -DKALVEX_TESTS=OFF
#   KALVEX_COST_KEEP=1        keep the scratch folder (its path is printed)
#   KALVEX_COST_WRAPPER=prog  run each compile through prog (e.g. a limiter of
#                             compiles across builds); its own time is not counted
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

jobs=()
if [ "${1:-}" = -j ]; then jobs=(-j "$2"); shift 2
elif [[ "${1:-}" == -j* ]]; then jobs=("$1"); shift
fi
command -v /usr/bin/time >/dev/null || { echo "build-cost.sh needs /usr/bin/time (apt-get install time)" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kalvex-build-cost.XXXXXX")
if [ "${KALVEX_COST_KEEP:-0}" != 1 ]; then trap 'rm -rf "$scratch"' EXIT; fi

# Every compile and link goes through a launcher that records its compiler's
# or linker's CPU time and peak memory, so the figure is the build's own work
# however long jobs wait for each other.
launcher=$scratch/launch
cat >"$launcher" <<EOF
#!/bin/sh
exec ${KALVEX_COST_WRAPPER:-} /usr/bin/time -a -o "$scratch/jobs.log" -f '%U %S %M %C' "\$@"
EOF
chmod +x "$launcher"

export CCACHE_DISABLE=1
cmake -S "$root" -B "$scratch" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCCACHE_PROGRAM="$launcher" \
  -DCMAKE_CXX_LINKER_LAUNCHER="$launcher" "$@" >"$scratch/configure.log" \
  || { cat "$scratch/configure.log"; exit 1; }

# Configure-time checks are not part of the build.
: >"$scratch/jobs.log"
TIMEFORMAT='%R %U %S'
rc=0
{ time cmake --build "$scratch" "${jobs[@]}" >"$scratch/build.log" 2>&1 ; } 2>"$scratch/time" || rc=$?
if [ "$rc" -ne 0 ]; then tail -50 "$scratch/build.log" >&2; echo "build failed" >&2; exit "$rc"; fi
read -r wall user sys <"$scratch/time"

lines=$(cd "$root" && git ls-files '*.cpp' '*.hpp' | xargs cat | wc -l)
grep -m1 'Job pools' "$scratch/configure.log" | sed 's/^-- //' || true
awk -v w="$wall" -v u="$user" -v s="$sys" -v l="$lines" '
  # /usr/bin/time prints a "Command exited with non-zero status" line first
  # for a failed job; the build succeeded, so those are configure checks.
  $1 ~ /^[0-9.]+$/ {
    cpu = $1 + $2; total += cpu; n++
    link = ($0 ~ / -o [^ ]*\.o /) ? 0 : 1
    if (link) { if ($3 > lpeak) { lpeak = $3; lwhat = $0 } }
    else if ($3 > cpeak) { cpeak = $3; cwhat = $0 }
  }
  END {
    match(cwhat, / -o [^ ]+/); cunit = substr(cwhat, RSTART + 4, RLENGTH - 4)
    match(lwhat, / -o [^ ]+/); lunit = substr(lwhat, RSTART + 4, RLENGTH - 4)
    printf "build: %.0f CPU-s in %d compile and link jobs (user + sys); the whole build %.0f CPU-s, wall %.0f s\n", total, n, u + s, w
    printf "lines: %d of C++ (*.cpp, *.hpp, tests included)\n", l
    printf "cost:  %.2f CPU-s per 1,000 lines\n", total / (l / 1000)
    printf "peak:  compile %d MiB (%s), link %d MiB (%s)\n", cpeak / 1024, cunit, lpeak / 1024, lunit
  }' "$scratch/jobs.log"
if [ "${KALVEX_COST_KEEP:-0}" = 1 ]; then echo "kept: $scratch"; fi
