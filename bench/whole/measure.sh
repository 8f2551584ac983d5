#!/bin/bash
# Whole-program cost of audio capture, against peers that run at the same
# time, on the same private PulseAudio daemon and the same sources, while two
# players with default buffers play into the microphone's sink and the
# default sink. Everything below records during one and the same window, so
# whatever else the machine does weighs on all of them alike:
#
#   parec>null  two parec processes recording the microphone and the default
#               sink's monitor at the capture's fragment (--latency-msec=20)
#               and client formats (float32 at 48 kHz, mono and stereo), raw
#               into /dev/null: the floor of any PulseAudio recorder that
#               keeps nothing on disk, as the probe keeps its samples in
#               memory
#   parec>file  the same two parec processes writing into files (576 KB/s
#               together): what a recorder that stores the audio pays
#   parec+sox   the same two parec processes, each piped into sox resampling
#               to 16 kHz mono 16-bit (libsoxr, high quality) into /dev/null:
#               the work the capture does, done by ordinary tools
#               (4 processes)
#   probe       the capture probe recording the two sources at 16 kHz (it
#               keeps the samples in memory and writes no audio)
#   session     a two-source copilot session of the program streaming to the
#               backend simulator (started through POST /api/copilot/start)
#
# For each: CPU seconds per minute (utime+stime of /proc/<pid>/stat, summed
# over the group), the same from the scheduler's own clock (the run time of
# every thread in /proc/<pid>/task/*/schedstat: exact, where utime+stime is
# sampled at the clock tick and can alias with threads that wake on a 20 ms
# period), context switches per second (voluntary + nonvoluntary of every
# thread), resident memory at the start and the end of the window. The
# ratios at the end compare the probe and the session with every peer. The
# sound server's own CPU is left out: it serves every group at once. The
# recorders that write to /dev/null are checked afterwards by the bytes they
# wrote (wchar of /proc/<pid>/io), the others by their files' sizes.
#
# Usage: bench/whole/measure.sh [build dir] [seconds] [windows]
#        (defaults: build-release, 60, 1; windows follow each other, every
#        one measures all groups at once)
# Env: WARMUP=seconds before the first window (default 3); THREADS=1 also
# prints each thread's context switches per second (to see which hand-off
# costs).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build-release}
secs=${2:-60}
windows=${3:-1}
warm=${WARMUP:-3}
case "$build" in /*) ;; *) build=$(pwd)/$build ;; esac
for b in quendra quendra-capture-probe quendra-backend-sim; do
  [ -x "$build/bin/$b" ] || { echo "missing $build/bin/$b (cmake --build --preset release)" >&2; exit 2; }
done
for t in parec paplay sox curl bc; do
  command -v "$t" >/dev/null || { echo "missing $t (scripts/setup.sh installs it)" >&2; exit 2; }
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

# Tones long enough for every window, played with paplay's default buffers
# (the sink then runs at the players' latency unless a recorder asks for a
# lower one).
run_for=$((warm + secs * windows + 5))
play_secs=$((run_for + 60))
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

# The session: the program against the simulator, started first so that its
# start-up is over before the window opens.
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
session=($prog)

# parec at the capture's own client formats: float32 at the source's rate.
parec_args() {  # $1 mic|system
  if [ "$1" = mic ]; then
    echo "--device=fakemic --latency-msec=20 --raw --format=float32le --rate=48000 --channels=1"
  else
    echo "--device=@DEFAULT_MONITOR@ --latency-msec=20 --raw --format=float32le --rate=48000 --channels=2"
  fi
}
parec_null=()
parec_file=()
for src in mic system; do
  # shellcheck disable=SC2046
  parec $(parec_args $src) >/dev/null & parec_null+=($!)
  # shellcheck disable=SC2046
  parec $(parec_args $src) "$work/parec-$src.raw" & parec_file+=($!)
done
# parec into sox through a named pipe, so that both pids are known.
parec_sox=()
for src in mic system; do
  ch=1
  [ $src = mic ] || ch=2
  mkfifo "$work/fifo-$src"
  sox -q -t raw -e floating-point -b 32 -r 48000 -c $ch "$work/fifo-$src" \
    -t raw -e signed-integer -b 16 -r 16000 -c 1 - rate -h >/dev/null & parec_sox+=($!)
  # shellcheck disable=SC2046
  parec $(parec_args $src) >"$work/fifo-$src" & parec_sox+=($!)
done
probe=()
for src in mic system; do
  if [ $src = mic ]; then args=(mic --uid fakemic); else args=(system); fi
  "$build/bin/quendra-capture-probe" "${args[@]}" --rate 16000 --seconds "$run_for" \
    >"$work/probe-$src.out" 2>/dev/null & probe+=($!)
done
pids+=("${parec_null[@]}" "${parec_file[@]}" "${parec_sox[@]}" "${probe[@]}")

groups=(parec_null parec_file parec_sox probe session)
declare -A t0 c0 n0 s0 r0 t1 c1 n1 s1 r1 cpu run
# snapshot 0|1: every group's counters, one group right after the other.
snapshot() {
  local -n T=t$1 C=c$1 N=n$1 S=s$1 R=r$1
  local g
  for g in "${groups[@]}"; do
    local -n ps=$g
    T[$g]=$(date +%s.%N); C[$g]=$(cpu_ticks "${ps[@]}"); N[$g]=$(run_ns "${ps[@]}")
    S[$g]=$(ctx_switches "${ps[@]}"); R[$g]=$(rss_kb "${ps[@]}")
    [ -z "${THREADS:-}" ] || per_thread "${ps[@]}" >"$work/threads-$1-$g"
  done
}
label() {
  case $1 in
    parec_null) echo "parec>null" ;; parec_file) echo "parec>file" ;; parec_sox) echo "parec+sox" ;;
    *) echo "$1" ;;
  esac
}
ratios() {  # $1 $2: the two groups
  awk -v a="${cpu[$1]}" -v b="${cpu[$2]}" -v ra="${run[$1]}" -v rb="${run[$2]}" -v n="$(label "$1")/$(label "$2")" \
    'function r(x, y) { return y > 0 ? sprintf("%.2fx", x / y) : "-" }
     BEGIN { printf "%-21s cpu %s (sched %s)\n", n, r(a, b), r(ra, rb) }'
}

echo "window ${secs}s x ${windows}, after ${warm}s; $(nproc) CPUs; all groups record at the same time"
sleep "$warm"
snapshot 0
for w in $(seq "$windows"); do
  load0=$(cut -d' ' -f1-3 /proc/loadavg)
  sleep "$secs"
  snapshot 1
  for g in "${groups[@]}"; do
    local_pids="${g}[@]"
    for p in ${!local_pids}; do
      [ -d /proc/"$p" ] || { echo "$(label "$g") process $p ended during the window" >&2; exit 1; }
    done
  done
  echo
  echo "window $w: load average at start: $load0, at end: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-11s %10s %12s %12s %10s %10s %10s\n' "" processes "cpu s/min" "sched s/min" "ctxsw/s" \
    "rss0 kB" "rss1 kB"
  for g in "${groups[@]}"; do
    local_pids="${g}[@]"
    read -r cpu[$g] run[$g] csw el < <(awk -v t0="${t0[$g]}" -v t1="${t1[$g]}" -v c="$((c1[$g] - c0[$g]))" \
      -v n="$((n1[$g] - n0[$g]))" -v s="$((s1[$g] - s0[$g]))" -v hz="$hz" \
      'BEGIN { el = t1 - t0; printf "%.6f %.6f %.3f %.6f\n", c / hz * 60 / el, n / 1e9 * 60 / el, s / el, el }')
    set -- ${!local_pids}
    printf '%-11s %10d %12.3f %12.3f %10.1f %10d %10d\n' "$(label "$g")" $# "${cpu[$g]}" "${run[$g]}" \
      "$csw" "${r0[$g]}" "${r1[$g]}"
    if [ -n "${THREADS:-}" ]; then
      awk -v el="$el" -v name="$(label "$g")" 'NR==FNR{a[$1]=$3; next}
        {printf "  %s thread %s %s: %.1f/s\n", name, $1, $2, ($3-a[$1])/el}' \
        "$work/threads-0-$g" "$work/threads-1-$g"
      mv "$work/threads-1-$g" "$work/threads-0-$g"
    fi
  done
  for g in probe session; do
    for peer in parec_null parec_file parec_sox; do ratios $g $peer; done
  done
  # The next window starts where this one ended.
  for g in "${groups[@]}"; do
    t0[$g]=${t1[$g]} c0[$g]=${c1[$g]} n0[$g]=${n1[$g]} s0[$g]=${s1[$g]} r0[$g]=${r1[$g]}
  done
done

# Every recorder must have recorded all along: a peer that captured nothing
# would look cheap.
written() { awk '/^wchar:/{print $2}' "/proc/$1/io"; }
i=0
for src in mic system; do
  ch=1
  [ $src = mic ] || ch=2
  want_parec=$((48000 * 4 * ch * secs * windows))
  want_sox=$((16000 * 2 * secs * windows))
  bytes_null=$(written "${parec_null[$i]}")
  bytes_file=$(stat -c %s "$work/parec-$src.raw")
  bytes_sox=$(written "${parec_sox[$((2 * i))]}")
  i=$((i + 1))
  [ "$bytes_null" -ge "$want_parec" ] || { echo "parec>null $src wrote $bytes_null bytes, want $want_parec" >&2; exit 1; }
  [ "$bytes_file" -ge "$want_parec" ] || { echo "parec>file $src recorded $bytes_file bytes, want $want_parec" >&2; exit 1; }
  [ "$bytes_sox" -ge "$want_sox" ] || { echo "parec+sox $src wrote $bytes_sox bytes, want $want_sox" >&2; exit 1; }
done
curl -s -o /dev/null -X POST -H "Origin: http://localhost:$port" "http://localhost:$port/api/copilot/stop"
for i in 0 1; do wait "${probe[$i]}" || { echo "the probe failed" >&2; exit 1; }; done
for src in mic system; do
  samples=$(grep -o 'samples=[0-9]*' "$work/probe-$src.out" | cut -d= -f2)
  [ "${samples:-0}" -ge $((16000 * secs * windows)) ] ||
    { echo "the $src probe recorded ${samples:-no} samples: $(cat "$work/probe-$src.out")" >&2; exit 1; }
done
