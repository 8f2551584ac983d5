#!/usr/bin/env python3
"""Start-up with a window: from launching the program to the first frame on
the screen that shows the whole first page as it finally looks, against
WebKitGTK's own MiniBrowser launched on the same page of the same program,
on the same WebKitGTK, under one private Xvfb, on the same rendering path.

How "painted" is seen, the same way for both: a watcher asks the X server
for damage reports on the whole screen (the DAMAGE extension: the server
reports every drawing into any window, whoever drew it) and, at each one,
copies the screen (XGetImage) and notes the time it heard of the drawing.
Once the page's requests are all served and the screen has stayed still for
a second, the last copy is the page as it finally looks; the start's time is
that of the first copy whose web view area already equals it. Only the web
view area is compared: the browsers' own furniture (MiniBrowser's address
bar, its favicon and stop/reload button, the program's menu bar) changes on
its own schedule. The area is found from the first copy that shows the
window with its still blank web view: the rows above the window's bottom
that are all of the bottom row's one colour. Both browsers draw the page
into one X window of their own without a compositing manager, so what the
server holds is what a user would see.

The rendering path: the program picks it itself (OpenGL compositing where
there is a GPU, painting on the CPU where OpenGL would be software, as under
Xvfb; QUENDRA_HARDWARE_ACCELERATION overrides) and logs it. MiniBrowser has
no option for the policy, so it gets WEBKIT_DISABLE_COMPOSITING_MODE=1 when
the program paints on the CPU, and nothing when it composites. Every start
checks which path its web process took, by its threads (a compositing web
process runs ThreadedCompositor threads, and llvmpipe ones when OpenGL is
software), and the run stops when the two differ. WEBKIT_DISABLE_COMPOSITING_MODE
in this script's environment is dropped: it would decide for the program.

The time the last request of the page was served (by the program's request
log, read line by line as it is written) is printed beside it; the set of
requests that make the page is what both browsers asked for in a first,
unmeasured start. Runs alternate between the two (and which goes first), so
a load that moves weighs on both alike. Every start gets a fresh home
folder, so no browser finds the page's files in a cache of an earlier start.
The windows differ in size (the program asks for 1024x900 with a menu bar,
MiniBrowser opens at its own 1024x768 with an address bar); the web view
sizes are printed.

MiniBrowser runs with its web process sandbox on, as the window does.

Usage: bench/startup/window_start.py [build dir (build-release)] [runs (10)] [other build dir...]
Other build dirs (of another revision of the program) join the same
alternation, each timed like the first.
"""

import ctypes
import hashlib
import os
import re
import select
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
STILL = 1.0  # no drawing for this long: the page looks as it will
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


