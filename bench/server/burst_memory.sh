#!/bin/sh
# Resident memory, threads and open descriptors of the program before, at the
# peak of and after a burst of hostile or heavy clients, <clients> at once:
#   upload    each posts an 8 MiB body (refused by the router after the
#             server has read it all);
#   cutoff    each posts an 8 MiB body cut off one byte short and hangs up;
#   ws-large  each opens the copilot socket and sends a 15 MiB message
#             (refused from its frame head);
#   ws-idle   each opens the copilot socket and leaves it idle, while pages,
#             the sign-in status and the event stream are asked for;
#   static-slow  each asks for a 31 MiB static file and reads it slowly
#             (64 KiB every 50 ms, 10 s long), as a client on a slow link.
# Once the burst is over, idle workers end and freed memory goes back to the
# system, so the figure after the pause should be close to the idle one.
# Usage: bench/server/burst_memory.sh <build dir> [upload|cutoff|ws-large|ws-idle|static-slow]
#        [clients] [rounds]
set -eu
build=$1
kind=${2:-upload}
clients=${3:-64}
rounds=${4:-3}
case $kind in upload|cutoff|ws-large|ws-idle|static-slow) ;; *) echo "unknown kind $kind" >&2; exit 2 ;; esac
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
work=$(mktemp -d)
trap 'kill $prog 2>/dev/null || true; rm -rf "$work"' EXIT
printf '{}' > "$work/config.json"
# The program serves ./static of the folder it starts in: the large file
# for static-slow, nothing otherwise (it then serves its own).
if [ "$kind" = static-slow ]; then
  mkdir "$work/static"
  head -c $((31 * 1024 * 1024)) /dev/urandom > "$work/static/large.bin"
fi
cd "$work"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work" QUENDRA_CONFIG="$work/config.json" \
  QUENDRA_AUDIO_BACKEND=virtual "$build/bin/quendra" > "$work/prog.out" 2> "$work/prog.err" &
prog=$!
while ! grep -qs "Starting server on" "$work/prog.err"; do sleep 0.1; done
port=$(grep -o "Starting server on http://localhost:[0-9]*" "$work/prog.err" | grep -o "[0-9]*$")
sleep 1
python3 - "$port" "$prog" "$kind" "$clients" "$rounds" <<'PY'
import base64, os, socket, sys, threading, time
port, pid, kind, clients, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])

def status():
    f = {}
    for line in open("/proc/%s/status" % pid):
        k, _, v = line.partition(":")
        f[k] = v.split()[0] if v.split() else ""
    fds = len(os.listdir("/proc/%s/fd" % pid))
    return "rss_kb %s peak_rss_kb %s threads %s fds %d" % (f["VmRSS"], f["VmHWM"], f["Threads"], fds)

def connect():
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(60)
    return s

def head(s):
    data = b""
    while b"\r\n\r\n" not in data:
        d = s.recv(4096)
        if not d:
            break
        data += d
    return data

def drain(s):
    try:
        while s.recv(65536):
            pass
    except OSError:
        pass

def upgrade(s):
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /api/copilot/ws HTTP/1.1\r\nHost: localhost:%d\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
               "Origin: http://localhost:%d\r\n\r\n" % (port, key, port)).encode())
    h = head(s)
    return h[9:12].decode() if h else "none", h[h.find(b"\r\n\r\n") + 4:]

body = b"x" * (8 * 1024 * 1024)
def post_head(length):
    return ("POST /bench/upload HTTP/1.1\r\nHost: localhost:%d\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: %d\r\nConnection: close\r\n\r\n" % (port, length)).encode()

results = {}
lock = threading.Lock()
peak = [""]
def slow_peak(line):
    with lock:
        if not peak[0]:
            peak[0] = line
def note(what):
    with lock:
        results[what] = results.get(what, 0) + 1

def one(start):
    s = connect()
    start.wait()
    try:
        if kind == "upload":
            s.sendall(post_head(len(body)) + body)
            drain(s)
        elif kind == "cutoff":
            s.sendall(post_head(len(body)) + body[:-1])
            s.shutdown(socket.SHUT_WR)
            drain(s)
        elif kind == "static-slow":
            s.sendall(("GET /static/large.bin HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % port).encode())
            h = head(s)
            note("answer " + (h[9:12].decode() if h else "none"))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            got = len(h) - h.find(b"\r\n\r\n") - 4
            until = time.monotonic() + 10
            while time.monotonic() < until:
                d = s.recv(65536)
                if not d:
                    break
                got += len(d)
                time.sleep(0.05)
            slow_peak(status())
        elif kind == "ws-large":
            code, rest = upgrade(s)
            note("upgrade " + code)
            size = 15 * 1024 * 1024
            # binary, final; masked with a zero key, so the payload goes as is
            frame = bytes([0x82, 0x80 | 127]) + size.to_bytes(8, "big") + b"\0\0\0\0"
            try:
                s.sendall(frame)
                s.sendall(b"\0" * size)
            except OSError as e:
                note("send ended: " + type(e).__name__)
            data = rest
            try:
                while len(data) < 4:
                    d = s.recv(4096)
                    if not d:
                        break
                    data += d
            except OSError as e:
                note("read ended: " + type(e).__name__)
            if len(data) >= 4 and data[0] == 0x88:
                note("close code %d" % int.from_bytes(data[2:4], "big"))
            drain(s)
    finally:
        s.close()

def get(path):
    try:
        c = connect()
        c.settimeout(5)
        c.sendall(("GET %s HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % (path, port)).encode())
        line = head(c).split(b"\r\n")[0].decode()
        c.close()
        return line
    except OSError as e:
        return repr(e)

print("idle: " + status(), flush=True)
for r in range(1, rounds + 1):
    if kind == "ws-idle":
        held = []
        for i in range(clients):
            s = connect()
            code, _ = upgrade(s)
            note("upgrade " + code)
            held.append(s)
        print("round %d, %d sockets open: %s" % (r, clients, status()), flush=True)
        for path in ("/login", "/auth/status", "/api/telemetry/stream"):
            print("  %s -> %s" % (path, get(path)), flush=True)
        for s in held:
            s.close()
        time.sleep(1)
    else:
        start = threading.Barrier(clients)
        ts = [threading.Thread(target=one, args=(start,)) for _ in range(clients)]
        for t in ts: t.start()
        for t in ts: t.join()
        if peak[0]:
            print("round %d, while read: %s" % (r, peak[0]), flush=True)
            peak[0] = ""
    print("round %d, right after: %s" % (r, status()), flush=True)
if results:
    print("clients saw: " + ", ".join("%s x%d" % kv for kv in sorted(results.items())), flush=True)
time.sleep(15)
print("15 s later: " + status(), flush=True)
PY
