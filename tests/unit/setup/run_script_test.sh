#!/usr/bin/env bash
# `make run` (scripts/run.sh under make) ends everything it started and
# leaves no work folder behind, however it is stopped, with a call running
# each time: the call ends in order (the simulator gets the stop and a close
# 1000, so it outlived the program), no process it started is left, and its
# work folder is gone. Runs the built program and simulator of BUILD_DIR,
# headless, with a home of its own and a virtual microphone; ON_TERMINAL
# runs a command as the first process of a terminal of its own.
#   run_script_test.sh RUN_SH BUILD_DIR ON_TERMINAL [case ...]
set -uo pipefail
run_sh=$1
build=$2
on_terminal=$3
shift 3
# Every job in a process group of its own, with SIGINT not ignored: as make
# is when started from a terminal.
set -m

root=$(mktemp -d "${TMPDIR:-/tmp}/quendra-run-test.XXXXXX")
cleanup() {
  # Whatever a failed case left running.
  for p in $(cat "$root"/pids 2>/dev/null); do kill -KILL "$p" 2>/dev/null; done
  rm -rf "$root"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL [$case]: $*" >&2
  echo "--- output of make run:" >&2
  tail -n 20 "$root/out" >&2
  failures=$((failures + 1))
}

# The build folder's programs, in a build folder of the test's own: the
# simulator's key file lands there, not in the build tree.
mkdir -p "$root/build" "$root/home" "$root/tmp"
ln -s "$build/bin" "$root/build/bin"
printf 'run:\n\t%s %s\n' "$run_sh" "$root/build" >"$root/Makefile"

export HOME=$root/home XDG_CONFIG_HOME=$root/home/.config XDG_CACHE_HOME=$root/home/.cache
export XDG_DATA_HOME=$root/home/.local/share XDG_STATE_HOME=$root/home/.local/state
unset DISPLAY WAYLAND_DISPLAY QUENDRA_CONFIG
# A make of its own, not one of the make that may have started the tests.
unset MAKEFLAGS MFLAGS MAKELEVEL
export QUENDRA_AUDIO_BACKEND=virtual
export QUENDRA_VIRTUAL_AUDIO='{"devices": [{"id": 5, "uid": "mic-1", "name": "Mic One",
  "input": [1], "rate": 16000, "signal": {"kind": "constant", "value": 0.25}}], "paced": true}'

