#!/bin/sh
# The first and the second request of each static file, as the window's
# first load asks for them (gzip accepted), from the program itself
# (headless, started in a folder whose ./static holds a copy of the built
# files, settled for a second so that the first request keeps them): the
# first request is the one that reads a file and keeps it, the second is
# answered from memory. Times are curl's, from connect to the last byte,
# over loopback. The files are the build's own Resources/static, or the
# release build's for a build folder without them (another revision's
# program alone, say).
#
# Usage: bench/server/static_first.sh [build dir (build-release)] [rounds (5)]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:-$repo/build-release}
rounds=${2:-5}
case "$build" in /*) ;; *) build=$(pwd)/$build ;; esac
bin=$build/bin/quendra
assets=$build/Resources/static
[ -d "$assets" ] || assets=$repo/build-release/Resources/static
[ -x "$bin" ] || { echo "missing $bin (build the release preset)" >&2; exit 1; }
[ -d "$assets" ] || { echo "missing $assets (build the release preset)" >&2; exit 1; }

work=$(mktemp -d)
pid=""
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$work"' EXIT
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-22s %8s %10s %10s\n' file bytes first_ms second_ms
r=1
while [ "$r" -le "$rounds" ]; do
  rm -rf "$work/static" "$work/home"
  mkdir -p "$work/home"
  cp -r "$assets" "$work/static"
  printf '{}' >"$work/config.json"
  (cd "$work" && exec env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" \
    QUENDRA_CONFIG="$work/config.json" QUENDRA_AUDIO_BACKEND=virtual "$bin" \
    >/dev/null 2>"$work/err") &
  pid=$!
  i=0
  while ! grep -q 'Starting server on' "$work/err" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 200 ] || { cat "$work/err" >&2; exit 1; }
    sleep 0.05
  done
  port=$(grep -o 'Starting server on http://localhost:[0-9]*' "$work/err" | grep -o '[0-9]*$')
  # Kept only once they have not changed for a second.
  sleep 1.2
  for f in "$work"/static/*.js "$work"/static/*.css; do
    n=$(basename "$f")
    url="http://localhost:$port/static/$n"
    t1=$(curl -s -o /dev/null -H 'Accept-Encoding: gzip' -w '%{time_total}' "$url")
    t2=$(curl -s -o /dev/null -H 'Accept-Encoding: gzip' -w '%{time_total}' "$url")
    awk -v n="$n" -v b="$(wc -c <"$f")" -v a="$t1" -v c="$t2" \
      'BEGIN { printf "%-22s %8d %10.2f %10.2f\n", n, b, a * 1000, c * 1000 }'
  done
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
  r=$((r + 1))
done
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
