#!/bin/bash
# A long call in the page, in the program's own window and in headless
# Chromium (see long-call.mjs for what it measures and prints). Installs
# what is missing, builds the release preset, then runs.
#
# Usage: bench/copilot/long-call.sh [build dir] [long-call.mjs options]
#        (build dir defaults to build-release; e.g. --viewers window,window:on,chromium)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$root/build-release
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build=$1
  shift
fi

"$root/scripts/setup.sh"
export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
if [ "$build" = "$root/build-release" ]; then
  (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release)
fi
exec node --experimental-websocket "$here/long-call.mjs" "$build" "$@"
