#!/bin/bash
# Whole-program cost of audio capture, against peers, on the same private
# PulseAudio daemon and the same sources, while two players with default
# buffers play into the microphone's sink and the default sink. The groups:
#
#   parec>null  two parec processes recording the microphone and the default
#               sink's monitor at the capture's fragment (--latency-msec=20)
#               and at the very formats the capture opens, as the sound
#               server reports them for the probe's streams (float32; the
#               microphone at its own rate and channels, the system audio at
#               48 kHz stereo), so that the sound server converts alike for
#               all; raw into /dev/null: the floor of any PulseAudio recorder
#               that keeps nothing on disk, as the probe keeps its samples in
#               memory
#   parec>file  the same two parec processes writing into files: what a
#               recorder that stores the audio pays
#   parec+sox   the same two parec processes, each piped into sox resampling
#               to 16 kHz mono 16-bit (libsoxr, high quality) into /dev/null:
#               the work the capture does, done by ordinary tools
#               (4 processes)
#   probe       the capture probe recording the two sources at 16 kHz (it
#               keeps the samples in memory and writes no audio)
#   session     a two-source copilot session of the program streaming to the
#               backend simulator (started through POST /api/copilot/start):
#               the program alone, without the page a user has open, whose
#               renderer is not counted here
#
# Two parts:
#  1. Every group records during one and the same window (or several), so
#     whatever else the machine does weighs on all of them alike.
#  2. The sound server's own CPU, the largest part of what recording costs a
#     user: it serves every recorder at once, so what one group costs it is
#     only seen one group at a time. An idle window (the players alone),
#     then each group alone for a window of its own, started afresh and
#     stopped afterwards; each prints the group's CPU and the sound
#     server's, in total and above idle.
#
# For each: CPU seconds per minute (utime+stime of /proc/<pid>/stat, summed
# over the group), the same from the scheduler's own clock (the run time of
# every thread in /proc/<pid>/task/*/schedstat: exact, where utime+stime is
# sampled at the clock tick and can alias with threads that wake on a 20 ms
# period), context switches per second (voluntary + nonvoluntary of every
# thread), resident memory at the start and the end of the window. The
# ratios compare the probe and the session with every peer. The recorders
# that write to /dev/null are checked afterwards by the bytes they wrote
# (wchar of /proc/<pid>/io), the others by their files' sizes, the probe by
# the samples it reports.
#
# Usage: bench/whole/measure.sh [build dir] [seconds] [windows]
#        (defaults: build-release, 60, 1; phase 1 takes `windows` windows of
#        `seconds` one after the other, phase 2 one window of `seconds` per
#        group and one idle)
# Env: WARMUP=seconds before each part's first window and each group's own
# (default 3); THREADS=1 also prints each thread's context switches per
# second in phase 1 (to see which hand-off costs).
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
for t in parec pactl paplay sox curl bc; do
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
sound_server=("$(tr -dc 0-9 <"$work/pa/pulse/pid")")

groups=(parec_null parec_file parec_sox probe session)
# Tones long enough for both parts, played with paplay's default buffers
# (the sink then runs at the players' latency unless a recorder asks for a
# lower one).
run_for=$((warm + secs * windows + 5))
play_secs=$((warm + 5 + run_for + (${#groups[@]} + 1) * (warm + secs + 10) + 60))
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
# mawk's printf "%d" stops at 2^31 - 1 (2.1 s of run time); "%.0f" keeps
# the whole count.
run_ns() {
  local p
  for p in "$@"; do cat /proc/"$p"/task/*/schedstat 2>/dev/null; done | awk '{s+=$1} END{printf "%.0f\n", s}'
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
written() { awk '/^wchar:/{print $2}' "/proc/$1/io"; }

# The program against the simulator, started first so that its start-up is
# over before any window opens; its session is started and stopped through
# its own routes.
"$build/bin/quendra-backend-sim" >"$work/sim.out" 2>/dev/null & pids+=($!)
for _ in $(seq 100); do grep -q listening "$work/sim.out" && break; sleep 0.1; done
rt=$(head -1 "$work/sim.out" | sed 's/.*"realtime_url":"\([^"]*\)".*/\1/')
ing=$(head -1 "$work/sim.out" | sed 's/.*"ingest_url":"\([^"]*\)".*/\1/')
printf '{"session":{"mic_device":"fakemic","system_audio_enabled":true,"sample_rate":16000},'\
'"ingest":{"websocket_url":"%s","realtime_websocket_url":"%s"}}' "$ing" "$rt" >"$work/config.json"
mkdir -p "$work/tmp"
env -u DISPLAY -u WAYLAND_DISPLAY -u QUENDRA_AUDIO_BACKEND QUENDRA_CONFIG="$work/config.json" \
  TMPDIR="$work/tmp" "$build/bin/quendra" 2>>"$work/prog.err" >/dev/null & prog=$!
pids+=($prog)
for _ in $(seq 200); do grep -q "Starting server on" "$work/prog.err" && break; sleep 0.1; done
port=$(grep -o "Starting server on http://localhost:[0-9]*" "$work/prog.err" | grep -o "[0-9]*$")

label() {
  case $1 in
    parec_null) echo "parec>null" ;; parec_file) echo "parec>file" ;; parec_sox) echo "parec+sox" ;;
    sound_server) echo "sound server" ;; *) echo "$1" ;;
  esac
}

