#!/bin/sh
# CPU time and resident memory of the program over a two-source copilot
# session streaming to the backend simulator (virtual audio, paced).
# Usage: bench/session/measure_session.sh <build dir> [seconds]
set -eu
build=$1
secs=${2:-60}
work=$(mktemp -d)
trap 'kill $prog $sim 2>/dev/null || true; rm -rf "$work"' EXIT
"$build/bin/quendra-backend-sim" > "$work/sim.out" 2>/dev/null &
sim=$!
while ! head -1 "$work/sim.out" | grep -q listening; do sleep 0.1; done
rt=$(head -1 "$work/sim.out" | sed 's/.*"realtime_url":"\([^"]*\)".*/\1/')
ing=$(head -1 "$work/sim.out" | sed 's/.*"ingest_url":"\([^"]*\)".*/\1/')
printf '{"ingest":{"websocket_url":"%s","realtime_websocket_url":"%s"}}' "$ing" "$rt" > "$work/config.json"
audio='{"devices":[{"id":5,"uid":"mic-1","name":"Mic","input":[1],"rate":48000,"signal":{"kind":"sine","frequency":440,"amplitude":0.3}}],"system":{"rate":48000,"channels":2,"bits":32,"float":true,"interleaved":true,"signal":{"kind":"sine","frequency":220,"amplitude":0.2}},"paced":true,"block_ms":10}'
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" QUENDRA_CONFIG="$work/config.json" \
  QUENDRA_AUDIO_BACKEND=virtual QUENDRA_VIRTUAL_AUDIO="$audio" "$build/bin/quendra" 2> "$work/prog.err" &
prog=$!
while ! grep -q "Starting server on" "$work/prog.err"; do sleep 0.1; done
port=$(grep -o "Starting server on http://localhost:[0-9]*" "$work/prog.err" | grep -o "[0-9]*$")
sleep 0.3
curl -s -X POST -d "system_audio=true&call_nature=bench" "http://localhost:$port/api/copilot/start"; echo
tick() { awk '{print $14+$15}' /proc/$prog/stat; }
rss() { awk '/VmRSS/{print $2}' /proc/$prog/status; }
hz=$(getconf CLK_TCK)
t0=$(tick); echo "rss_kb start $(rss)"
i=0
while [ $i -lt "$secs" ]; do sleep 10; i=$((i+10)); echo "rss_kb at ${i}s $(rss)"; done
t1=$(tick)
echo "cpu_seconds $(echo "($t1-$t0)/$hz" | bc -l) over ${secs}s: $(echo "100*($t1-$t0)/$hz/$secs" | bc -l)% of one core"
curl -s -X POST "http://localhost:$port/api/copilot/stop"; echo
