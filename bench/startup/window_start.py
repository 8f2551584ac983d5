#!/usr/bin/env python3
"""Start-up with a window: from launching the program to the moment its
window has fetched the whole first page (the page and every resource it
asks the program for), against WebKitGTK's own MiniBrowser launched on the
same page of the same program, on the same WebKitGTK, under one private
Xvfb. Both are timed the same way: by the program's request log, read line
by line as it is written; the set of requests that make the page is what
both browsers asked for in a first, unmeasured start. Runs alternate
between the two (and which goes first), so a load that moves weighs on both
alike. Every start gets a fresh home folder, so no browser finds the page's
files in a cache of an earlier start (a warm start would fetch only the
page itself, and the rest would not be timed at all).

MiniBrowser runs with its web process sandbox on, as the window does;
WEBKIT_* variables in the environment (WEBKIT_DISABLE_COMPOSITING_MODE...)
reach both.

Usage: bench/startup/window_start.py [build dir (build-release)] [runs (10)] [other build dir...]
Other build dirs (of another revision of the program) join the same
alternation, each timed like the first.
"""

import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
REQUEST = re.compile(r'"(\w+) http://[^/ ]+(/\S*) HTTP/[\d.]+" from .* - (\d{3}) ')
SETTLE = 2.0  # no new request for this long: the first page is complete
DEADLINE = 60.0


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Log:
    """The program's request log, each line stamped when it was read."""

    def __init__(self, stream):
        self.lines = []  # (time, (method, path))
        self.statuses = {}  # (method, path) -> the statuses answered
        self.cv = threading.Condition()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            now = time.monotonic()
            m = REQUEST.search(raw.decode("utf-8", "replace"))
            if m:
                with self.cv:
                    self.lines.append((now, (m.group(1), m.group(2))))
                    self.statuses.setdefault((m.group(1), m.group(2)), set()).add(m.group(3))
                    self.cv.notify_all()

    def mark(self):
        with self.cv:
            return len(self.lines)

    def settle(self, since):
        """Waits until requests after `since` stop coming; answers their set."""
        end = time.monotonic() + DEADLINE
        with self.cv:
            while True:
                seen = self.lines[since:]
                quiet = seen and time.monotonic() - seen[-1][0] >= SETTLE
                if quiet or time.monotonic() > end:
                    return {r for _, r in seen}
                self.cv.wait(0.1)

    def complete(self, since, wanted, start):
        """Seconds from `start` until every request of `wanted` came after `since`."""
        end = time.monotonic() + DEADLINE
        with self.cv:
            while True:
                got = {}
                for t, r in self.lines[since:]:
                    got.setdefault(r, t)
                if wanted <= got.keys():
                    return max(got[r] for r in wanted) - start
                if time.monotonic() > end:
                    missing = sorted(wanted - got.keys())
                    raise RuntimeError(f"the page never completed; missing {missing}")
                self.cv.wait(0.1)