# "pid format" of every stream recording from the sound server now, the format
# as "float32le 2ch 44100Hz".
stream_formats() {
  pactl list source-outputs | awk '/^Source Output/{fmt=""} /Sample Specification:/{fmt=$3" "$4" "$5}
    /application.process.id/{gsub(/"/, "", $3); print $3, fmt}'
}
# "rate channels" at which the capture records source $1 (mic|system), as
# the sound server reported the probe's streams.
format_of() {
  local fmt
  if [ "$1" = mic ]; then fmt=$mic_format; else fmt=$system_format; fi
  set -- $fmt
  echo "${3%Hz} ${2%ch}"
}
parec_args() {  # $1 mic|system
  local rate ch
  read -r rate ch < <(format_of "$1")
  if [ "$1" = mic ]; then
    echo "--device=fakemic --latency-msec=20 --raw --format=float32le --rate=$rate --channels=$ch"
  else
    echo "--device=@DEFAULT_MONITOR@ --latency-msec=20 --raw --format=float32le --rate=$rate --channels=$ch"
  fi
}

# Each group is started afresh, its pids in the array named after it.
# $2: how long the probe records.
start_group() {
  local src rate ch args code
  case $1 in
    parec_null)
      parec_null=()
      for src in mic system; do
        # shellcheck disable=SC2046
        parec $(parec_args $src) >/dev/null & parec_null+=($!)
      done ;;
    parec_file)
      parec_file=()
      for src in mic system; do
        # shellcheck disable=SC2046
        parec $(parec_args $src) "$work/parec-$src.raw" & parec_file+=($!)
      done ;;
    parec_sox)
      # parec into sox through a named pipe, so that both pids are known.
      parec_sox=()
      for src in mic system; do
        read -r rate ch < <(format_of $src)
        rm -f "$work/fifo-$src"
        mkfifo "$work/fifo-$src"
        sox -q -t raw -e floating-point -b 32 -r "$rate" -c "$ch" "$work/fifo-$src" \
          -t raw -e signed-integer -b 16 -r 16000 -c 1 - rate -h >/dev/null & parec_sox+=($!)
        # shellcheck disable=SC2046
        parec $(parec_args $src) >"$work/fifo-$src" & parec_sox+=($!)
      done ;;
    probe)
      probe=()
      for src in mic system; do
        if [ $src = mic ]; then args=(mic --uid fakemic); else args=(system); fi
        "$build/bin/quendra-capture-probe" "${args[@]}" --rate 16000 --seconds "$2" \
          >"$work/probe-$src.out" 2>/dev/null & probe+=($!)
      done ;;
    session)
      : >"$work/prog.err"
      code=$(curl -s -o "$work/start.out" -w '%{http_code}' -X POST -H "Origin: http://localhost:$port" \
        -d "system_audio=true&call_nature=bench" "http://localhost:$port/api/copilot/start")
      if [ "$code" != 200 ]; then
        echo "copilot start answered $code: $(cat "$work/start.out")" >&2
        exit 1
      fi
      grep -q "Both mic and system active" "$work/prog.err" ||
        { echo "the session did not open both sources:" >&2; grep startCapture "$work/prog.err" >&2; exit 1; }
      session=($prog) ;;
  esac
  if [ "$1" != session ]; then
    local -n started=$1
    pids+=("${started[@]}")
  fi
}

