#!/usr/bin/env bash
# Runs a program on a private X server, photographs the whole screen after
# the program has had DELAY seconds to draw, then ends the program (SIGTERM)
# and the server.
#
#   tools/screenshot-window.sh [-o out.png] [-d DELAY] [-s WxHxDEPTH] -- program [args...]
#
# e.g. the program itself:  tools/screenshot-window.sh -o app.png -- build/bin/quendra
#      the window alone:    tools/screenshot-window.sh -o w.png -- build/tests/window_probe --show URL
# Needs Xvfb (xvfb) and ImageMagick's import (imagemagick).
set -euo pipefail

out=screenshot.png
delay=3
screen=1280x1024x24
usage() {
  sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}
while getopts "o:d:s:h" opt; do
  case "$opt" in
    o) out=$OPTARG ;;
    d) delay=$OPTARG ;;
    s) screen=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ "$#" -gt 0 ] || usage
for tool in Xvfb import; do
  command -v "$tool" >/dev/null 2>&1 || { echo "screenshot-window: $tool is not installed" >&2; exit 1; }
done

tmp=$(mktemp -d)
xvfb_pid=""
prog_pid=""
cleanup() {
  [ -n "$prog_pid" ] && kill -TERM "$prog_pid" 2>/dev/null && wait "$prog_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill -TERM "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Xvfb chooses a free display and writes its number once it accepts clients;
# the pipe ends empty if it fails to start.
mkfifo "$tmp/display"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb_pid=$!
number=""
read -r number <"$tmp/display" || true
if [ -z "$number" ]; then
  echo "screenshot-window: Xvfb did not start:" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"
unset WAYLAND_DISPLAY

"$@" &
prog_pid=$!
sleep "$delay"
if ! kill -0 "$prog_pid" 2>/dev/null; then
  echo "screenshot-window: the program ended before the screenshot" >&2
  wait "$prog_pid" || true
  prog_pid=""
  exit 1
fi
import -window root "$out"
echo "screenshot-window: wrote $out"
