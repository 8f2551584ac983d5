/*
 * Starts one PulseAudio daemon for this test process in a fresh temporary folder and takes on the
 * environment its start script prints, so libpulse and child processes reach it. The folder is
 * published through a namespace global for the static Dir(), and TearDown stops the daemon and
 * deletes the folder. The rest writes sine-tone WAVs through one shared writer and measures
 * recordings: level rises, zero-crossing frequency and tone amplitude.
 */
#include "pulse_daemon.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <regex>

#include "support/process.h"

namespace quendra::capture::pulsetest {
namespace {

// Copy of dir_ for the static Dir(); it stays empty until SetUp has made the folder.
std::string g_dir;

// Every test binary of this folder gets the daemon; gtest owns the object.
[[maybe_unused]] ::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new PulseDaemonEnvironment);

}  // namespace

const std::string& PulseDaemonEnvironment::Dir() { return g_dir; }

void PulseDaemonEnvironment::SetUp() {
  char tmpl[] = "/tmp/quendra-pulse-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
  // literal pointer.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  g_dir = dir_;
  // The daemon is also stopped when this process ends some other way.
  quendra::testing::ChildProcess start(
      {"/bin/sh", QUENDRA_PULSE_SCRIPT, "start", dir_, std::to_string(getpid())});
  // The wait is bounded at 30 s; an empty result means the script had not finished by then.
  auto rc = start.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(rc.has_value()) << "the daemon script did not finish";
  ASSERT_EQ(*rc, 0) << ::testing::PrintToString(start.StderrLines());
  // Each NAME=value line of the script's output becomes an environment variable here, overwriting
  // any old one. The split is at the first '=', so values may hold '='; other lines are skipped.
  for (const std::string& line : start.StdoutLines()) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
  }
  // Audio tests here always use the daemon.
  unsetenv("QUENDRA_AUDIO_BACKEND");
}

void PulseDaemonEnvironment::TearDown() {
  // Empty when SetUp failed before making the folder; then there is no daemon to stop and nothing
  // to delete.
  if (dir_.empty()) return;
  quendra::testing::ChildProcess stop({"/bin/sh", QUENDRA_PULSE_SCRIPT, "stop", dir_});
  stop.Wait(std::chrono::seconds(30));
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing during teardown.
  std::filesystem::remove_all(dir_, ec);
}

namespace {

// A 16-bit WAV of a sine tone whose level is `level(i)` at frame i.
template <typename Level>
void WriteWav(const std::string& path, double frequency, double seconds, int rate, int channels,
              Level level) {
  // Truncated to whole frames: 60 s at 44100 Hz gives 2,646,000 frames.
  const auto frames = size_t(seconds * rate);
  std::ofstream out(path, std::ios::binary);
  auto le32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto le16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = uint32_t(frames * channels * 2);
  out.write("RIFF", 4);
  // The RIFF size counts the 36 header bytes after this field plus the data; one stereo second at
  // 44100 Hz has 176400 data bytes, so 176436.
  le32(36 + bytes);
  out.write("WAVEfmt ", 8);
  le32(16);
  // Format 1 is integer PCM, followed by channels, rate, bytes per second, bytes per frame and
  // bits per sample.
  le16(1);
  le16(uint16_t(channels));
  le32(uint32_t(rate));
  le32(uint32_t(rate * channels * 2));
  le16(uint16_t(channels * 2));
  le16(16);
  out.write("data", 4);
  le32(bytes);
  for (size_t i = 0; i < frames; ++i) {
    // Every channel of a frame gets the same sample; at amplitude 0.5 the peak is about 16384.
    const auto s = int16_t(std::lround(
        level(i) * 32767 * std::sin(2 * std::numbers::pi * frequency * double(i) / rate)));
    for (int c = 0; c < channels; ++c) le16(uint16_t(s));
  }
}

}  // namespace

void WriteToneWav(const std::string& path, double frequency, double seconds, int rate, int channels,
                  double amplitude) {
  WriteWav(path, frequency, seconds, rate, channels, [&](size_t) { return amplitude; });
}

void WriteSteppedToneWav(const std::string& path, double frequency, double seconds) {
  constexpr int kRate = 44100;
  WriteWav(path, frequency, seconds, kRate, 2,
           [](size_t i) { return (i / (kRate / 2)) % 2 == 0 ? kLowLevel : kHighLevel; });
}