class Screen:
    """Damage reports and copies of an X screen, from a thread of its own."""

    ZPIXMAP = 2
    DAMAGE_REPORT_NON_EMPTY = 3

    class Image(ctypes.Structure):
        _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                    ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                    ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                    ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                    ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]

    def __init__(self, display):
        x = ctypes.CDLL("libX11.so.6")
        d = ctypes.CDLL("libXdamage.so.1")
        vp, ul, i = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int
        for f, res, args in ((x.XOpenDisplay, vp, [ctypes.c_char_p]), (x.XDefaultRootWindow, ul, [vp]),
                             (x.XGetImage, vp, [vp, ul, i, i, ctypes.c_uint, ctypes.c_uint, ul, i]),
                             (x.XDestroyImage, i, [vp]), (x.XPending, i, [vp]), (x.XNextEvent, i, [vp, vp]),
                             (x.XConnectionNumber, i, [vp]), (x.XFlush, i, [vp]), (x.XCloseDisplay, i, [vp]),
                             (x.XDisplayWidth, i, [vp, i]), (x.XDisplayHeight, i, [vp, i]),
                             (x.XQueryTree, i, [vp, ul, ctypes.POINTER(ul), ctypes.POINTER(ul),
                                                ctypes.POINTER(ctypes.POINTER(ul)), ctypes.POINTER(ctypes.c_uint)]),
                             (x.XGetGeometry, i, [vp, ul, ctypes.POINTER(ul)] + [ctypes.POINTER(i)] * 2
                              + [ctypes.POINTER(ctypes.c_uint)] * 4),
                             (x.XFree, i, [vp]),
                             (d.XDamageQueryExtension, i, [vp, ctypes.POINTER(i), ctypes.POINTER(i)]),
                             (d.XDamageCreate, ul, [vp, ul, i]), (d.XDamageSubtract, i, [vp, ul, ul, ul])):
            f.restype, f.argtypes = res, args
        self.x, self.d = x, d
        # A window that goes away while it is looked at is no reason to end
        # (Xlib's own handler would exit).
        self.on_error = ctypes.CFUNCTYPE(i, vp, vp)(lambda dpy, event: 0)
        x.XSetErrorHandler.restype, x.XSetErrorHandler.argtypes = vp, [vp]
        x.XSetErrorHandler(ctypes.cast(self.on_error, vp))
        self.display = display
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")
        self.root = x.XDefaultRootWindow(self.dpy)
        self.width, self.height = x.XDisplayWidth(self.dpy, 0), x.XDisplayHeight(self.dpy, 0)
        base, err = ctypes.c_int(), ctypes.c_int()
        if not d.XDamageQueryExtension(self.dpy, ctypes.byref(base), ctypes.byref(err)):
            raise RuntimeError("the X server has no DAMAGE extension")
        self.notify = base.value
        self.damage = d.XDamageCreate(self.dpy, self.root, self.DAMAGE_REPORT_NON_EMPTY)
        x.XFlush(self.dpy)
        self.lock = threading.Lock()
        self.frames = []  # (time, screen bytes, bytes per line)
        self.recording = False
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _grab(self):
        p = self.x.XGetImage(self.dpy, self.root, 0, 0, self.width, self.height, 0xFFFFFFFF, self.ZPIXMAP)
        img = ctypes.cast(p, ctypes.POINTER(self.Image)).contents
        if img.bits_per_pixel != 32:
            raise RuntimeError(f"screen of {img.bits_per_pixel} bits per pixel")
        data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
        bpl = img.bytes_per_line
        self.x.XDestroyImage(p)
        return data, bpl

    def _run(self):
        fd = self.x.XConnectionNumber(self.dpy)
        event = ctypes.create_string_buffer(192)  # an XEvent
        while not self.stopping:
            if not self.x.XPending(self.dpy):
                select.select([fd], [], [], 0.05)
                continue
            at = time.monotonic()
            drawn = False
            while self.x.XPending(self.dpy):
                self.x.XNextEvent(self.dpy, event)
                drawn |= ctypes.c_int.from_buffer(event).value == self.notify
            if not drawn:
                continue
            self.d.XDamageSubtract(self.dpy, self.damage, 0, 0)
            with self.lock:
                recording = self.recording
            if recording:
                data, bpl = self._grab()
                with self.lock:
                    self.frames.append((at, data, bpl))

    def start(self):
        with self.lock:
            self.frames = []
            self.recording = True

    def wait_still(self, deadline):
        """Waits until nothing was drawn for STILL seconds; answers the frames."""
        while True:
            with self.lock:
                last = self.frames[-1][0] if self.frames else 0
            now = time.monotonic()
            if (self.frames and now - last >= STILL) or now > deadline:
                with self.lock:
                    self.recording = False
                    frames, self.frames = self.frames, []
                return frames
            time.sleep(0.05)

    def close(self):
        self.stopping = True
        self.thread.join()
        self.x.XCloseDisplay(self.dpy)

    def top_window(self):
        """The largest top-level window: (x, y, width, height). The browsers'
        other top-level windows are tiny and unmapped."""
        ul, ui = ctypes.c_ulong, ctypes.c_uint
        root, parent, children, n = ul(), ul(), ctypes.POINTER(ul)(), ui()
        # A connection of its own: Xlib connections are not shared between threads.
        dpy = self.x.XOpenDisplay(self.display.encode())
        try:
            if not self.x.XQueryTree(dpy, self.root, ctypes.byref(root), ctypes.byref(parent),
                                     ctypes.byref(children), ctypes.byref(n)):
                return None
            best = None
            for k in range(n.value):
                x, y = ctypes.c_int(), ctypes.c_int()
                w, h, border, depth = ui(), ui(), ui(), ui()
                if self.x.XGetGeometry(dpy, children[k], ctypes.byref(root), ctypes.byref(x), ctypes.byref(y),
                                       ctypes.byref(w), ctypes.byref(h), ctypes.byref(border), ctypes.byref(depth)):
                    if x.value >= 0 and y.value >= 0 and (best is None or w.value * h.value > best[2] * best[3]):
                        best = (x.value, y.value, w.value, h.value)
            if children:
                self.x.XFree(children)
        finally:
            self.x.XCloseDisplay(dpy)
        return best


