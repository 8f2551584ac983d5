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
  double first = -1, gap = 0;  // seconds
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
  static const std::regex re(
      R"(frames=(\d+) samples=(\d+) dropped=(\d+) peak=(\d+) .* first=(-?[\d.]+) gap=([\d.]+))");
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, re)) {
      return Summary{std::stol(m[1]), std::stol(m[2]), std::stol(m[3]),
                     std::stol(m[4]), std::stod(m[5]), std::stod(m[6])};
    }
  }
  return std::nullopt;
}

class ProbeTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) { return PulseDaemonEnvironment::Dir() + "/" + name; }

  // Plays a tone into a sink (the default sink when `sink` is empty) with the
  // player's default buffers, as media players run: the server then runs the
  // sink, and so its monitor, at a latency of about 2 s unless the capture
  // asks for a low one.
  std::unique_ptr<ChildProcess> Play(const std::string& wav, const std::string& sink) {
    std::vector<std::string> argv = {"/usr/bin/paplay"};
    if (!sink.empty()) argv.push_back("--device=" + sink);
    argv.push_back(wav);
    return std::make_unique<ChildProcess>(argv);
  }

  // Captures until one hears the tone: the players are running. A null sink
  // cannot take back the block it rendered ahead at the players' latency, so
  // the first audio of each capture comes when that block ends (up to 2 s).
  void AwaitSound(const std::vector<std::string>& capture) {
    for (int i = 0; i < 10; ++i) {
      std::vector<std::string> args = capture;
      args.insert(args.end(), {"--seconds", "2.5"});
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
// sink, both from players with default buffers, recorded at the same time:
// each capture hears its own tone at the right rate, and not the other, and
// once audio flows it keeps flowing in real time rather than in the bursts
// of a source left at the players' latency.
TEST_F(ProbeTest, MicrophoneAndSystemAudioAreCapturedApart) {
  WriteToneWav(Path("mic-tone.wav"), 440, 60);
  WriteToneWav(Path("system-tone.wav"), 1000, 60);
  auto mic_player = Play(Path("mic-tone.wav"), "micsink");
  auto system_player = Play(Path("system-tone.wav"), "");
  AwaitSound({"mic", "--uid", "fakemic", "--rate", "16000"});
  AwaitSound({"system", "--rate", "16000"});

  // Long enough for 3 s of audio after the sink's start-up block.
  constexpr double kSeconds = 5;
  const std::string mic_wav = Path("mic.wav"), system_wav = Path("system.wav");
  ChildProcess mic({QUENDRA_PROBE, "mic", "--uid", "fakemic", "--rate", "16000", "--seconds", "5",
                    "--wav", mic_wav});
  ChildProcess system(
      {QUENDRA_PROBE, "system", "--rate", "16000", "--seconds", "5", "--wav", system_wav});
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
    // A source at the players' latency hands over 2 s at a time, the first
    // up to 2 s late; at a low latency a frame comes every few milliseconds.
    ASSERT_GE(summary->first, 0) << "no audio arrived";
    EXPECT_LT(summary->first, 2.5);
    EXPECT_LT(summary->gap, 1.0);
    Wav w = ReadWav(c.wav);
    ASSERT_EQ(w.rate, 16000);
    EXPECT_EQ(long(w.samples.size()), summary->samples);
    const double flowing = kSeconds - summary->first;
    EXPECT_NEAR(double(w.samples.size()), 16000 * flowing, 16000 * flowing * 0.05);
    // Judged in 0.3 s windows after the converter's start: a wrong rate, a
    // wrong conversion or a leak shows in every window, while a player that
    // was starved by a busy machine (paplay is outside our control) mangles
    // only the windows it touched.
    const size_t skip = 1600, window = 4800;
    int windows = 0, good = 0;
    std::string bad;
    for (size_t at = skip; at + window <= w.samples.size(); at += window) {
      const std::vector<int16_t> part(w.samples.begin() + long(at),
                                      w.samples.begin() + long(at + window));
      const double freq = ZeroCrossingFrequency(part, w.rate, 0);
      const double own = ToneAmplitude(part, w.rate, c.own, 0);
      const double other = ToneAmplitude(part, w.rate, c.other, 0);
      ++windows;
      if (std::abs(freq - c.own) <= c.own * 0.02 && std::abs(own - 0.5) <= 0.05 &&
          other < own / 100) {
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
