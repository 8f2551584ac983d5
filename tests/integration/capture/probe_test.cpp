// The capture probe against a private PulseAudio daemon: the device list,
// and microphone and system audio recorded at the session rate.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <regex>
#include <string>

#include "pulse_daemon.h"
#include "support/process.h"

namespace quendra::capture::pulsetest {
namespace {

using quendra::testing::ChildProcess;

struct Summary {
  long frames = 0, samples = 0, dropped = 0, peak = 0;
};

// Runs the probe to the end; its stdout lines.
std::vector<std::string> RunProbe(std::vector<std::string> args) {
  args.insert(args.begin(), QUENDRA_PROBE);
  ChildProcess p(args);
  auto rc = p.Wait(std::chrono::seconds(60));
  EXPECT_TRUE(rc.has_value());
  EXPECT_EQ(rc.value_or(-1), 0) << ::testing::PrintToString(p.StderrLines());
  return p.StdoutLines();
}

std::optional<Summary> ParseSummary(const std::vector<std::string>& lines) {
  static const std::regex re(R"(frames=(\d+) samples=(\d+) dropped=(\d+) peak=(\d+) )");
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, re)) {
      return Summary{std::stol(m[1]), std::stol(m[2]), std::stol(m[3]), std::stol(m[4])};
    }
  }
  return std::nullopt;
}

class ProbeTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return PulseDaemonEnvironment::Dir() + "/" + name; }

  // Plays a tone into a sink (the default sink when `sink` is empty). With
  // 100 ms of buffer the player does not underrun when the machine is busy
  // (an underrun shows up in both recordings as a burst of mangled tone).
  std::unique_ptr<ChildProcess> Play(const std::string& wav, const std::string& sink) {
    std::vector<std::string> argv = {"/usr/bin/paplay", "--latency-msec=100"};
    if (!sink.empty()) argv.push_back("--device=" + sink);
    argv.push_back(wav);
    return std::make_unique<ChildProcess>(argv);
  }

  // A freshly woken null sink renders its first block late; short captures
  // until one hears the tone tell when it is flowing.
  void AwaitSound(const std::vector<std::string>& capture) {
    for (int i = 0; i < 50; ++i) {
      std::vector<std::string> args = capture;
      args.insert(args.end(), {"--seconds", "0.2"});
      auto s = ParseSummary(RunProbe(args));
      ASSERT_TRUE(s);
      if (s->peak > 8000) return;
    }
    FAIL() << "no sound arrived";
  }
};

TEST_F(ProbeTest, ListsTheMicrophoneAndNoMonitor) {
  const auto input = RunProbe({"list", "input"});
  ASSERT_EQ(input.size(), 1u) << ::testing::PrintToString(input);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(input[0], m, std::regex(R"(^id=(\d+) uid=fakemic name=)")))
      << input[0];
  EXPECT_GE(std::stoul(m[1]), 1u);
  EXPECT_EQ(input[0].find(".monitor"), std::string::npos);

  const auto output = RunProbe({"list", "output"});
  std::string all;
  for (const auto& l : output) all += l + "\n";
  EXPECT_NE(all.find("uid=testsink "), std::string::npos) << all;
  EXPECT_NE(all.find("uid=micsink "), std::string::npos) << all;

  const auto mics = RunProbe({"mics"});
  ASSERT_EQ(mics.size(), 1u);
  EXPECT_EQ(mics[0].rfind("uid=fakemic name=", 0), 0u) << mics[0];
  EXPECT_NE(mics[0].find("channels=1 rate=48000"), std::string::npos);
}

// A 440 Hz tone into the microphone sink and a 1000 Hz tone to the default
// sink, recorded at the same time: each capture hears its own tone at the
// right rate and length, and not the other.
TEST_F(ProbeTest, MicrophoneAndSystemAudioAreCapturedApart) {
  WriteToneWav(Path("mic-tone.wav"), 440, 60);
  WriteToneWav(Path("system-tone.wav"), 1000, 60);
  auto mic_player = Play(Path("mic-tone.wav"), "micsink");
  auto system_player = Play(Path("system-tone.wav"), "");
  AwaitSound({"mic", "--uid", "fakemic", "--rate", "16000"});
  AwaitSound({"system", "--rate", "16000"});

  constexpr double kSeconds = 3;
  const std::string mic_wav = Path("mic.wav"), system_wav = Path("system.wav");
  ChildProcess mic({QUENDRA_PROBE, "mic", "--uid", "fakemic", "--rate", "16000", "--seconds", "3",
                    "--wav", mic_wav});
  ChildProcess system(
      {QUENDRA_PROBE, "system", "--rate", "16000", "--seconds", "3", "--wav", system_wav});
  ASSERT_EQ(mic.Wait(std::chrono::seconds(60)).value_or(-1), 0);
  ASSERT_EQ(system.Wait(std::chrono::seconds(60)).value_or(-1), 0);

  struct Check {
    std::string name;
    std::string wav;
    std::vector<std::string> stdout_lines;
    double own, other;
  } checks[] = {
      {"mic", mic_wav, mic.StdoutLines(), 440, 1000},
      {"system", system_wav, system.StdoutLines(), 1000, 440},
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(c.name);
    auto summary = ParseSummary(c.stdout_lines);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->dropped, 0);
    Wav w = ReadWav(c.wav);
    ASSERT_EQ(w.rate, 16000);
    EXPECT_EQ(long(w.samples.size()), summary->samples);
    EXPECT_NEAR(double(w.samples.size()), 16000 * kSeconds, 16000 * kSeconds * 0.05);
    // Judged in 0.3 s windows after the converter's start: a wrong rate, a
    // wrong conversion or a leak shows in every window, while a player that
    // was starved by a busy machine (paplay is outside our control) mangles
    // only the windows it touched.
    const size_t skip = 1600, window = 4800;
    int windows = 0, good = 0;
    std::string bad;
    for (size_t at = skip; at + window <= w.samples.size(); at += window) {
      const std::vector<int16_t> part(w.samples.begin() + long(at), w.samples.begin() + long(at + window));
      const double freq = ZeroCrossingFrequency(part, w.rate, 0);
      const double own = ToneAmplitude(part, w.rate, c.own, 0);
      const double other = ToneAmplitude(part, w.rate, c.other, 0);
      ++windows;
      if (std::abs(freq - c.own) <= c.own * 0.02 && std::abs(own - 0.5) <= 0.05 && other < own / 100) {
        ++good;
      } else {
        bad += " [at " + std::to_string(at) + ": " + std::to_string(freq) + " Hz, own " +
               std::to_string(own) + ", other " + std::to_string(other) + "]";
      }
    }
    EXPECT_GE(windows, 8);
    EXPECT_GE(good * 4, windows * 3) << good << " of " << windows << " windows right;" << bad;
  }
}

TEST_F(ProbeTest, UnknownMicrophoneFails) {
  ChildProcess p({QUENDRA_PROBE, "mic", "--uid", "testsink.monitor", "--seconds", "0.1"});
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)).value_or(-1), 1);
  EXPECT_TRUE(p.WaitForLine(std::regex("input device not found: testsink.monitor"),
                            std::chrono::seconds(5)));
}

}  // namespace
}  // namespace quendra::capture::pulsetest
