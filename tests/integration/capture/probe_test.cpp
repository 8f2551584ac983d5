// The capture probe against a private PulseAudio daemon: the device list,
// and microphone and system audio recorded at the session rate.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "pulse_daemon.h"
#include "support/process.h"

namespace quendra::capture::pulsetest {
namespace {

using quendra::testing::ChildProcess;

struct Summary {
  long frames = 0, samples = 0, dropped = 0, peak = 0;
  double first = -1;  // seconds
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
      R"(frames=(\d+) samples=(\d+) dropped=(\d+) peak=(\d+) .* first=(-?[\d.]+))");
  for (const std::string& line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, re)) {
      return Summary{std::stol(m[1]), std::stol(m[2]), std::stol(m[3]), std::stol(m[4]),
                     std::stod(m[5])};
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
// each capture hears its own tone at the right rate, and not the other, with
// not a sample lost or repeated, and the sound server hands it over as it
// comes rather than in the blocks of a source left at the players' latency.
TEST_F(ProbeTest, MicrophoneAndSystemAudioAreCapturedApart) {
  WriteSteppedToneWav(Path("mic-tone.wav"), 440, 60);
  WriteSteppedToneWav(Path("system-tone.wav"), 1000, 60);
  auto mic_player = Play(Path("mic-tone.wav"), "micsink");
  auto system_player = Play(Path("system-tone.wav"), "");
  AwaitSound({"mic", "--uid", "fakemic", "--rate", "16000"});
  AwaitSound({"system", "--rate", "16000"});

  // Long enough for several seconds of audio after the sink's start-up
  // block, however late the first audio comes on a busy machine.
  const std::string mic_wav = Path("mic.wav"), system_wav = Path("system.wav");
  ChildProcess mic({QUENDRA_PROBE, "mic", "--uid", "fakemic", "--rate", "16000", "--seconds", "8",
                    "--wav", mic_wav});
  ChildProcess system(
      {QUENDRA_PROBE, "system", "--rate", "16000", "--seconds", "8", "--wav", system_wav});

  // While they record, the server runs both sinks, and so the sources
  // recorded, at a low latency: left at the players' (2 s), a source hands
  // its audio over in blocks of that length, the first up to 2 s late. Asked
  // of the server, as the hand-over times would also show a busy machine.
  std::map<std::string, long> lowest;  // the lowest seen of each sink, in us
  const auto low = [&](const char* sink) {
    return lowest.count(sink) != 0 && lowest[sink] <= 100'000;
  };
  while (!(low("micsink") && low("testsink")) &&
         !(mic.Wait(std::chrono::milliseconds(0)) && system.Wait(std::chrono::milliseconds(0)))) {
    for (const auto& [sink, latency] : ConfiguredSinkLatencies()) {
      lowest[sink] = lowest.count(sink) != 0 ? std::min(lowest[sink], latency) : latency;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(low("micsink") && low("testsink"))
      << "lowest sink latencies (us) while recording: " << ::testing::PrintToString(lowest);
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
    ASSERT_GE(summary->first, 0) << "no audio arrived";
    Wav w = ReadWav(c.wav);
    ASSERT_EQ(w.rate, 16000);
    EXPECT_EQ(long(w.samples.size()), summary->samples);
    // After the converter's start.
    const size_t skip = 1600;
    // The tone's level rises once a second of its own: a second of samples
    // apart in a recording at the right rate that lost or repeated nothing
    // in between (a block of audio is 10 ms: 160 samples).
    const std::vector<double> rises = LevelRises(w.samples, w.rate, c.own, skip);
    EXPECT_GE(rises.size(), 4u) << "too few level steps recorded";
    std::string apart;
    bool whole_seconds = true;
    for (size_t i = 1; i < rises.size(); ++i) {
      const double samples = rises[i] - rises[i - 1];
      whole_seconds = whole_seconds && std::abs(samples - w.rate) <= 2;
      apart += " " + std::to_string(samples);
    }
    EXPECT_TRUE(whole_seconds) << "samples between the tone's rises, 16000 each:" << apart;
    // Judged in 0.3 s windows: a wrong rate, a wrong conversion or a leak of
    // the other source shows in every window; a window that straddles a
    // level step measures a level between the two.
    const size_t window = 4800;
    int windows = 0;
    std::string bad;
    for (size_t at = skip; at + window <= w.samples.size(); at += window) {
      const std::vector<int16_t> part(w.samples.begin() + long(at),
                                      w.samples.begin() + long(at + window));
      const double freq = ZeroCrossingFrequency(part, w.rate, 0);
      const double own = ToneAmplitude(part, w.rate, c.own, 0);
      const double other = ToneAmplitude(part, w.rate, c.other, 0);
      ++windows;
      if (std::abs(freq - c.own) > c.own * 0.02 || own < kLowLevel - 0.02 ||
          own > kHighLevel + 0.02 || other >= own / 100) {
        bad += " [at " + std::to_string(at) + ": " + std::to_string(freq) + " Hz, own " +
               std::to_string(own) + ", other " + std::to_string(other) + "]";
      }
    }
    EXPECT_GE(windows, 8);
    EXPECT_EQ(bad, "") << "windows not of the own tone alone";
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
