#!/bin/sh
# run.sh <kalvexcore> <source tree> <bench build folder>: the turn cost driver
# against this build and the build before the change.
set -eu
server=$1 src=$2 build=$3
before=${KALVEX_TURN_COST_BEFORE:-}
if [ -z "$before" ]; then
  rev=${KALVEX_TURN_COST_BEFORE_REV:-566df49}
  tree=$build/turn-cost-before/src
  out=$build/turn-cost-before/build
  # An exported tree, not a worktree: nothing is added to the repository.
  if [ ! -d "$tree" ]; then mkdir -p "$tree" && git -C "$src" archive "$rev" | tar -x -C "$tree"; fi
  [ -f "$out/build.ninja" ] || cmake -S "$tree" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKALVEX_TESTS=OFF -DKALVEX_WERROR=OFF >/dev/null
  cmake --build "$out" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-3}" --target kalvexcore >/dev/null
  before=$out/kalvexcore/kalvexcore
fi
command -v strace >/dev/null || echo "strace is not installed: no fdatasync count"
python3 "$src/bench/turn_cost/turn_cost.py" "$server" "$before" --turns "${KALVEX_TURN_COST_TURNS:-300}"
python3 "$src/bench/turn_cost/turn_cost.py" "$server" "$before" --turns "${KALVEX_TURN_COST_TURNS:-300}" --deltas 10
