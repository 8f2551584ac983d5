// Capture orchestration and monitoring on the virtual audio platform.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "base/log_capture.h"
#include "capture/audio_log.h"
#include "core/session_manager.h"
#include "fakes.h"
#include "platform/audio/virtual/virtual_backend.h"

namespace quendra::core {
namespace {

namespace virt = platform::audio::virt;
using testing::FakeRealtime;
using testing::Recorder;

virt::Signal Constant(double v) {
  virt::Signal s;
  s.kind = virt::Signal::Kind::kConstant;
  s.value = v;
  return s;
}

class CaptureTest : public ::testing::Test {
 protected:
  void Install(double mic, std::optional<double> system, bool screenPermission = true) {
    virt::Description d;
    virt::Device dev;
    dev.id = 3;
    dev.uid = "test-mic";
    dev.name = "Test Mic";
    dev.input_streams = {1};
    dev.nominal_rate = 16000;
    dev.signal = Constant(mic);
    d.devices.push_back(dev);
    d.system.format = {16000,
                       platform::audio::kFormatFlagIsFloat | platform::audio::kFormatFlagIsPacked,
                       4, 1, 32};
    if (system) d.system.signal = Constant(*system);
    d.screen_permission = screenPermission;
    d.paced = true;
    d.block_ms = 10;
    backend_ = virt::VirtualBackend::Create(d);
    platform::audio::SetBackend(backend_);
    Config c = testing::TestConfig();
    c.session.mic_device = "";
    c.session.system_audio_enabled = system.has_value();
    sm_ = NewSessionManager(c);
    sm_->SetRealtimeFactoryForTesting([this](const base::ContextPtr&, const stream::RealtimeConfig&,
                                             std::shared_ptr<stream::RealtimeHandler>) {
      return RealtimeStreamResult{std::make_shared<FakeRealtime>(rec_), {}};
    });
  }
  void TearDown() override {
    sm_.reset();
    capture::FlushAudioLog();
    platform::audio::SetBackend(nullptr);
  }
  bool Logged(const std::string& text) {
    capture::FlushAudioLog();
    return logs_.Contains(text);
  }

