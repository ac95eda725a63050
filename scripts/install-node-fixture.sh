#!/bin/sh
# install-node-fixture.sh SRC DEST: lays a Node.js test peer out in DEST (its
# scripts and message definitions if any, package.json and lock) with node_modules from the npm registry
# (npm ci on the committed lock). Skipped when DEST already holds an install
# of the same lock.
set -eu
src=$(cd "$1" && pwd)
mkdir -p "$2"
dest=$(cd "$2" && pwd)
for f in "$src"/*.mjs "$src"/*.proto; do
  if [ -e "$f" ]; then cp "$f" "$dest/"; fi
done
cp "$src/package.json" "$src/package-lock.json" "$dest/"
stamp="$dest/.installed-lock"
if [ -d "$dest/node_modules" ] && [ -f "$stamp" ] && cmp -s "$src/package-lock.json" "$stamp"; then
  exit 0
fi
cd "$dest"
npm ci --no-audit --no-fund --loglevel=error
cp "$src/package-lock.json" "$stamp"
