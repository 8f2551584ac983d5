#!/usr/bin/env python3
"""How promptly capture gets its audio while other clients play with default
buffers, on a private PulseAudio daemon (scripts/pulse-test-daemon.sh).

  bench/capture/capture_latency.py BUILD_DIR [--runs N] [--system]

1. samples: with players (default buffers) on both sinks, quendra-capture-probe
   records 3 s of the microphone and of the system audio, then parec with a
   10 ms latency records 3 s of the same sources (one after the other, so that
   neither lowers the other's source latency).
2. tone delay: a copilot session (microphone only, or with --system both
   sources mixed) streams to the backend
   simulator; a player with default buffers plays silence then a 440 Hz tone
   into micsink. An observer (parec, 10 ms latency) notes when the tone reaches
   the sink's monitor; the simulator's record notes when the first frame with
   the tone arrives. The difference is the delay the program adds (the
   observer's own latency, about 10 ms, makes it a slight underestimate).
   Frames per second in the steady state are counted too.
"""

import argparse
import base64
import json
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RATE = 16000


def write_wav(path, parts, rate=48000):
    """parts: [(seconds, frequency or None, amplitude)] in order."""
    frames = bytearray()
    n0 = 0
    for seconds, freq, amp in parts:
        for i in range(int(seconds * rate)):
            v = amp * math.sin(2 * math.pi * freq * (n0 + i) / rate) if freq else 0.0
            frames += struct.pack("<h", int(round(v * 32767)))
        n0 += int(seconds * rate)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


def tone_amplitude(samples, freq, rate=RATE):
    """Amplitude of the component at freq (Goertzel), 1.0 = full scale."""
    if not samples:
        return 0.0
    w = 2 * math.pi * freq / rate
    re_, im = 0.0, 0.0
    for i, s in enumerate(samples):
        x = s / 32767.0
        re_ += x * math.cos(w * i)
        im -= x * math.sin(w * i)
    return 2 * math.hypot(re_, im) / len(samples)


def start_daemon(work):
    out = subprocess.run(
        ["/bin/sh", os.path.join(ROOT, "scripts/pulse-test-daemon.sh"), "start", work,
         str(os.getpid())], check=True, capture_output=True, text=True, timeout=30).stdout
    for line in out.splitlines():
        k, _, v = line.partition("=")
        if v:
            os.environ[k] = v


def stop_daemon(work):
    subprocess.run(["/bin/sh", os.path.join(ROOT, "scripts/pulse-test-daemon.sh"), "stop", work],
                   timeout=30)


def probe(build, what, seconds):
    args = [os.path.join(build, "bin/quendra-capture-probe"), what]
    if what == "mic":
        args += ["--uid", "fakemic"]
    args += ["--rate", str(RATE), "--seconds", str(seconds)]
    out = subprocess.run(args, capture_output=True, text=True, timeout=60).stdout
    m = re.search(r"samples=(\d+).* first=(-?[\d.]+) gap=([\d.]+)", out)
    return {"samples": int(m[1]), "first": float(m[2]), "gap": float(m[3])} if m else None


def parec_samples(source, seconds):
    p = subprocess.Popen(["parec", "--latency-msec=10", "-d", source, "--format=s16le",
                          f"--rate={RATE}", "--channels=1"], stdout=subprocess.PIPE)
    total = 0
    deadline = time.monotonic() + seconds
    os.set_blocking(p.stdout.fileno(), False)
    while time.monotonic() < deadline:
        try:
            b = os.read(p.stdout.fileno(), 65536)
            if b:
                total += len(b)
                continue
        except BlockingIOError:
            pass
        time.sleep(0.005)
    p.kill()
    p.wait()
    return total // 2


def measure_samples(build, work):
    write_wav(os.path.join(work, "long-440.wav"), [(60, 440, 0.5)])
    write_wav(os.path.join(work, "long-1000.wav"), [(60, 1000, 0.5)])
    players = [subprocess.Popen(["paplay", "--device=micsink", os.path.join(work, "long-440.wav")]),
               subprocess.Popen(["paplay", os.path.join(work, "long-1000.wav")])]
    try:
        time.sleep(2.5)  # the players are running and the sinks at their latency
        for what, source in (("mic", "fakemic"), ("system", "testsink.monitor")):
            p = probe(build, what, 3)
            time.sleep(0.5)
            n = parec_samples(source, 3)
            print(f"samples in 3 s: probe {what} {p['samples']} (first frame after {p['first']:.3f} s, "
                  f"longest wait {p['gap']:.3f} s); parec --latency-msec=10 on {source} {n}")
    finally:
        for p in players:
            p.kill()
            p.wait()