def view_area(frames, window):
    """The web view's rectangle: below the window's furniture, found in the
    first frame that shows the window with its web view still one colour."""
    x, y, w, h = window
    for _, data, bpl in frames:
        def row(r):
            return data[r * bpl + x * 4:r * bpl + (x + w) * 4]
        bottom = row(y + h - 1)
        if bottom != bottom[:4] * w or bottom[:3] == b"\0\0\0":
            continue  # not drawn yet, or the page is already in it
        top = y + h - 1
        while top > y and row(top - 1) == bottom:
            top -= 1
        if y + h - top >= h // 2:
            return (x, top, w, y + h - top)
    return None


def painted(frames, area):
    """The time of the first frame whose web view area equals the last's."""
    x, y, w, h = area

    def digest(data, bpl):
        md = hashlib.blake2b(digest_size=16)
        for r in range(y, y + h):
            md.update(data[r * bpl + x * 4:r * bpl + (x + w) * 4])
        return md.digest()

    digests = [(at, digest(data, bpl)) for at, data, bpl in frames]
    final = digests[-1][1]
    return next(at for at, d in digests if d == final)


def rendering_path(home):
    """How the web process started with `home` draws: by its threads."""
    tag = f"HOME={home}".encode()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if not f.read().split(b"\0")[0].endswith(b"/WebKitWebProcess"):
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if tag not in f.read().split(b"\0"):
                    continue
            names = []
            for t in os.listdir(f"/proc/{pid}/task"):
                with open(f"/proc/{pid}/task/{t}/comm") as f:
                    names.append(f.read().strip())
        except OSError:
            continue
        composited = any("Compositor" in n or n.startswith("llvmpipe") for n in names)
        return "composited" if composited else "CPU"
    return None