std::vector<double> LevelRises(const std::vector<int16_t>& samples, int rate, double frequency,
                               size_t skip) {
  // The mean square over about 25 ms, a whole number of the tone's periods
  // so that the wave itself does not ripple it; it passes the midpoint
  // between the two levels' where the window straddles a step evenly.
  const auto width = size_t(std::lround(std::round(0.025 * frequency) * rate / frequency));
  if (width == 0 || samples.size() < skip + width + 1) return {};
  // Prefix sums of squares give each window's mean square from two lookups.
  std::vector<double> sums(samples.size() + 1, 0);
  for (size_t i = 0; i < samples.size(); ++i) {
    const double x = samples[i] / 32767.0;
    sums[i + 1] = sums[i] + x * x;
  }
  auto mean_square = [&](size_t from) { return (sums[from + width] - sums[from]) / double(width); };
  // A sine of amplitude A has a mean square of A²/2, so the midpoint is (0.2116 + 0.2916) / 4 =
  // 0.1258.
  const double mid = (kLowLevel * kLowLevel + kHighLevel * kHighLevel) / 4;
  std::vector<double> rises;
  for (size_t i = skip; i + 1 + width <= samples.size(); ++i) {
    const double a = mean_square(i), b = mean_square(i + 1);
    // A rise is placed at the window's centre plus the linear fraction of the step from i to i+1
    // at which the midpoint is crossed.
    if (a < mid && b >= mid) rises.push_back(double(i) + double(width) / 2 + (mid - a) / (b - a));
  }
  return rises;
}

std::map<std::string, long> ConfiguredSinkLatencies() {
  quendra::testing::ChildProcess pactl({"/usr/bin/pactl", "list", "sinks"}, {"LC_ALL=C"});
  std::map<std::string, long> latencies;
  // A failed or timed-out pactl yields an empty map.
  if (pactl.Wait(std::chrono::seconds(30)) != 0) return latencies;
  static const std::regex name(R"(^\s*Name: (\S+)$)");
  static const std::regex latency(R"(^\s*Latency: \d+ usec, configured (\d+) usec$)");
  std::string sink;
  for (const std::string& line : pactl.StdoutLines()) {
    std::smatch m;
    if (std::regex_match(line, m, name)) {
      sink = m[1];
    } else if (std::regex_match(line, m, latency) && !sink.empty()) {
      latencies[sink] = std::stol(m[1]);
    }
  }
  return latencies;
}

Wav ReadWav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Wav w;
  // An unreadable file gives the default Wav: rate 0 and no samples.
  if (bytes.size() < 44 || std::string(bytes.data(), 4) != "RIFF") return w;
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  uint16_t channels, bits;
  std::memcpy(&channels, bytes.data() + 22, 2);
  std::memcpy(&bits, bytes.data() + 34, 2);
  // Fixed offsets of the 44-byte header: only mono 16-bit files whose data chunk follows a 16-byte
  // fmt chunk are read.
  if (channels != 1 || bits != 16 || std::string(bytes.data() + 36, 4) != "data") return w;
  w.rate = int(u32(24));
  // The declared data size is clamped to the bytes present, and an odd last byte is dropped.
  const size_t n = std::min<size_t>(u32(40), bytes.size() - 44) / 2;
  w.samples.resize(n);
  std::memcpy(w.samples.data(), bytes.data() + 44, n * 2);
  return w;
}

double ZeroCrossingFrequency(const std::vector<int16_t>& samples, int rate, size_t skip) {
  if (samples.size() <= skip + 1) return 0;
  int crossings = 0;
  for (size_t i = skip + 1; i < samples.size(); ++i) {
    if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  const double seconds = double(samples.size() - skip - 1) / rate;
  // Each period has two sign changes, so 2000 crossings in one second give 1000 Hz.
  return crossings / 2.0 / seconds;
}

double ToneAmplitude(const std::vector<int16_t>& samples, int rate, double frequency, size_t skip) {
  if (samples.size() <= skip) return 0;
  const double w = 2 * std::numbers::pi * frequency / rate;
  double re = 0, im = 0;
  for (size_t i = skip; i < samples.size(); ++i) {
    const double x = samples[i] / 32767.0;
    re += x * std::cos(w * double(i));
    im -= x * std::sin(w * double(i));
  }
  // A full-scale sine over whole periods sums to about N/2, so the factor of 2/N makes that case
  // 1.
  return 2 * std::hypot(re, im) / double(samples.size() - skip);
}

}  // namespace quendra::capture::pulsetest
