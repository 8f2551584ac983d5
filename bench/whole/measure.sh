#!/bin/bash
# Whole-program cost of audio capture, measured side by side in one run on a
# private PulseAudio daemon while two players with default buffers play into
# the microphone's sink and the default sink:
#
#   parec x2   two parec processes recording the microphone and the default
#              sink's monitor at the capture's fragment (--latency-msec=20)
#   probe x2   the capture probe recording the same two sources
#   session    a two-source copilot session of the program streaming to the
#              backend simulator (started through POST /api/copilot/start)
#
# For each: CPU seconds per minute (utime+stime of /proc/<pid>/stat, summed
# over a pair), the same from the scheduler's own clock (the run time of every
# thread in /proc/<pid>/task/*/schedstat: exact, where utime+stime is sampled
# at the clock tick and can alias with threads that wake on a 20 ms period),
# context switches per second (voluntary + nonvoluntary of every thread),
# resident memory at the start and the end of the window.
#
# Usage: bench/whole/measure.sh [build dir] [seconds]   (defaults: build-release, 60)
# Env: WARMUP=seconds before each window (default 3); THREADS=1 also prints
# each thread's context switches per second (to see which hand-off costs).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-release}
secs=${2:-60}
warm=${WARMUP:-3}
case "$build" in /*) ;; *) build=$(pwd)/$build ;; esac
for b in quendra quendra-capture-probe quendra-backend-sim; do
  [ -x "$build/bin/$b" ] || { echo "missing $build/bin/$b (cmake --build --preset release)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/quendra-whole.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$root/scripts/pulse-test-daemon.sh" stop "$work/pa" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

eval "$("$root/scripts/pulse-test-daemon.sh" start "$work/pa" $$)"
export HOME XDG_RUNTIME_DIR PULSE_RUNTIME_PATH PULSE_STATE_PATH PULSE_SERVER

# Tones long enough for all three windows, played with paplay's default
# buffers (the sink then runs at the players' latency unless a recorder asks
# for a lower one).
play_secs=$(((secs + warm + 10) * 3 + 30))
python3 - "$work" "$play_secs" <<'EOF'
import array, math, sys, wave
work, secs = sys.argv[1], int(sys.argv[2])
for name, period in (("mic", 100), ("system", 40)):  # 480 Hz and 1200 Hz at 48 kHz
    one = array.array("h", (int(16000 * math.sin(2 * math.pi * i / period)) for i in range(period)))
    with wave.open(f"{work}/{name}.wav", "wb") as w:
        w.setnchannels(1); w.setsampwidth(2); w.setframerate(48000)
        w.writeframes(one.tobytes() * (48000 // period * secs))
EOF
paplay --device=micsink "$work/mic.wav" & pids+=($!)
paplay "$work/system.wav" & pids+=($!)
sleep 2

hz=$(getconf CLK_TCK)
cpu_ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14+$15}' "/proc/$p/stat"))); done; echo $t; }
run_ns() {
  local p
  for p in "$@"; do cat /proc/"$p"/task/*/schedstat 2>/dev/null; done | awk '{s+=$1} END{printf "%d\n", s}'
}
ctx_switches() {
  local t=0 p
  for p in "$@"; do
    t=$((t + $(cat /proc/"$p"/task/*/status 2>/dev/null |
      awk '/^(voluntary|nonvoluntary)_ctxt_switches/{s+=$2} END{print s+0}')))
  done
  echo $t
}
per_thread() {
  local p f
  for p in "$@"; do
    for f in /proc/"$p"/task/*/status; do
      awk -v pid="$p" '/^Name:/{n=$2} /^Pid:/{t=$2} /^(voluntary|nonvoluntary)_ctxt_switches/{s+=$2}
        END{print pid "/" t, n, s+0}' "$f" 2>/dev/null || true
    done
  done
}
rss_kb() { local t=0 p; for p in "$@"; do t=$((t + $(awk '/^VmRSS/{print $2}' "/proc/$p/status"))); done; echo $t; }

# measure NAME PID...: one window of $secs seconds after $warm seconds.
rows=()
measure() {
  local name=$1
  shift
  sleep "$warm"
  local c0 s0 r0 t0 c1 s1 r1 t1 n0 n1
  [ -z "${THREADS:-}" ] || per_thread "$@" >"$work/threads0"
  t0=$(date +%s.%N); c0=$(cpu_ticks "$@"); n0=$(run_ns "$@"); s0=$(ctx_switches "$@"); r0=$(rss_kb "$@")
  sleep "$secs"
  t1=$(date +%s.%N); c1=$(cpu_ticks "$@"); n1=$(run_ns "$@"); s1=$(ctx_switches "$@"); r1=$(rss_kb "$@")
  if [ -n "${THREADS:-}" ]; then
    per_thread "$@" >"$work/threads1"
    awk -v el="$(echo "$t1 - $t0" | bc -l)" -v name="$name" 'NR==FNR{a[$1]=$3; next}
      {printf "  %s thread %s %s: %.1f/s\n", name, $1, $2, ($3-a[$1])/el}' \
      "$work/threads0" "$work/threads1" >&2
  fi
  local el cpu_min run_min csw
  el=$(echo "$t1 - $t0" | bc -l)
  cpu_min=$(echo "($c1 - $c0) / $hz * 60 / $el" | bc -l)
  run_min=$(echo "($n1 - $n0) / 1000000000 * 60 / $el" | bc -l)
  csw=$(echo "($s1 - $s0) / $el" | bc -l)
  rows+=("$(printf '%-10s %12.3f %12.3f %12.1f %12d %12d' "$name" "$cpu_min" "$run_min" "$csw" "$r0" "$r1")")
  eval "cpu_$name=$cpu_min run_$name=$run_min"
}

run_for=$((warm + secs + 3))

# parec at the capture's own client formats: float32 at the source's rate.
parec --device=fakemic --latency-msec=20 --format=float32le --rate=48000 --channels=1 \
  "$work/parec-mic.raw" & a=$!
parec --device=@DEFAULT_MONITOR@ --latency-msec=20 --format=float32le --rate=48000 --channels=2 \
  "$work/parec-system.raw" & b=$!
pids+=($a $b)
measure parec $a $b
kill $a $b; wait $a $b 2>/dev/null || true
rm -f "$work"/parec-*.raw

"$build/bin/quendra-capture-probe" mic --uid fakemic --rate 16000 --seconds "$run_for" \
  >"$work/probe-mic.out" 2>/dev/null & a=$!
"$build/bin/quendra-capture-probe" system --rate 16000 --seconds "$run_for" \
  >"$work/probe-system.out" 2>/dev/null & b=$!
pids+=($a $b)
measure probe $a $b
wait $a $b || { echo "the probe failed" >&2; exit 1; }

"$build/bin/quendra-backend-sim" >"$work/sim.out" 2>/dev/null & pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/sim.out" && break; sleep 0.1; done
rt=$(head -1 "$work/sim.out" | sed 's/.*"realtime_url":"\([^"]*\)".*/\1/')
ing=$(head -1 "$work/sim.out" | sed 's/.*"ingest_url":"\([^"]*\)".*/\1/')
printf '{"session":{"mic_device":"fakemic","system_audio_enabled":true,"sample_rate":16000},'\
'"ingest":{"websocket_url":"%s","realtime_websocket_url":"%s"}}' "$ing" "$rt" >"$work/config.json"
mkdir -p "$work/tmp"
env -u DISPLAY -u WAYLAND_DISPLAY -u QUENDRA_AUDIO_BACKEND QUENDRA_CONFIG="$work/config.json" \
  TMPDIR="$work/tmp" "$build/bin/quendra" 2>"$work/prog.err" >/dev/null & prog=$!
pids+=($prog)
for _ in $(seq 200); do grep -q "Starting server on" "$work/prog.err" && break; sleep 0.1; done
port=$(grep -o "Starting server on http://localhost:[0-9]*" "$work/prog.err" | grep -o "[0-9]*$")
code=$(curl -s -o "$work/start.out" -w '%{http_code}' -X POST -H "Origin: http://localhost:$port" \
  -d "system_audio=true&call_nature=bench" "http://localhost:$port/api/copilot/start")
if [ "$code" != 200 ]; then
  echo "copilot start answered $code: $(cat "$work/start.out")" >&2
  exit 1
fi
grep -q "Both mic and system active" "$work/prog.err" ||
  { echo "the session did not open both sources:" >&2; grep startCapture "$work/prog.err" >&2; exit 1; }
measure session $prog
curl -s -o /dev/null -X POST -H "Origin: http://localhost:$port" "http://localhost:$port/api/copilot/stop"

echo "window ${secs}s each, after ${warm}s; load average: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc) CPUs"
printf '%-10s %12s %12s %12s %12s %12s\n' "" "cpu s/min" "sched s/min" "ctxsw/s" "rss0 kB" "rss1 kB"
printf '%s\n' "${rows[@]}"
printf 'probe/parec cpu %.2fx (sched %.2fx), session/parec cpu %.2fx (sched %.2fx)\n' \
  "$(echo "$cpu_probe / $cpu_parec" | bc -l)" "$(echo "$run_probe / $run_parec" | bc -l)" \
  "$(echo "$cpu_session / $cpu_parec" | bc -l)" "$(echo "$run_session / $run_parec" | bc -l)"
