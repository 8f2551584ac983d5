// quendra-capture-probe: lists the audio devices and microphones the capture
// code sees, and records from the microphone or the system audio through
// the same capture path the session engine uses, to check a machine's set-up.
//
//   quendra-capture-probe list input|output
//   quendra-capture-probe mics
//   quendra-capture-probe mic [--uid UID] [--rate R] [--seconds S] [--wav FILE]
//   quendra-capture-probe system [--rate R] [--seconds S] [--wav FILE]
//
// A capture prints one summary line:
//   frames=N samples=N dropped=N peak=N rate=R seconds=S cpu=S first=S gap=S
// first: seconds from the start of recording to the first frame (-1: none);
// gap: the longest time between two frames. Both come from the times the
// capture handed the frames over, not from when the probe read them.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/little_endian.h"
#include "base/log.h"
#include "capture/coreaudio/devices.h"
#include "capture/coreaudio/input_device.h"
#include "capture/frame_queue.h"
#include "capture/screencapturekit/microphones.h"
#include "capture/screencapturekit/sck_capture.h"
#include "core/wav_writer.h"

namespace {

using namespace quendra;
using namespace quendra::capture;

int Usage() {
  std::fputs(
      "usage: quendra-capture-probe list input|output\n"
      "       quendra-capture-probe mics\n"
      "       quendra-capture-probe mic [--uid UID] [--rate R] [--seconds S] [--wav FILE]\n"
      "       quendra-capture-probe system [--rate R] [--seconds S] [--wav FILE]\n",
      stderr);
  return 2;
}

struct Options {
  std::string uid;
  int rate = 16000;
  double seconds = 5;
  std::string wav;
};

std::optional<Options> ParseOptions(int argc, char** argv, int first) {
  Options o;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const char* value = argv[++i];
    char* end = nullptr;
    if (arg == "--uid") {
      o.uid = value;
    } else if (arg == "--rate") {
      o.rate = int(std::strtol(value, &end, 10));
      if (*end || o.rate <= 0) return std::nullopt;
    } else if (arg == "--seconds") {
      o.seconds = std::strtod(value, &end);
      if (*end || !(o.seconds > 0)) return std::nullopt;
    } else if (arg == "--wav") {
      o.wav = value;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

bool WriteWav(const std::string& path, const std::vector<int16_t>& samples, int rate) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << core::WavHeader(rate, static_cast<uint32_t>(samples.size() * 2))
      << base::SamplesLittleEndian(samples);
  return bool(out);
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Recording {
  std::vector<int16_t> samples;
  uint64_t frames = 0;
  int peak = 0;
  // From the start of the recording to the first frame, and the longest
  // wait between two frames: audio that arrives late or in bursts shows here
  // even when the sample count looks right.
  double first = -1;
  double gap = 0;

  void Add(const Frame& f) {
    ++frames;
    samples.insert(samples.end(), f.samples.begin(), f.samples.end());
    for (int16_t s : f.samples) peak = std::max(peak, std::abs(int(s)));
  }
};

// The probe only records, so it reads its queue more seldom than the mixer's
// tick: its own wake-ups are then a small part of what it costs, and what it
// measures is the capture path. The queue holds 2.5 s of 10 ms blocks.
constexpr std::chrono::milliseconds kReadPeriod{100};

// Reads the queue for the given time; `stop` then ends the capture and what
// was still queued is read to the end.
template <typename StopFn>
Recording Record(const FrameQueuePtr& queue, double seconds, StopFn stop) {
  Recording rec;
  const auto timeout =
      std::chrono::duration_cast<base::Clock::duration>(std::chrono::duration<double>(seconds));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  // Frames carry the wall-clock time of their hand-over.
  const auto start = std::chrono::system_clock::now();
  auto last = start;
  ReadFramesByTick(ctx, *queue, kReadPeriod, [&](const Frame& f) {
    const auto at = std::max(f.timestamp, start);
    if (rec.frames == 0) {
      rec.first = std::chrono::duration<double>(at - start).count();
    } else {
      rec.gap = std::max(rec.gap, std::chrono::duration<double>(at - last).count());
    }
    last = std::max(at, last);
    rec.Add(f);
  });
  cancel();
  stop();
  while (auto f = queue->TryReceive()) rec.Add(*f);
  return rec;
}

int Report(const Recording& rec, uint64_t dropped, const Options& o, double elapsed) {
  std::printf(
      "frames=%llu samples=%zu dropped=%llu peak=%d rate=%d seconds=%.2f cpu=%.3f first=%.3f "
      "gap=%.3f\n",
      static_cast<unsigned long long>(rec.frames), rec.samples.size(),
      static_cast<unsigned long long>(dropped), rec.peak, o.rate, elapsed, CpuSeconds(), rec.first,
      rec.gap);
  if (!o.wav.empty() && !WriteWav(o.wav, rec.samples, o.rate)) {
    std::fprintf(stderr, "cannot write %s\n", o.wav.c_str());
    return 1;
  }
  return 0;
}

int List(const std::string& scope) {
  coreaudio::ListDevicesResult r = coreaudio::ListDevices(scope);
  if (!r.error.empty()) {
    std::fprintf(stderr, "%s\n", r.error.c_str());
    return 1;
  }
  for (const coreaudio::Device& d : r.devices) {
    std::printf("id=%u uid=%s name=%s channels=%d rate=%d\n", d.id, d.uid.c_str(),
                base::Quote(d.name).c_str(), d.channels, d.sample_rate);
  }
  return 0;
}

int Mics() {
  for (const screencapturekit::Microphone& m : screencapturekit::ListMicrophones().microphones) {
    std::printf("uid=%s name=%s channels=%d rate=%d\n", m.UID.c_str(), base::Quote(m.Name).c_str(),
                m.Channels, m.SampleRate);
  }
  return 0;
}

int Mic(Options o) {
  if (o.uid.empty()) {
    coreaudio::ListDevicesResult list = coreaudio::ListInputDevices();
    if (list.devices.empty()) {
      std::fprintf(stderr, "no input device%s%s\n", list.error.empty() ? "" : ": ",
                   list.error.c_str());
      return 1;
    }
    o.uid = list.devices.front().uid;
  }
  coreaudio::FindDeviceResult found = coreaudio::FindDeviceByUID(o.uid);
  if (!found.error.empty() || !found.found) {
    std::fprintf(stderr, "input device not found: %s%s%s\n", o.uid.c_str(),
                 found.error.empty() ? "" : ": ", found.error.c_str());
    return 1;
  }
  coreaudio::NewInputResult in = coreaudio::NewInputFromDevice(found.device, o.rate);
  if (!in.error.empty()) {
    std::fprintf(stderr, "%s\n", in.error.c_str());
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  if (std::string err = in.device->Start(); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    in.device->Close();
    return 1;
  }
  Recording rec = Record(in.device->Frames(), o.seconds, [&] {
    in.device->Stop();
    in.device->Close();
  });
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return Report(rec, in.device->DroppedFrames(), o, elapsed);
}

int System(const Options& o) {
  if (!screencapturekit::HasPermission()) screencapturekit::RequestPermission();
  screencapturekit::NewSCKResult c =
      screencapturekit::NewSCKCapture(screencapturekit::AudioModeSystem, o.rate, "");
  if (!c.error.empty()) {
    std::fprintf(stderr, "%s\n", c.error.c_str());
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();
  if (std::string err = c.capture->Start(); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    c.capture->Close();
    return 1;
  }
  Recording rec = Record(c.capture->SystemFrames(), o.seconds, [&] {
    c.capture->Stop();
    c.capture->Close();
  });
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return Report(rec, c.capture->DroppedFrames(), o, elapsed);
}

}  // namespace

int main(int argc, char** argv) {
  quendra::base::InitLogging();
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  if (cmd == "list") {
    if (argc != 3) return Usage();
    return List(argv[2]);
  }
  if (cmd == "mics") return argc == 2 ? Mics() : Usage();
  if (cmd == "mic" || cmd == "system") {
    std::optional<Options> o = ParseOptions(argc, argv, 2);
    if (!o || (cmd == "system" && !o->uid.empty())) return Usage();
    return cmd == "mic" ? Mic(*o) : System(*o);
  }
  return Usage();
}