# wait_for SECONDS COMMAND...: polls until COMMAND succeeds.
wait_for() {
  local until=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$until" ] || return 1
    sleep 0.1
  done
}
# Every process below $1, and $1.
tree() {
  local p
  echo "$1"
  for p in $(ps -o pid= --ppid "$1"); do tree "$p"; done
}
none_alive() {
  local p
  for p in "$@"; do kill -0 "$p" 2>/dev/null && return 1; done
  return 0
}
# After a failure: ends what the case started, so that the next one starts
# afresh.
abandon() {
  local p
  for p in $(tree "$1"); do kill -KILL "$p" 2>/dev/null; done
  wait "$1" 2>/dev/null
  exec 3<&-
  rm -rf "$root"/tmp/*
}
served() { grep -q 'No display available: .* served on http://localhost:[0-9]*' "$root/out"; }
in_record() { grep -q "$1" "$record"; }

# case: how the run is stopped.
#   ctrl-c        Ctrl+C in the terminal: SIGINT to the process group
#   timeout       `timeout make run`: SIGTERM to the process group
#   hang-up       the terminal closes: SIGHUP to the process group, twice
#   make-term     SIGTERM to make alone
#   make-killed   make killed outright (SIGKILL)
#   program-ends  the program ends by itself (Quit in its menu)
#   terminal-closes       make is the first process of a terminal (a
#                         terminal window whose command is `make run`, or
#                         `ssh -t host make run`), and the terminal closes:
#                         the kernel's SIGHUP reaches make alone
#   terminal-closes-jobs  the same with `make -j4 run`
#   script-killed         `script -c "make run"` (bash runs it, so make
#                         leads the terminal's session) goes away at once
run_case() {
  case=$1
  : >"$root/out"
  local start=(make -s -C "$root" run)
  case $case in
    terminal-closes) start=("$on_terminal" "${start[@]}") ;;
    terminal-closes-jobs) start=("$on_terminal" make -s -j4 -C "$root" run) ;;
    script-killed)
      start=(env SHELL=/bin/bash script -qec "make -s -C $(printf %q "$root") run" /dev/null)
      ;;
  esac
  TMPDIR=$root/tmp "${start[@]}" >"$root/out" 2>&1 </dev/null &
  local make_pid=$!
  wait_for 60 served || {
    fail "the program did not start serving"
    abandon "$make_pid"
    return
  }
  local port
  port=$(sed -n 's/.*served on http:\/\/localhost:\([0-9]*\).*/\1/p' "$root/out" | head -n 1)
  local work
  work=$(echo "$root"/tmp/quendra-run.*)
  [ -d "$work" ] || {
    fail "no single work folder: $work"
    abandon "$make_pid"
    return
  }
  record=$work/sim-record.jsonl
  # The record stays readable here after its folder is removed.
  exec 3<"$record"

  local status
  status=$(curl -s -o /dev/null -w '%{http_code}' -X POST \
    -d 'mic_device=mic-1&call_nature=Discovery' "http://localhost:$port/api/copilot/start")
  [ "$status" = 200 ] || {
    fail "the call did not start: $status"
    abandon "$make_pid"
    return
  }
  wait_for 30 in_record '"service":"realtime".*"type":"start"' ||
    { fail "the simulator saw no start of the call"; abandon "$make_pid"; return; }
  wait_for 30 in_record '"service":"realtime".*"event":"audio"' ||
    { fail "the simulator got no audio"; abandon "$make_pid"; return; }

  local app_pid= p pids
  pids=$(tree "$make_pid")
  echo "$pids" >>"$root/pids"
  for p in $pids; do
    [ "$(ps -o comm= -p "$p")" = quendra ] && app_pid=$p
  done
  case $case in
    terminal-* | script-*)
      local leader=
      for p in $pids; do
        [ "$(ps -o comm=,sid= -p "$p" | tr -s ' ')" = "make $p" ] && leader=$p
      done
      [ -n "$leader" ] || fail "make does not lead the terminal's session: $(ps -o pid=,sid=,args= -p "$(echo $pids | tr ' ' ,)")"
      ;;
  esac

  case $case in
    ctrl-c) kill -INT -- "-$make_pid" ;;
    timeout) kill -TERM -- "-$make_pid" ;;
    hang-up) kill -HUP -- "-$make_pid" && kill -HUP -- "-$make_pid" ;;
    make-term) kill -TERM "$make_pid" ;;
    make-killed) kill -KILL "$make_pid" ;;
    program-ends) kill -TERM "$app_pid" ;;
    terminal-*) kill -TERM "$make_pid" ;;
    script-killed) kill -KILL "$make_pid" ;;
  esac
  # shellcheck disable=SC2086
  wait_for 60 none_alive $pids || fail "still running: $(ps -o pid=,args= -p "$(echo $pids | tr ' ' ,)")"
  wait "$make_pid" 2>/dev/null
  [ ! -e "$work" ] || fail "the work folder was left behind: $(ls "$work")"
  local sent
  sent=$(cat <&3)
  exec 3<&-
  grep -q '"service":"realtime".*"message":{"type":"stop"}' <<<"$sent" ||
    fail "the service got no stop of the call"
  grep -q '"service":"realtime".*"event":"close","code":1000' <<<"$sent" ||
    fail "the service saw no close 1000"
  rm -rf "$root"/tmp/*
}

[ $# -gt 0 ] || set -- ctrl-c timeout hang-up make-term make-killed program-ends \
  terminal-closes terminal-closes-jobs script-killed
for c in "$@"; do
  run_case "$c"
  echo "case $c: done"
done
[ "$failures" -eq 0 ] || exit 1
echo "all cases passed"