class Bench:
    def __init__(self, work):
        self.work = work
        self.config = os.path.join(work, "config.json")
        with open(self.config, "w") as f:
            f.write("{}")
        self.homes = 0
        self.xvfb = None
        self.display = None
        self.screen = None
        self.program_path = None  # the program's own choice, from its log

    def env(self, home, display):
        e = dict(os.environ)
        e.pop("WAYLAND_DISPLAY", None)
        e.pop("WEBKIT_DISABLE_COMPOSITING_MODE", None)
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
        self.screen = Screen(self.display)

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

    def look(self, start, home):
        """Once the page is served: waits for the screen to keep still and
        answers (seconds from `start` to the page painted, web view area,
        rendering path)."""
        frames = self.screen.wait_still(time.monotonic() + DEADLINE)
        path = rendering_path(home)
        window = self.screen.top_window()
        if window is None:
            raise RuntimeError("no window on the screen")
        area = view_area(frames, window)
        if area is None:
            raise RuntimeError(f"no frame showed the window {window} with a blank web view")
        return painted(frames, area) - start, area, path

    def ours(self, build, wanted=None):
        """One start of the program with its window; answers ((served,
        painted, area, path), requests)."""
        home = self.home("program")
        self.screen.start()
        start = time.monotonic()
        p, log, started, _, err = self.program(build, home, self.display)
        try:
            if not started.wait(DEADLINE):
                raise RuntimeError("the program did not start: " + "".join(err))
            if wanted is None:
                requests = log.settle(0)
                seen = self.look(start, home)
                for line in err:
                    m = re.search(r"\[window\] rendering: (.*)", line)
                    if m:
                        self.program_path = m.group(1).strip()
                return (None,) + seen, requests
            served = log.complete(0, wanted, start)
            return (served,) + self.look(start, home), None
        finally:
            self.stop(p)
            self.wait_gone(home)

    def minibrowser(self, url, log, wanted=None):
        since = log.mark()
        home = self.home("minibrowser")
        env = self.env(home, self.display)
        if self.program_path is None:
            raise RuntimeError("the program did not log its rendering path")
        if "on the CPU" in self.program_path:
            env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        self.screen.start()
        start = time.monotonic()
        p = subprocess.Popen([MINIBROWSER, "--enable-sandbox", "--dark-mode", url],
                             env=env, cwd=home, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if wanted is None:
                requests = log.settle(since)
                return (None,) + self.look(start, home), requests
            served = log.complete(since, wanted, start)
            return (served,) + self.look(start, home), None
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
        first_ours = [b.ours(d) for d in builds]
        firsts = [f[1] for f in first_ours]
        first_mb, mb_set = b.minibrowser(url, server_log)
        wanted = set(mb_set)
        for f in firsts:
            wanted &= f
        if not wanted:
            sys.exit(f"no common page: the program asked {[sorted(f) for f in firsts]}, MiniBrowser {sorted(mb_set)}")
        failed = {r: s for r, s in server_log.statuses.items() if r in wanted and any(c[0] not in "23" for c in s)}
        if failed:
            sys.exit(f"the page's requests failed: {failed}")
        path = first_mb[3]
        paths = {n: f[0][3] for n, f in zip(names, first_ours)}
        paths["MiniBrowser"] = path
        if path is None or len(set(paths.values())) != 1:
            sys.exit(f"the browsers did not take one rendering path: {paths}")
        extra = set(mb_set).union(*firsts) - wanted
        print(f"load average at start: {load_average()}; {os.cpu_count()} CPUs; display {b.display}")
        print(f"rendering: the program: {b.program_path}; MiniBrowser: "
              + ("WEBKIT_DISABLE_COMPOSITING_MODE=1" if "on the CPU" in b.program_path else "its default")
              + f"; every web process: {'painted on the CPU' if path == 'CPU' else 'composited'}")
        print("web views: " + ", ".join(f"{n} {f[0][2][2]}x{f[0][2][3]}" for n, f in zip(names, first_ours))
              + f", MiniBrowser {first_mb[2][2]}x{first_mb[2][3]}")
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
                    got = b.minibrowser(url, server_log, wanted)[0]
                else:
                    got = b.ours(builds[c], wanted)[0]
                if got[3] != path:
                    sys.exit(f"a start of {'MiniBrowser' if c == 'mb' else names[c]} took the {got[3]} path")
                times[c].append(got)
        print(f"load average at end: {load_average()}")
        width = max(len(n) for n in names + ["MiniBrowser"])
        mb = times["mb"]
        for what, k in (("the whole first page painted", 1), ("its last request served", 0)):
            print(f"\n{runs} starts each, seconds from launch to {what}")
            print(f"{'':{width}} {'median':>8} {'min':>8} {'max':>8}   every run")
            for c in contestants:
                ts = [t[k] for t in times[c]]
                name = "MiniBrowser" if c == "mb" else names[c]
                print(f"{name:{width}} {statistics.median(ts):8.3f} {min(ts):8.3f} {max(ts):8.3f}   "
                      + " ".join(f"{t:.3f}" for t in ts))
            m = [t[k] for t in mb]
            for c in contestants[:-1]:
                ts = [t[k] for t in times[c]]
                print(f"{names[c]}/MiniBrowser: median {statistics.median(ts) / statistics.median(m):.2f}x, "
                      f"min {min(ts) / min(m):.2f}x")
        print("\npainted after served, median seconds: " + ", ".join(
            f"{'MiniBrowser' if c == 'mb' else names[c]} {statistics.median(t[1] - t[0] for t in times[c]):.3f}"
            for c in contestants))
    finally:
        if server is not None:
            Bench.stop(server)
        if b.screen is not None:
            b.screen.close()
        if b.xvfb is not None:
            b.xvfb.terminate()
            b.xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
