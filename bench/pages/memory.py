#!/usr/bin/env python3
"""Resident memory of the program while it renders pages from very large
backend answers, and after: the backend simulator serves 500,000 minimal
calls (the dashboard, requested by four clients at once, as its polling
does from several windows), 300,000 playbooks (the copilot page) and one
call of 400,000 transcript segments (its detail page), each answer under
the REST client's 32 MiB limit.

For each case: the program's peak resident memory during the renders (the
kernel's high-water mark, reset before the case), its resident memory right
after the last page has arrived and a few seconds later, the size of each
page and how long the case took.

Usage: python3 bench/pages/memory.py <build dir> [settle seconds]
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

CALLS = 500_000
PLAYBOOKS = 300_000
SEGMENTS = 400_000
API_KEY = "bench-key"
LONG_CALL = "long-call"


def write_fixtures(folder, repo):
    with open(os.path.join(folder, "calls.json"), "w") as f:
        f.write('{"calls":[')
        # The long call first: the simulator finds a call by walking the list.
        segs = ",".join(
            '{"speakerLabel":"%s","textRaw":"Okay.","startMs":%d,"endMs":%d}'
            % ("you" if i % 2 else "spk_1", i * 100, i * 100 + 90)
            for i in range(SEGMENTS))
        f.write('{"id":"%s","title":"Long call","startedAt":"2025-03-01T10:00:00Z",'
                '"endedAt":"2025-03-01T21:00:00Z","processingStatus":"completed",'
                '"segments":[%s]}' % (LONG_CALL, segs))
        for i in range(CALLS - 1):
            # processingStatus given: the simulator adds it (as null) otherwise.
            f.write(',{"id":"c%06d","title":"Demo","processingStatus":"completed"}' % i)
        f.write("]}")
    with open(os.path.join(folder, "playbooks.json"), "w") as f:
        f.write('{"templates":[],"playbooks":[')
        f.write(",".join('{"id":"p%06d","name":"Playbook %d","callType":"demo"}' % (i, i)
                         for i in range(PLAYBOOKS)))
        f.write("]}")
    shutil.copy(os.path.join(repo, "tools/backend-sim/fixtures/user.json"), folder)


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def get(port, path):
    """One GET; answers (status, body bytes) with the body read and dropped."""
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(("GET %s HTTP/1.1\r\nHost: localhost:%d\r\nConnection: close\r\n\r\n"
               % (path, port)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(65536)
        if not chunk:
            break
        head += chunk
    code = int(head.split(b" ", 2)[1])
    total = len(head) - head.index(b"\r\n\r\n") - 4
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        total += len(chunk)
    s.close()
    return code, total


def run_case(pid, port, name, path, clients, settle):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")  # resets the peak resident size
    before = status(pid, "VmRSS")
    results = [None] * clients
    start = time.monotonic()

    def one(i):
        results[i] = get(port, path)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - start
    right_after = status(pid, "VmRSS")
    peak = status(pid, "VmHWM")
    time.sleep(settle)
    later = status(pid, "VmRSS")
    sizes = sorted({r[1] for r in results})
    codes = sorted({r[0] for r in results})
    print("%-34s status %s, page %s MB, %.1f s: rss before %d MiB, peak %d MiB, "
          "right after %d MiB, %g s later %d MiB"
          % (name, codes, "/".join("%.1f" % (s / 1e6) for s in sizes), took,
             before // 1024, peak // 1024, right_after // 1024, settle, later // 1024),
          flush=True)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    settle = float(sys.argv[2]) if len(sys.argv) > 2 else 3.0
    repo = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
    work = tempfile.mkdtemp(prefix="quendra-bench-pages-")
    procs = []
    try:
        fixtures = os.path.join(work, "fixtures")
        os.mkdir(fixtures)
        write_fixtures(fixtures, repo)
        sim = subprocess.Popen([os.path.join(build, "bin/quendra-backend-sim"), "--fixtures", fixtures,
                                "--api-key", API_KEY, "--record", os.devnull],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(sim)
        first = sim.stdout.readline()
        sim_port = int(json.loads(first)["address"].rsplit(":", 1)[1])
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, ".config/sorvane"))
        with open(os.path.join(home, ".config/sorvane/.sorvane-session.json"), "w") as f:
            json.dump({"api_key": API_KEY, "user": {"id": "u-1", "email": "pat@example.com",
                                                    "name": "Pat Seller"}}, f)
        os.chmod(os.path.join(home, ".config/sorvane/.sorvane-session.json"), 0o600)
        config = os.path.join(work, "config.json")
        with open(config, "w") as f:
            json.dump({"ingest": {"api_base_url": "http://127.0.0.1:%d" % sim_port}}, f)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=home, QUENDRA_CONFIG=config, QUENDRA_AUDIO_BACKEND="virtual")
        with open("/proc/loadavg") as f:
            print("load average:", " ".join(f.read().split()[:3]))
        # Each case on a program of its own, so that none inherits another's heap.
        for name, path, clients in (("/home, %d calls, 4 at once" % CALLS, "/home", 4),
                                    ("/copilot, %d playbooks" % PLAYBOOKS, "/copilot", 1),
                                    ("call page, %d segments" % SEGMENTS, "/calls/" + LONG_CALL, 1)):
            log = open(os.path.join(work, "prog.err"), "w+")
            prog = subprocess.Popen([os.path.join(build, "bin/quendra")], env=env,
                                    stdout=subprocess.DEVNULL, stderr=log)
            procs.append(prog)
            port = None
            while port is None:
                time.sleep(0.1)
                log.seek(0)
                m = re.search(r"Starting server on http://localhost:(\d+)", log.read())
                port = int(m.group(1)) if m else None
            time.sleep(1)
            run_case(prog.pid, port, name, path, clients, settle)
            prog.terminate()
            prog.wait(10)
            log.seek(0)
            failures = [l for l in log.read().splitlines() if "Failed" in l]
            if failures:
                print("  program log:", *failures[:3], sep="\n    ")
        with open("/proc/loadavg") as f:
            print("load average:", " ".join(f.read().split()[:3]))
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
