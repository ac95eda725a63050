#!/usr/bin/env bash
# Set up, build and start the server with its defaults; extra arguments go to kalvexcore.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
build=$(cat "$root/.last-build-dir")
exec "$build/kalvexcore/kalvexcore" "$@"
