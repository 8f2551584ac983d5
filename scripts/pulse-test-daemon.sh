#!/bin/sh
# A private PulseAudio daemon for tests and manual runs, isolated from any
# other daemon on the machine by its own HOME, runtime folders and socket.
#
#   pulse-test-daemon.sh start DIR [WATCH_PID]   start it under DIR; print its environment
#   pulse-test-daemon.sh env DIR                 print the environment again
#   pulse-test-daemon.sh stop DIR                stop the daemon whose pid file is under DIR
#
# The printed lines are shell assignments (eval them, or read them as KEY=VALUE).
# Sinks: testsink (the default sink; its monitor is the system audio) and
# micsink; source fakemic remaps micsink.monitor into a microphone.
# With WATCH_PID the daemon is stopped when that process ends, so a crashed
# test run leaves nothing behind.
set -eu

usage() {
  echo "usage: $0 start DIR [WATCH_PID] | env DIR | stop DIR" >&2
  exit 2
}

[ $# -ge 2 ] || usage
cmd=$1
dir=$2
case "$dir" in /*) ;; *) dir=$(pwd)/$dir ;; esac

pulse_dir=$dir/pulse
pid_file=$pulse_dir/pid
socket=$pulse_dir/native

print_env() {
  echo "HOME=$dir/home"
  echo "XDG_RUNTIME_DIR=$dir/runtime"
  echo "PULSE_RUNTIME_PATH=$pulse_dir"
  echo "PULSE_STATE_PATH=$dir/state"
  echo "PULSE_SERVER=unix:$socket"
}

daemon_pid() {
  [ -f "$pid_file" ] || return 1
  pid=$(tr -dc 0-9 <"$pid_file")
  [ -n "$pid" ] || return 1
  echo "$pid"
}

stop_daemon() {
  pid=$(daemon_pid) || return 0
  if kill "$pid" 2>/dev/null; then
    # The daemon removes its socket and pid file on the way out; wait for the
    # process itself (bounded) so that the folder can be removed afterwards.
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do
      sleep 0.05
      i=$((i + 1))
    done
    if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
  fi
  rm -f "$pid_file"
}

case "$cmd" in
  start)
    if daemon_pid >/dev/null && kill -0 "$(daemon_pid)" 2>/dev/null; then
      echo "pulse-test-daemon: already running under $dir" >&2
      exit 1
    fi
    mkdir -p "$dir/home" "$dir/runtime" "$pulse_dir" "$dir/state"
    chmod 700 "$dir/runtime" "$pulse_dir"
    export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" PULSE_RUNTIME_PATH="$pulse_dir" \
      PULSE_STATE_PATH="$dir/state"
    unset PULSE_SERVER PULSE_SINK PULSE_SOURCE
    # -n: no default script, so nothing but these modules (no hardware, no
    # session or network modules) is loaded.
    pulseaudio -D -n --system=false --exit-idle-time=-1 --use-pid-file=yes \
      --disallow-exit=no --log-target=file:"$dir/pulse.log" \
      --load="module-native-protocol-unix auth-anonymous=1 socket=$socket" \
      --load="module-null-sink sink_name=testsink" \
      --load="module-null-sink sink_name=micsink" \
      --load="module-remap-source master=micsink.monitor source_name=fakemic" \
      2>>"$dir/pulse.log"
    export PULSE_SERVER="unix:$socket"
    i=0
    until pactl info >/dev/null 2>&1; do
      i=$((i + 1))
      if [ $i -ge 200 ]; then
        echo "pulse-test-daemon: daemon did not answer; see $dir/pulse.log" >&2
        stop_daemon
        exit 1
      fi
      sleep 0.02
    done
    pactl set-default-sink testsink
    if [ $# -ge 3 ]; then
      watch=$3
      # Detached watcher: waits for the test process, then stops the daemon
      # and removes what start made (the folder itself only when empty).
      (
        tail --pid="$watch" -f /dev/null
        "$0" stop "$dir"
        rm -rf "$dir/home" "$dir/runtime" "$pulse_dir" "$dir/state" "$dir/pulse.log"
        rmdir "$dir" 2>/dev/null
      ) </dev/null >/dev/null 2>&1 &
    fi
    print_env
    ;;
  env)
    print_env
    ;;
  stop)
    stop_daemon
    ;;
  *)
    usage
    ;;
esac
