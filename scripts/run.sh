#!/usr/bin/env bash
# Starts the program from a built tree, with the backend simulator beside it
# on loopback and a configuration that points the program at it, so the
# program runs its main job without the real backend. Set QUENDRA_CONFIG to
# use a configuration of your own instead (the simulator is then not started).
# Without a display the program still serves its pages on
# http://localhost:<port>; open the printed address in a browser.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin="$here/build/bin"

if [ -n "${QUENDRA_CONFIG:-}" ]; then
  exec "$bin/quendra"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quendra-run.XXXXXX")
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The simulator names its address on the first line of its standard output.
# The keys it issues are kept in the build folder: the key a sign-in saved
# stays good for the next run (and for a second run started beside this one).
mkfifo "$work/sim.out"
"$bin/quendra-backend-sim" --script "$here/tools/backend-sim/demo-script.jsonl" \
  --record "$work/sim-record.jsonl" --key-file "$here/build/backend-sim-keys.json" >"$work/sim.out" &
sim_pid=$!
read -r first <"$work/sim.out"
realtime=$(printf '%s' "$first" | sed -n 's/.*"realtime_url":"\([^"]*\)".*/\1/p')
ingest=$(printf '%s' "$first" | sed -n 's/.*"ingest_url":"\([^"]*\)".*/\1/p')
api=$(printf '%s' "$first" | sed -n 's/.*"api_base_url":"\([^"]*\)".*/\1/p')
if [ -z "$realtime" ] || [ -z "$ingest" ] || [ -z "$api" ]; then
  echo "run: the backend simulator did not start" >&2
  exit 1
fi
echo "run: backend simulator on ${realtime%/ws/realtime} (what the program sends: $work/sim-record.jsonl)" >&2

cat >"$work/config.json" <<JSON
{"ingest": {"realtime_websocket_url": "$realtime", "websocket_url": "$ingest",
            "api_base_url": "$api"}}
JSON
QUENDRA_CONFIG="$work/config.json" "$bin/quendra"