class Bench:
    def __init__(self, work):
        self.work = work
        self.config = os.path.join(work, "config.json")
        with open(self.config, "w") as f:
            f.write("{}")
        self.homes = 0
        self.xvfb = None
        self.display = None

    def env(self, home, display):
        e = dict(os.environ)
        e.pop("WAYLAND_DISPLAY", None)
        e.update(HOME=home, QUENDRA_CONFIG=self.config, QUENDRA_AUDIO_BACKEND="virtual",
                 XDG_CACHE_HOME=os.path.join(home, ".cache"),
                 XDG_DATA_HOME=os.path.join(home, ".local/share"),
                 XDG_CONFIG_HOME=os.path.join(home, ".config"))
        if display:
            e.update(DISPLAY=display, GDK_BACKEND="x11")
        else:
            e.pop("DISPLAY", None)
        return e

    def start_xvfb(self):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.display = ":" + f.readline().strip()

    def home(self, name):
        self.homes += 1
        path = os.path.join(self.work, f"{name}-{self.homes}")
        os.makedirs(path, mode=0o700)
        return path

    @staticmethod
    def wait_gone(home):
        """Waits until no process started with `home` is left (the browsers'
        web and network processes end a little after them), so that none
        runs into the next start."""
        tag = f"HOME={home}".encode()
        end = time.monotonic() + 30
        while True:
            left = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        if tag in f.read().split(b"\0"):
                            with open(f"/proc/{pid}/cmdline", "rb") as c:
                                left.append(c.read().replace(b"\0", b" ").decode(errors="replace"))
                except OSError:
                    pass
            if not left:
                return
            if time.monotonic() > end:
                print(f"warning: still running after 30 s: {left}", file=sys.stderr)
                return
            time.sleep(0.05)

    def program(self, build, home, display):
        p = subprocess.Popen([os.path.join(build, "bin", "quendra")], env=self.env(home, display),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=home)
        err_lines = []
        started = threading.Event()
        port = [None]

        def read_err():
            for raw in p.stderr:
                line = raw.decode("utf-8", "replace")
                err_lines.append(line)
                m = re.search(r"Starting server on http://localhost:(\d+)", line)
                if m:
                    port[0] = int(m.group(1))
                    started.set()

        threading.Thread(target=read_err, daemon=True).start()
        return p, Log(p.stdout), started, port, err_lines

    @staticmethod
    def stop(p):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def ours(self, build, wanted=None):
        """One start of the program with its window; answers (seconds, requests)."""
        home = self.home("program")
        start = time.monotonic()
        p, log, started, _, err = self.program(build, home, self.display)
        try:
            if not started.wait(DEADLINE):
                raise RuntimeError("the program did not start: " + "".join(err))
            if wanted is None:
                return None, log.settle(0)
            return log.complete(0, wanted, start), None
        finally:
            self.stop(p)
            self.wait_gone(home)

    def minibrowser(self, url, log, wanted=None):
        since = log.mark()
        home = self.home("minibrowser")
        start = time.monotonic()
        p = subprocess.Popen([MINIBROWSER, "--enable-sandbox", "--dark-mode", url],
                             env=self.env(home, self.display), cwd=home,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if wanted is None:
                return None, log.settle(since)
            return log.complete(since, wanted, start), None
        finally:
            self.stop(p)
            self.wait_gone(home)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-release")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    builds = [os.path.abspath(d) for d in [build] + sys.argv[3:]]
    for need in [os.path.join(d, "bin", "quendra") for d in builds] + [MINIBROWSER]:
        if not os.access(need, os.X_OK):
            sys.exit(f"missing {need}")
    if not shutil.which("Xvfb"):
        sys.exit("missing Xvfb (scripts/setup.sh installs it)")

    work = tempfile.mkdtemp(prefix="quendra-startup-")
    b = Bench(work)
    server = None
    try:
        b.start_xvfb()
        # The (first) program without a display serves the page MiniBrowser loads.
        server, server_log, started, port, err = b.program(builds[0], b.home("server"), None)
        if not started.wait(DEADLINE):
            sys.exit("the serving program did not start: " + "".join(err))
        url = f"http://localhost:{port[0]}"

        names = ["ours"] + [f"ours ({d})" for d in builds[1:]]
        firsts = [b.ours(d)[1] for d in builds]
        _, mb_set = b.minibrowser(url, server_log)
        wanted = set(mb_set)
        for f in firsts:
            wanted &= f
        if not wanted:
            sys.exit(f"no common page: the program asked {[sorted(f) for f in firsts]}, MiniBrowser {sorted(mb_set)}")
        failed = {r: s for r, s in server_log.statuses.items() if r in wanted and any(c[0] not in "23" for c in s)}
        if failed:
            sys.exit(f"the page's requests failed: {failed}")
        extra = set(mb_set).union(*firsts) - wanted
        print(f"load average at start: {load_average()}; {os.cpu_count()} CPUs; display {b.display}; "
              f"WEBKIT_DISABLE_COMPOSITING_MODE={os.environ.get('WEBKIT_DISABLE_COMPOSITING_MODE', '(unset)')}")
        print("the page: " + ", ".join(f"{m} {p}" for m, p in sorted(wanted)))
        if extra:
            print("asked by some browsers only (not waited for): " + ", ".join(f"{m} {p}" for m, p in sorted(extra)))

        contestants = list(range(len(builds))) + ["mb"]
        times = {c: [] for c in contestants}
        for i in range(runs):
            # Each run in another order, so that none always follows the same one.
            k = i % len(contestants)
            for c in contestants[k:] + contestants[:k]:
                if c == "mb":
                    times[c].append(b.minibrowser(url, server_log, wanted)[0])
                else:
                    times[c].append(b.ours(builds[c], wanted)[0])
        print(f"load average at end: {load_average()}")
        print(f"{runs} starts each, seconds from launch to the whole first page served")
        width = max(len(n) for n in names + ["MiniBrowser"])
        print(f"{'':{width}} {'median':>8} {'min':>8} {'max':>8}   every run")
        mb = times["mb"]
        for c in contestants:
            ts = times[c]
            name = "MiniBrowser" if c == "mb" else names[c]
            print(f"{name:{width}} {statistics.median(ts):8.3f} {min(ts):8.3f} {max(ts):8.3f}   "
                  + " ".join(f"{t:.3f}" for t in ts))
        for c in contestants[:-1]:
            ts = times[c]
            print(f"{names[c]}/MiniBrowser: median {statistics.median(ts) / statistics.median(mb):.2f}x, "
                  f"min {min(ts) / min(mb):.2f}x")
    finally:
        if server is not None:
            Bench.stop(server)
        if b.xvfb is not None:
            b.xvfb.terminate()
            b.xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