  base::LogCapture logs_;
  std::shared_ptr<virt::VirtualBackend> backend_;
  std::shared_ptr<SessionManager> sm_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  base::ContextPtr bg_ = base::Context::Background();
};

TEST_F(CaptureTest, TwoSourcesAreMixedAsClampedSums) {
  Install(0.75, 0.5);  // 24575 + 16384 overflows: the sum clamps at 32767
  ASSERT_FALSE(sm_->StartCopilot(bg_, "a", "b", "", "", 4));
  ASSERT_TRUE(rec_->WaitFor(20));
  ASSERT_FALSE(sm_->Stop(bg_));
  EXPECT_EQ(backend_->RunningInputUnits(), 0);
  EXPECT_EQ(backend_->RunningSystemStreams(), 0);
  EXPECT_EQ(sm_->LiveTasksForTesting(), 0);
  size_t clamped = 0, total = 0;
  for (const auto& f : rec_->Frames()) {
    EXPECT_EQ(f.source, "mixed");
    for (int16_t s : f.samples) {
      // A tick where one side had nothing yet sends the other side alone.
      EXPECT_TRUE(s == 32767 || s == 24575 || s == 16384) << s;
      clamped += s == 32767;
      ++total;
    }
  }
  EXPECT_GT(clamped * 2, total);
  EXPECT_TRUE(Logged("[startCapture] Both mic and system active — using audio mixer"));
  // The mixed frames count as microphone. The level is that of the last frame
  // sent, which may be an edge tick with one side alone, so it is compared
  // with that frame rather than with a full mix.
  const auto frames = rec_->Frames();
  ASSERT_FALSE(frames.empty());
  double sum = 0;
  for (int16_t s : frames.back().samples) sum += (s / 32768.0) * (s / 32768.0);
  const double last_level = 20 * std::log10(std::sqrt(sum / frames.back().samples.size()));
  const Telemetry t = sm_->TelemetrySnapshot();
  EXPECT_NEAR(t.MicLevel, last_level, 0.01);
  EXPECT_GT(t.MicLevel, -6.1);
  EXPECT_EQ(t.SystemLevel, kMinusInf);
}

TEST_F(CaptureTest, SystemOnlyFramesGoStraightToTheSendPath) {
  Install(0.25, 0.5);
  Config c = sm_->GetConfig();
  c.session.mic_device = "missing-uid";  // a configured UID that is not found does not fall back
  sm_->UpdateSessionConfig(c.session);
  ASSERT_FALSE(sm_->StartCopilot(bg_, "a", "b", "", "", 4));
  ASSERT_TRUE(rec_->WaitFor(3));
  ASSERT_FALSE(sm_->Stop(bg_));
  EXPECT_TRUE(Logged("[startCapture] Mic device not found: missing-uid"));
  EXPECT_TRUE(Logged("[startCapture] System only — sending directly"));
  for (const auto& f : rec_->Frames()) EXPECT_EQ(f.source, "system");
  EXPECT_NEAR(sm_->TelemetrySnapshot().SystemLevel, -6.02, 0.01);
}

TEST_F(CaptureTest, NoSourceStillStarts) {
  Install(0.25, std::nullopt);
  Config c = sm_->GetConfig();
  c.session.mic_device = "missing-uid";
  sm_->UpdateSessionConfig(c.session);
  ASSERT_FALSE(sm_->StartCopilot(bg_, "a", "b", "", "", 4));
  EXPECT_TRUE(Logged("[startCapture] Capture started successfully"));
  ASSERT_FALSE(sm_->Stop(bg_));
  EXPECT_TRUE(rec_->Frames().empty());
  EXPECT_EQ(sm_->TelemetrySnapshot().MicLevel, kMinusInf);
}

TEST_F(CaptureTest, MonitoringMeasuresWithoutSending) {
  Install(0.5, std::nullopt);  // 0.5 converts to 16384: about -6.02 dBFS
  ASSERT_FALSE(sm_->StartMonitoring(bg_));
  EXPECT_TRUE(sm_->Monitoring());
  while (sm_->TelemetrySnapshot().MicLevel == kMinusInf) std::this_thread::yield();
  EXPECT_NEAR(sm_->TelemetrySnapshot().MicLevel, -6.02, 0.01);
  EXPECT_FALSE(sm_->StartMonitoring(bg_));
  EXPECT_TRUE(Logged("[StartMonitoring] Already active=false or monitoring=true, skipping"));
  sm_->StopMonitoring();
  EXPECT_EQ(backend_->RunningInputUnits(), 0);
  EXPECT_EQ(sm_->TelemetrySnapshot().MicLevel, kMinusInf);
  EXPECT_TRUE(rec_->Frames().empty());
  sm_->StopMonitoring();
  EXPECT_TRUE(Logged("[StopMonitoring] Not monitoring, nothing to stop"));
}

TEST_F(CaptureTest, MonitoringWithoutScreenPermissionStillMeasuresTheMic) {
  Install(0.5, 0.25, /*screenPermission=*/false);
  ASSERT_FALSE(sm_->StartMonitoring(bg_));
  while (sm_->TelemetrySnapshot().MicLevel == kMinusInf) std::this_thread::yield();
  EXPECT_TRUE(Logged("[startMonitorCapture] Failed to start SCK capture:"));
  sm_->StopMonitoring();
}

// A system source that is slow to start (a sound server that takes its time)
// does not hold back the microphone's levels: each source is measured from
// the moment it runs.
TEST_F(CaptureTest, MonitoringMeasuresTheMicWhileTheSystemSourceStarts) {
  Install(0.5, 0.25);  // -6.02 and -12.04 dBFS
  backend_->Hold(virt::Step::kStartCapture);
  std::thread starter([&] { EXPECT_FALSE(sm_->StartMonitoring(bg_)); });
  struct Release {
    virt::VirtualBackend* b;
    std::thread* t;
    ~Release() {
      b->Release(virt::Step::kStartCapture);
      if (t->joinable()) t->join();
    }
  } release{backend_.get(), &starter};
  auto waitFor = [&](double Telemetry::*level) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sm_->TelemetrySnapshot().*level == kMinusInf &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return sm_->TelemetrySnapshot().*level;
  };
  EXPECT_NEAR(waitFor(&Telemetry::MicLevel), -6.02, 0.01)
      << "no mic level while the system source starts";
  EXPECT_EQ(backend_->RunningSystemStreams(), 0);  // still held
  backend_->Release(virt::Step::kStartCapture);
  starter.join();
  EXPECT_NEAR(waitFor(&Telemetry::SystemLevel), -12.04, 0.01);
  sm_->StopMonitoring();
  EXPECT_EQ(backend_->RunningInputUnits(), 0);
  EXPECT_EQ(backend_->RunningSystemStreams(), 0);
}

TEST_F(CaptureTest, SessionStartStopsMonitoringFirst) {
  Install(0.5, std::nullopt);
  ASSERT_FALSE(sm_->StartMonitoring(bg_));
  ASSERT_FALSE(sm_->StartCopilot(bg_, "a", "b", "", "", 4));
  EXPECT_FALSE(sm_->Monitoring());
  EXPECT_EQ(backend_->RunningInputUnits(), 1);  // the session's own, not the monitor's
  ASSERT_TRUE(rec_->WaitFor(3));
  ASSERT_FALSE(sm_->Stop(bg_));
  EXPECT_FALSE(sm_->Monitoring());  // not restarted
  for (const auto& f : rec_->Frames()) EXPECT_EQ(f.source, "mic");
}

}  // namespace
}  // namespace quendra::core
