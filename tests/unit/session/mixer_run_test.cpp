// The mixer's task: it takes both sources' queued frames on its tick, mixes
// and sends them, and writes each side and the mix to the debug files.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log_capture.h"
#include "core/audio_mixer.h"
#include "support/temp_dir.h"

namespace quendra::core {
namespace {

using capture::Frame;
using capture::FrameQueuePtr;

Frame Block(std::vector<int16_t> samples) { return Frame{std::move(samples), {}, "src"}; }

std::vector<int16_t> Ramp(int16_t from, size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = int16_t(from + int(i));
  return v;
}

// What the mixer sent, with a wait until enough samples came.
class Sent {
 public:
  audioMixer::SendFn Fn() {
    return [this](const base::ContextPtr&, Frame f) {
      std::lock_guard lock(mu_);
      EXPECT_EQ(f.source, "mixed");
      samples_.insert(samples_.end(), f.samples.begin(), f.samples.end());
      cv_.notify_all();
      return base::Error{};
    };
  }
  std::vector<int16_t> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] { return samples_.size() >= n; }));
    return samples_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int16_t> samples_;
};

std::vector<int16_t> WavSamples(const std::filesystem::path& p) {
  const std::string bytes = testing::ReadFileText(p);
  std::vector<int16_t> out;
  for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
    out.push_back(int16_t(uint16_t(uint8_t(bytes[i])) | uint16_t(uint8_t(bytes[i + 1])) << 8));
  }
  return out;
}

// Blocks queued in bursts on both sides (five 10 ms microphone blocks, three
// 20 ms system blocks, all before a tick) are all taken and mixed in order;
// what one side has beyond the other goes out alone at a later tick. The
// debug files get each side as it came and the mix as it was sent.
TEST(MixerRun, BurstsFromBothSidesAreMixedInOrder) {
  testing::TempDir dir("quendra-mixer");
  Sent sent;
  auto m = newAudioMixer(16000, sent.Fn());
  auto writer = [&](const char* name) {
    auto w = newWavDebugWriter((dir.path() / name).string(), 16000);
    EXPECT_FALSE(w.err);
    return std::move(w.writer);
  };
  m->debugMic = writer("mic.wav");
  m->debugSys = writer("sys.wav");
  m->debugMixed = writer("mixed.wav");
  FrameQueuePtr mic = capture::NewFrameQueue(), sys = capture::NewFrameQueue();
  std::vector<int16_t> micAll, sysAll;
  for (int i = 0; i < 5; ++i) {
    auto s = Ramp(int16_t(1000 * i), 160);
    micAll.insert(micAll.end(), s.begin(), s.end());
    ASSERT_EQ(mic->TryOffer(Block(s)), base::OfferResult::kOk);
  }
  for (int i = 0; i < 3; ++i) {
    auto s = std::vector<int16_t>(320, int16_t(-7 * (i + 1)));
    sysAll.insert(sysAll.end(), s.begin(), s.end());
    ASSERT_EQ(sys->TryOffer(Block(s)), base::OfferResult::kOk);
  }
  auto run = base::WithCancel(base::Context::Background());
  std::thread task([&] { m->run(run.ctx, mic, sys); });
  const std::vector<int16_t> out = sent.WaitFor(sysAll.size());
  run.cancel();
  task.join();
  m->close();

  std::vector<int16_t> want(sysAll.size());
  for (size_t i = 0; i < want.size(); ++i)
    want[i] = int16_t((i < micAll.size() ? micAll[i] : 0) + sysAll[i]);
  EXPECT_EQ(out, want);
  EXPECT_EQ(WavSamples(dir.path() / "mic.wav"), micAll);
  EXPECT_EQ(WavSamples(dir.path() / "sys.wav"), sysAll);
  EXPECT_EQ(WavSamples(dir.path() / "mixed.wav"), want);
}

// A source whose queue closes (its capture stopped) leaves the other one
// going out alone and unchanged; the close is reported once, not every tick.
TEST(MixerRun, AClosedSourceLeavesTheOtherAlone) {
  base::LogCapture logs;
  Sent sent;
  auto m = newAudioMixer(16000, sent.Fn());
  FrameQueuePtr mic = capture::NewFrameQueue(), sys = capture::NewFrameQueue();
  mic->Close();
  auto run = base::WithCancel(base::Context::Background());
  std::thread task([&] { m->run(run.ctx, mic, sys); });
  std::vector<int16_t> sysAll;
  for (int i = 0; i < 6; ++i) {
    auto s = Ramp(int16_t(-3000 + 500 * i), 320);
    sysAll.insert(sysAll.end(), s.begin(), s.end());
    ASSERT_EQ(sys->TryOffer(Block(s)), base::OfferResult::kOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a block per tick, as captured
  }
  EXPECT_EQ(sent.WaitFor(sysAll.size()), sysAll);
  run.cancel();
  task.join();
  const auto lines = logs.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("[audioMixer] mic channel closed after 0 frames") !=
                                   std::string::npos;
                          }),
            1);
  EXPECT_TRUE(logs.Contains("[audioMixer] system feed done after 6 frames"));
  EXPECT_TRUE(logs.Contains("[audioMixer] mixer stopped after"));
}

}  // namespace
}  // namespace quendra::core