class Simulator:
    """The backend simulator, its record read as it is written."""

    def __init__(self, build):
        self.proc = subprocess.Popen([os.path.join(build, "bin/quendra-backend-sim")],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        first = json.loads(self.proc.stdout.readline())
        self.realtime_url = first["realtime_url"]
        self.ingest_url = first["ingest_url"]
        self.lock = threading.Lock()
        self.frames = []  # (arrival, samples)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            t = time.monotonic()
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            if ev.get("event") == "audio" and "pcm_base64" in ev:
                pcm = base64.b64decode(ev["pcm_base64"])
                samples = list(struct.unpack("<%dh" % (len(pcm) // 2), pcm))
                with self.lock:
                    self.frames.append((t, samples))

    def snapshot(self):
        with self.lock:
            return list(self.frames)

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class Observer:
    """A low-latency recorder on `source`: notes when it first gets audio
    (ready) and the arrival of the first 10 ms block holding `freq` (onset)."""

    def __init__(self, source, freq):
        self.proc = subprocess.Popen(["parec", "--latency-msec=10", "-d", source,
                                      "--format=s16le", f"--rate={RATE}", "--channels=1"],
                                     stdout=subprocess.PIPE)
        self.freq = freq
        self.ready = threading.Event()
        self.onset = None
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        block = RATE // 100 * 2
        buf = b""
        while self.onset is None:
            b = self.proc.stdout.read1(block)
            if not b:
                return
            t = time.monotonic()
            self.ready.set()
            buf += b
            while len(buf) >= block and self.onset is None:
                chunk, buf = buf[:block], buf[block:]
                if tone_amplitude(struct.unpack("<%dh" % (block // 2), chunk), self.freq) > 0.1:
                    self.onset = t

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.thread.join()


def measure_delay(build, work, runs, system):
    sim = Simulator(build)
    cfg = os.path.join(work, "config.json")
    with open(cfg, "w") as f:
        json.dump({"session": {"system_audio_enabled": system},
                   "ingest": {"realtime_websocket_url": sim.realtime_url,
                              "websocket_url": sim.ingest_url}}, f)
    # With system audio the session mixes both sources; a media player
    # (default buffers) plays another tone on the default sink meanwhile.
    media = subprocess.Popen(["paplay", os.path.join(work, "long-1000.wav")]) if system else None
    env = dict(os.environ, QUENDRA_CONFIG=cfg, HOME=work)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    env.pop("QUENDRA_AUDIO_BACKEND", None)
    prog = subprocess.Popen([os.path.join(build, "bin/quendra")], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    port = None
    for line in prog.stderr:
        m = re.search(r"Starting server on http://localhost:(\d+)", line)
        if m:
            port = m[1]
            break
    threading.Thread(target=lambda: [None for _ in prog.stderr], daemon=True).start()
    write_wav(os.path.join(work, "tone.wav"), [(2.0, None, 0), (1.0, 440, 0.5)])
    try:
        req = urllib.request.Request(f"http://localhost:{port}/api/copilot/start",
                                     data=b"call_nature=bench" + (b"&system_audio=true" if system else b""),
                                     method="POST")
        urllib.request.urlopen(req, timeout=30).read()
        time.sleep(3)  # past the session's start and the null sink's start-up block
        before = len(sim.snapshot())
        time.sleep(3)
        print(f"{'mixed' if system else 'microphone-only'} session: "
              f"frames sent in 3 s: {len(sim.snapshot()) - before}")
        delays = []
        for i in range(runs):
            # The observer runs first, so that its own start is not measured.
            observer = Observer("micsink.monitor", 440)
            observer.ready.wait(10)
            since = time.monotonic()
            player = subprocess.Popen(["paplay", "--device=micsink",
                                       os.path.join(work, "tone.wav")])
            player.wait(timeout=30)
            time.sleep(1.0)
            observer.close()
            onset = observer.onset
            # Judged in 10 ms windows of the stream as sent (frames can be of
            # any length), each timed by the frame that completed it.
            got = None
            pending = []
            for t, samples in sim.snapshot():
                if t < since:
                    continue
                pending += samples
                while len(pending) >= RATE // 100 and got is None:
                    window, pending = pending[:RATE // 100], pending[RATE // 100:]
                    if tone_amplitude(window, 440) > 0.1:
                        got = t
                if got is not None:
                    break
            if onset is None or got is None:
                print(f"run {i + 1}: tone not seen (observer {onset}, program {got})")
                continue
            delays.append(got - onset)
            print(f"run {i + 1}: tone reached the sink's monitor, first frame with it at the "
                  f"simulator {1000 * (got - onset):.0f} ms later")
        if delays:
            delays.sort()
            print(f"delay tone -> first frame out: median {1000 * delays[len(delays) // 2]:.0f} ms, "
                  f"max {1000 * delays[-1]:.0f} ms over {len(delays)} runs")
        stop = urllib.request.Request(f"http://localhost:{port}/api/copilot/stop", data=b"",
                                      method="POST")
        urllib.request.urlopen(stop, timeout=30).read()
    finally:
        if media:
            media.kill()
            media.wait()
        prog.send_signal(signal.SIGTERM)
        try:
            prog.wait(timeout=20)
        except subprocess.TimeoutExpired:
            prog.kill()
            prog.wait()
        sim.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--system", action="store_true",
                    help="session with system audio too (mixed), a media player on the default sink")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    work = tempfile.mkdtemp(prefix="quendra-capture-latency-")
    start_daemon(work)
    try:
        measure_samples(build, work)
        measure_delay(build, work, a.runs, a.system)
    finally:
        stop_daemon(work)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