# Every recorder must have recorded all along: a peer that captured nothing
# would look cheap. $2: the seconds it recorded at least.
check_group() {
  local i=0 src rate ch want got samples
  case $1 in
    probe)
      for i in 0 1; do wait "${probe[$i]}" || { echo "the probe failed" >&2; exit 1; }; done
      for src in mic system; do
        samples=$(grep -o 'samples=[0-9]*' "$work/probe-$src.out" | cut -d= -f2)
        [ "${samples:-0}" -ge $((16000 * $2)) ] ||
          { echo "the $src probe recorded ${samples:-no} samples: $(cat "$work/probe-$src.out")" >&2; exit 1; }
      done ;;
    session) ;;
    *)
      for src in mic system; do
        read -r rate ch < <(format_of $src)
        want=$((rate * 4 * ch * $2))
        case $1 in
          parec_null) got=$(written "${parec_null[$i]}") ;;
          parec_file) got=$(stat -c %s "$work/parec-$src.raw") ;;
          parec_sox) got=$(written "${parec_sox[$((2 * i))]}"); want=$((16000 * 2 * $2)) ;;
        esac
        i=$((i + 1))
        [ "$got" -ge "$want" ] || { echo "$(label "$1") $src wrote $got bytes, want $want" >&2; exit 1; }
      done ;;
  esac
}

stop_group() {
  local p
  case $1 in
    session)
      curl -s -o /dev/null -X POST -H "Origin: http://localhost:$port" "http://localhost:$port/api/copilot/stop" ;;
    probe) ;;  # it ends by itself (check_group waits for it)
    *)
      local -n running=$1
      for p in "${running[@]}"; do kill "$p" 2>/dev/null || true; done
      for p in "${running[@]}"; do wait "$p" 2>/dev/null || true; done ;;
  esac
}

# The formats the capture opens, as the sound server reports the probe's
# streams; every peer then records at the same ones.
start_group probe $((warm + 5))
formats=""
for _ in $(seq 100); do
  formats=$(stream_formats)
  [ "$(echo "$formats" | grep -c -E "^(${probe[0]}|${probe[1]}) ")" -lt 2 ] || break
  sleep 0.1
done
mic_format=$(echo "$formats" | awk -v p="${probe[0]}" '$1 == p {print $2, $3, $4}')
system_format=$(echo "$formats" | awk -v p="${probe[1]}" '$1 == p {print $2, $3, $4}')
[ -n "$mic_format" ] && [ -n "$system_format" ] ||
  { echo "the probe's streams were not seen: $formats" >&2; exit 1; }
check_group probe 0
echo "the capture records the microphone as $mic_format and the system audio as $system_format;"
echo "every parec records the same"

declare -A t0 c0 n0 s0 r0 t1 c1 n1 s1 r1 cpu run
# snapshot 0|1 GROUP...: the groups' counters, one group right after the other.
snapshot() {
  local -n T=t$1 C=c$1 N=n$1 S=s$1 R=r$1
  local which=$1 g
  shift
  for g in "$@"; do
    local -n ps=$g
    T[$g]=$(date +%s.%N); C[$g]=$(cpu_ticks "${ps[@]}"); N[$g]=$(run_ns "${ps[@]}")
    S[$g]=$(ctx_switches "${ps[@]}"); R[$g]=$(rss_kb "${ps[@]}")
    [ -z "${THREADS:-}" ] || per_thread "${ps[@]}" >"$work/threads-$which-$g"
  done
}
# "cpu sched ctxsw elapsed" of group $1 between the two snapshots.
figures() {
  awk -v t0="${t0[$1]}" -v t1="${t1[$1]}" -v c="$((c1[$1] - c0[$1]))" \
    -v n="$((n1[$1] - n0[$1]))" -v s="$((s1[$1] - s0[$1]))" -v hz="$hz" \
    'BEGIN { el = t1 - t0; printf "%.6f %.6f %.3f %.6f\n", c / hz * 60 / el, n / 1e9 * 60 / el, s / el, el }'
}
alive() {
  local -n ps=$1
  local p
  for p in "${ps[@]}"; do
    [ -d /proc/"$p" ] || { echo "$(label "$1") process $p ended during the window" >&2; exit 1; }
  done
}
ratios() {  # $1 $2: the two groups
  awk -v a="${cpu[$1]}" -v b="${cpu[$2]}" -v ra="${run[$1]}" -v rb="${run[$2]}" -v n="$(label "$1")/$(label "$2")" \
    'function r(x, y) { return y > 0 ? sprintf("%.2fx", x / y) : "-" }
     BEGIN { printf "%-21s cpu %s (sched %s)\n", n, r(a, b), r(ra, rb) }'
}

