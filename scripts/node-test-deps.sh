#!/usr/bin/env bash
# Installs the npm packages that tests talk to as peers (tests/node/, e.g. the
# `ws` WebSocket client) into <build-dir>/node-tests/node_modules. npm runs only
# when the lock file changed since the last install; parallel callers wait on
# one lock. Usage: node-test-deps.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
dest=$build/node-tests
mkdir -p "$dest"
exec 9>"$dest/.lock"
flock 9
if [ -d "$dest/node_modules" ] && cmp -s "$root/tests/node/package-lock.json" "$dest/.installed-lock" 2>/dev/null; then
  exit 0
fi
cp "$root/tests/node/package.json" "$root/tests/node/package-lock.json" "$dest/"
# --prefer-offline: see install-node-fixture.sh.
(cd "$dest" && { npm ci --prefer-offline --no-audit --no-fund --loglevel=error ||
  npm ci --no-audit --no-fund --loglevel=error; })
cp "$root/tests/node/package-lock.json" "$dest/.installed-lock"
