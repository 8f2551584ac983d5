#!/bin/sh
# Resident memory of the program before, during and after a burst of large
# uploads: <clients> connections at once, each posting an 8 MiB body
# (refused by the router after the server has read it all). Once the burst
# is over, idle workers end and freed memory goes back to the system, so the
# figure after the pause should be close to the idle one.
# Usage: bench/server/burst_memory.sh <build dir> [clients] [rounds]
set -eu
build=$1
clients=${2:-64}
rounds=${3:-3}
work=$(mktemp -d)
trap 'kill $prog 2>/dev/null || true; rm -rf "$work"' EXIT
printf '{}' > "$work/config.json"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" QUENDRA_CONFIG="$work/config.json" \
  QUENDRA_AUDIO_BACKEND=virtual "$build/bin/quendra" > "$work/prog.out" 2> "$work/prog.err" &
prog=$!
while ! grep -q "Starting server on" "$work/prog.err"; do sleep 0.1; done
port=$(grep -o "Starting server on http://localhost:[0-9]*" "$work/prog.err" | grep -o "[0-9]*$")
rss() { awk '/VmRSS/{print $2}' /proc/$prog/status; }
threads() { awk '/Threads/{print $2}' /proc/$prog/status; }
peak() { awk '/VmHWM/{print $2}' /proc/$prog/status; }
sleep 1
echo "idle: rss_kb $(rss) threads $(threads)"
r=1
while [ $r -le "$rounds" ]; do
  python3 - "$port" "$clients" <<'PY'
import socket, sys, threading
port, clients = int(sys.argv[1]), int(sys.argv[2])
body = b"x" * (8 * 1024 * 1024)
head = ("POST /bench/upload HTTP/1.1\r\nHost: localhost:%d\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: %d\r\nConnection: close\r\n\r\n" % (port, len(body))).encode()
start = threading.Barrier(clients)
def one():
    s = socket.create_connection(("127.0.0.1", port))
    start.wait()
    s.sendall(head + body)
    while s.recv(65536):
        pass
    s.close()
ts = [threading.Thread(target=one) for _ in range(clients)]
for t in ts: t.start()
for t in ts: t.join()
PY
  echo "round $r, right after: rss_kb $(rss) threads $(threads) peak_rss_kb $(peak)"
  r=$((r+1))
done
sleep 15
echo "15 s later: rss_kb $(rss) threads $(threads)"