# Phase 1: every group at once.
for g in "${groups[@]}"; do start_group "$g" "$run_for"; done
echo
echo "phase 1: window ${secs}s x ${windows}, after ${warm}s; $(nproc) CPUs; all groups record at the same time"
echo "(session: the program alone; the renderer of the page a user has open is not counted)"
sleep "$warm"
snapshot 0 "${groups[@]}" sound_server
for w in $(seq "$windows"); do
  load0=$(cut -d' ' -f1-3 /proc/loadavg)
  sleep "$secs"
  snapshot 1 "${groups[@]}" sound_server
  for g in "${groups[@]}"; do alive "$g"; done
  echo
  echo "window $w: load average at start: $load0, at end: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-12s %10s %12s %12s %10s %10s %10s\n' "" processes "cpu s/min" "sched s/min" "ctxsw/s" \
    "rss0 kB" "rss1 kB"
  for g in "${groups[@]}" sound_server; do
    local_pids="${g}[@]"
    read -r cpu[$g] run[$g] csw el < <(figures "$g")
    set -- ${!local_pids}
    printf '%-12s %10d %12.3f %12.3f %10.1f %10d %10d\n' "$(label "$g")" $# "${cpu[$g]}" "${run[$g]}" \
      "$csw" "${r0[$g]}" "${r1[$g]}"
    if [ -n "${THREADS:-}" ]; then
      awk -v el="$el" -v name="$(label "$g")" 'NR==FNR{a[$1]=$3; next}
        {printf "  %s thread %s %s: %.1f/s\n", name, $1, $2, ($3-a[$1])/el}' \
        "$work/threads-0-$g" "$work/threads-1-$g"
      mv "$work/threads-1-$g" "$work/threads-0-$g"
    fi
  done
  echo "(the sound server serves all five groups here; phase 2 tells them apart)"
  for g in probe session; do
    for peer in parec_null parec_file parec_sox; do ratios $g $peer; done
  done
  # The next window starts where this one ended.
  for g in "${groups[@]}" sound_server; do
    t0[$g]=${t1[$g]} c0[$g]=${c1[$g]} n0[$g]=${n1[$g]} s0[$g]=${s1[$g]} r0[$g]=${r1[$g]}
  done
done
for g in "${groups[@]}"; do check_group "$g" $((secs * windows)); done
for g in "${groups[@]}"; do stop_group "$g"; done

# Phase 2: the sound server's CPU with one group at a time.
echo
echo "phase 2: the sound server's own CPU with one group recording at a time, ${secs}s each after ${warm}s"
echo "(the players play all along; idle: the players alone; session: the program alone, without the"
echo " page's renderer)"
printf '%-12s %10s %12s %12s %13s %13s %13s  %s\n' "" processes "cpu s/min" "sched s/min" "server cpu" \
  "server sched" "server +idle" "load average"
idle=()
idle_run=0
for g in idle "${groups[@]}"; do
  [ "$g" = idle ] || start_group "$g" $((warm + secs + 2))
  sleep "$warm"
  load0=$(cut -d' ' -f1 /proc/loadavg)
  snapshot 0 "$g" sound_server
  sleep "$secs"
  snapshot 1 "$g" sound_server
  [ "$g" = idle ] || alive "$g"
  read -r gcpu grun _ _ < <(figures "$g")
  read -r scpu srun _ _ < <(figures sound_server)
  [ "$g" != idle ] || idle_run=$srun
  local_pids="${g}[@]"
  set -- ${!local_pids}
  awk -v n="$(label "$g")" -v k=$# -v c="$gcpu" -v r="$grun" -v sc="$scpu" -v sr="$srun" -v si="$idle_run" \
    -v l0="$load0" -v l1="$(cut -d' ' -f1 /proc/loadavg)" -v idle="$([ "$g" = idle ] && echo 1 || echo 0)" \
    'BEGIN { printf "%-12s %10d %12s %12s %13.3f %13.3f %13s  %s -> %s\n", n, k,
             idle ? "-" : sprintf("%.3f", c), idle ? "-" : sprintf("%.3f", r), sc, sr,
             idle ? "-" : sprintf("%+.3f", sr - si), l0, l1 }'
  if [ "$g" != idle ]; then
    check_group "$g" "$secs"
    stop_group "$g"
    sleep 1  # its streams are gone before the next group starts
  fi
done
echo "(CPU seconds per minute: cpu tick-sampled utime+stime, sched the scheduler's clock;"
echo " server +idle: the sound server's sched time above its idle window's)"
