#!/usr/bin/env bash
# Starts the program from a built tree (build/, or the build folder given as
# the one argument), with the backend simulator beside it on loopback and a
# configuration that points the program at it, so the program runs its main
# job without the real backend. Set QUENDRA_CONFIG to use a configuration of
# your own instead (the simulator is then not started).
# Without a display the program still serves its pages on
# http://localhost:<port>; open the printed address in a browser.
#
# Ctrl+C, SIGTERM (`timeout`, `kill`) and a closing terminal all end it the
# same way: the program first, so that a call ends in order, then the
# simulator; then the work folder goes. A second Ctrl+C ends the program at
# once. Under nohup it outlives its terminal.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build}
bin="$build/bin"

# A parent that ends without passing its end on (make killed outright, a shell
# that goes) ends this script too: the kernel sends it SIGTERM then. make
# itself passes a SIGTERM on to us.
if [ -z "${QUENDRA_RUN_WATCHED:-}" ] && command -v setpriv >/dev/null 2>&1; then
  QUENDRA_RUN_WATCHED=1 exec setpriv --pdeathsig TERM -- "$BASH" "${BASH_SOURCE[0]}" "$@"
fi
unset QUENDRA_RUN_WATCHED

work=
sim_pid=
app_pid=
watch_pid=
stopping=
forwarded=

# Each child runs in a session of its own, so that only this script signals
# it. Ctrl+C, `timeout` and a closing terminal signal a whole process group
# (make's and ours), some more than once, and make passes its SIGTERM on as
# well; the program must see one request to end, and the simulator must
# outlive it. Should this script be killed outright, the children get
# SIGTERM from the kernel. They start with default signal actions, as from a
# terminal (a background job's SIGINT is ignored otherwise).
# start_child OUT CMD...: OUT is the file for its standard output, or "-".
start_child() {
  local out=$1
  shift
  (
    trap - INT QUIT
    if [ "$out" != - ]; then exec >"$out"; fi
    exec setpriv --pdeathsig TERM -- setsid -- "$@"
  ) &
}

# Waits for a child to end, however many signals interrupt the wait; its
# status lands in `child_status`.
child_status=0
await_child() {
  while :; do
    child_status=0
    wait "$1" 2>/dev/null || child_status=$?
    kill -0 "$1" 2>/dev/null || return 0
  done
}

stop_child() {
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  await_child "$1"
}

# The first signal goes on to the program as it came; of later ones only a
# Ctrl+C does (a user who does not want to wait), as repeats of the others
# come from make, `timeout` and the terminal, not from the user.
on_signal() {
  if [ -z "$stopping" ]; then
    stopping=$1
  elif [ "$1" != INT ]; then
    return 0
  fi
  if [ -n "$app_pid" ]; then
    kill -s "$1" "$app_pid" 2>/dev/null || true
    forwarded=1
  fi
}
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM
trap 'on_signal HUP' HUP

cleanup() {
  stop_child "$app_pid"
  app_pid=
  stop_child "$sim_pid"
  sim_pid=
  stop_child "$watch_pid"
  watch_pid=
  if [ -n "$work" ]; then rm -rf "$work"; fi
}
trap cleanup EXIT

# A closing terminal sends its hang-up to the first process of its session
# only. When that is make (a terminal whose command is `make run`, `ssh -t
# host make run`, `script -c "make run"`), make waits for this script and
# passes nothing on: the watcher sends it instead, once the terminal is gone.
# Without a terminal, or with hang-ups ignored (nohup), it ends at once.
"$bin/quendra-terminal-watch" $$ &
watch_pid=$!

if [ -z "${QUENDRA_CONFIG:-}" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/quendra-run.XXXXXX")
  # The simulator names its address on the first line of its standard output.
  # The keys it issues are kept in the build folder: the key a sign-in saved
  # stays good for the next run (and for a second run started beside this one).
  mkfifo "$work/sim.out"
  start_child "$work/sim.out" "$bin/quendra-backend-sim" \
    --script "$here/tools/backend-sim/demo-script.jsonl" --record "$work/sim-record.jsonl" \
    --key-file "$build/backend-sim-keys.json"
  sim_pid=$!
  first=
  read -r first <"$work/sim.out" || true
  realtime=$(printf '%s' "$first" | sed -n 's/.*"realtime_url":"\([^"]*\)".*/\1/p')
  ingest=$(printf '%s' "$first" | sed -n 's/.*"ingest_url":"\([^"]*\)".*/\1/p')
  api=$(printf '%s' "$first" | sed -n 's/.*"api_base_url":"\([^"]*\)".*/\1/p')
  if [ -z "$stopping" ]; then
    if [ -z "$realtime" ] || [ -z "$ingest" ] || [ -z "$api" ]; then
      echo "run: the backend simulator did not start" >&2
      exit 1
    fi
    echo "run: backend simulator on ${realtime%/ws/realtime} (what the program sends: $work/sim-record.jsonl)" >&2
    cat >"$work/config.json" <<JSON
{"ingest": {"realtime_websocket_url": "$realtime", "websocket_url": "$ingest",
            "api_base_url": "$api"}}
JSON
    export QUENDRA_CONFIG="$work/config.json"
  fi
fi

status=0
if [ -z "$stopping" ]; then
  start_child - "$bin/quendra"
  app_pid=$!
  # A signal that came before the program's id was known.
  if [ -n "$stopping" ] && [ -z "$forwarded" ]; then
    kill -s "$stopping" "$app_pid" 2>/dev/null || true
    forwarded=1
  fi
  await_child "$app_pid"
  status=$child_status
  app_pid=
fi
cleanup
trap - EXIT
# Ended by a signal: end by it too, so that make and a calling shell see it.
if [ -n "$stopping" ]; then
  trap - "$stopping"
  kill -s "$stopping" $$
fi
exit "$status"
