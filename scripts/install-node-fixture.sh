#!/bin/sh
# install-node-fixture.sh SRC DEST: lays a Node.js test peer out in DEST (its
# scripts and message definitions if any, package.json and lock) with node_modules from the npm registry
# (npm ci on the committed lock). Skipped when DEST already holds an install
# of the same lock.
#
# Fixtures whose locks pin the same packages (they differ in their own name
# only) get the same node_modules: inside one build tree (the nearest folder
# above DEST holding a CMakeCache.txt) the first of them runs npm and the
# others copy its tree, waiting for it if it is still installing. Nothing
# outside the build tree is reused but npm's own cache.
set -eu
src=$(cd "$1" && pwd)
mkdir -p "$2"
dest=$(cd "$2" && pwd)
# Each file is written aside and moved into place: a test of another ctest
# run in this tree may be reading it.
for f in "$src"/*.mjs "$src"/*.proto "$src/package.json" "$src/package-lock.json"; do
  if [ -e "$f" ]; then
    cp "$f" "$dest/.$(basename "$f").part"
    mv -f "$dest/.$(basename "$f").part" "$dest/$(basename "$f")"
  fi
done
stamp="$dest/.installed-lock"
if [ -d "$dest/node_modules" ] && [ -f "$stamp" ] && cmp -s "$src/package-lock.json" "$stamp"; then
  exit 0
fi
rm -f "$stamp" "$dest/.installed-tree"

build=$dest
while [ "$build" != / ] && [ ! -f "$build/CMakeCache.txt" ]; do build=$(dirname "$build"); done
if [ "$build" != / ]; then
  # The packages the lock pins, without the fixture's own entry.
  tree=$(node -e '
    const lock = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
    delete lock.packages[""];
    process.stdout.write(require("crypto").createHash("sha256").update(JSON.stringify(lock.packages)).digest("hex"));
  ' "$src/package-lock.json")
  trees="$build/node-fixture-trees"
  mkdir -p "$trees"
  exec 8>"$trees/$tree.lock"
  flock 8
  # "$trees/$tree" names the fixture folder that installed this tree.
  from=$(cat "$trees/$tree" 2>/dev/null || true)
  if [ -n "$from" ] && [ "$from" != "$dest" ] && [ -d "$from/node_modules" ] &&
    [ "$(cat "$from/.installed-tree" 2>/dev/null)" = "$tree" ]; then
    rm -rf "$dest/node_modules" "$dest/node_modules.part"
    cp -a "$from/node_modules" "$dest/node_modules.part"
    if [ "$(cat "$from/.installed-tree" 2>/dev/null)" = "$tree" ]; then
      mv "$dest/node_modules.part" "$dest/node_modules"
      echo "$tree" >"$dest/.installed-tree"
      cp "$src/package-lock.json" "$stamp"
      exit 0
    fi
    rm -rf "$dest/node_modules.part"  # reinstalled meanwhile: install here
  fi
fi

cd "$dest"
# The lock pins each version and its checksum, so the registry's list of a
# package's versions is taken from npm's cache when it is there instead of
# being asked again for every package (a third of each install's time); a
# list cached before a version the lock names was published fails the
# install, which then runs again asking the registry.
npm ci --prefer-offline --no-audit --no-fund --loglevel=error || npm ci --no-audit --no-fund --loglevel=error
cp "$src/package-lock.json" "$stamp"
if [ "$build" != / ]; then
  echo "$tree" >"$dest/.installed-tree"
  echo "$dest" >"$trees/$tree"
fi
