#!/usr/bin/env bash
# Heavy Boost headers cost 15-25 s per translation unit; keeping them out of
# every public and private header keeps them inside the few units that need them.
set -eu
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
hits=$(grep -rnE '#\s*include\s*[<"]boost/(asio|beast)\.hpp[>"]' --include='*.hpp' --include='*.h' --include='*.hh' . \
  | grep -v '^./build' || true)
if [ -n "$hits" ]; then
  echo "headers must not include boost/asio.hpp or boost/beast.hpp:"
  echo "$hits"
  exit 1
fi
echo "header hygiene ok"
