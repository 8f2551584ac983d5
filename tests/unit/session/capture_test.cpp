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
using testing::FakeIngest;
using testing::FakeRealtime;
using testing::Recorder;

virt::Signal Constant(double v) {
  virt::Signal s;
  s.kind = virt::Signal::Kind::kConstant;
  s.value = v;
  return s;
}

enum class MicState { kWorks, kFailsToStart, kAbsent };

class CaptureTest : public ::testing::Test {
 protected:
  // The platform from now on: the test microphone (unless absent) playing
  // `mic`, and system audio playing `system` when given.
  void Platform(double mic, std::optional<double> system, bool screenPermission = true,
                MicState micState = MicState::kWorks) {
    virt::Description d;
    if (micState != MicState::kAbsent) {
      virt::Device dev;
      dev.id = 3;
      dev.uid = "test-mic";
      dev.name = "Test Mic";
      dev.input_streams = {1};
      dev.nominal_rate = 16000;
      dev.signal = Constant(mic);
      dev.fail_start = micState == MicState::kFailsToStart;
      d.devices.push_back(dev);
    }
    d.system.format = {16000,
                       platform::audio::kFormatFlagIsFloat | platform::audio::kFormatFlagIsPacked,
                       4, 1, 32};
    if (system) d.system.signal = Constant(*system);
    d.screen_permission = screenPermission;
    d.paced = true;
    d.block_ms = 10;
    backend_ = virt::VirtualBackend::Create(d);
    platform::audio::SetBackend(backend_);
  }
  // The platform, and a session manager whose audio choice matches it.
  void Install(double mic, std::optional<double> system, bool screenPermission = true,
               MicState micState = MicState::kWorks) {
    Platform(mic, system, screenPermission, micState);
    Config c = testing::TestConfig();
    c.session.mic_device = "";
    c.session.system_audio_enabled = system.has_value();
    sm_ = NewSessionManager(c);
    sm_->SetRealtimeFactoryForTesting([this](const base::ContextPtr&, const stream::RealtimeConfig&,
                                             std::shared_ptr<stream::RealtimeHandler>) {
      realtime_ = std::make_shared<FakeRealtime>(rec_);
      return RealtimeStreamResult{realtime_, {}};
    });
    sm_->SetIngestFactoryForTesting([this](const base::ContextPtr&, const stream::Config&) {
      ingest_ = std::make_shared<FakeIngest>(rec_);
      return IngestStreamResult{ingest_, {}};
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
  std::shared_ptr<FakeRealtime> realtime_;
  std::shared_ptr<FakeIngest> ingest_;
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

// A start with no source at all fails with what the user is told, and
// leaves nothing behind: the connection it made is ended in order, no
// subscriber set, no capture, no spool, nothing marked connected or started;
// the next start, with a source, works.
TEST_F(CaptureTest, AStartWithNoSourceFailsSayingWhyAndLeavesNothingBehind) {
  const std::string kLead = "No microphone or system audio could be opened: ";
  struct Case {
    const char* name;
    bool device;       // the machine has the test microphone
    bool failStart;    // which refuses to start
    const char* uid;   // configured microphone ("" for the first listed)
    bool system;       // system audio enabled
    bool systemFails;  // and its start refused
    bool listFails;    // the device list cannot be read
    std::string want;
  };
  const Case cases[] = {
      {"no device", false, false, "", false, false, false,
       "no input device, and system audio is off"},
      {"not found", true, false, "missing-uid", false, false, false,
       "the microphone \"missing-uid\" was not found, and system audio is off"},
      {"mic fails", true, true, "", false, false, false,
       "the microphone \"Test Mic\" failed to start, and system audio is off"},
      {"both fail", true, true, "", true, true, false,
       "the microphone \"Test Mic\" failed to start, and system audio failed to start"},
      {"no list", true, false, "", false, false, true,
       "the input devices could not be listed (list devices size: osstatus=-10), and system "
       "audio is off"},
  };
  for (const Case& tc : cases) {
    for (bool copilot : {true, false}) {
      SCOPED_TRACE(std::string(tc.name) + (copilot ? " copilot" : " recording"));
      realtime_.reset();
      ingest_.reset();
      Install(0.25, tc.system ? std::optional<double>(0.5) : std::nullopt, true,
              tc.device ? (tc.failStart ? MicState::kFailsToStart : MicState::kWorks)
                        : MicState::kAbsent);
      Config c = sm_->GetConfig();
      c.session.mic_device = tc.uid;
      sm_->UpdateSessionConfig(c.session);
      if (tc.systemFails) backend_->Fail(virt::Step::kStartCapture, -15, "refused");
      if (tc.listFails) backend_->Fail(virt::Step::kDeviceListSize, -10);
      auto follower = sm_->FollowRealtimeEvents();
      capture::FlushAudioLog();
      logs_.Clear();
      const size_t sent = rec_->Frames().size();

      const Error err = copilot ? sm_->StartCopilot(bg_, "a", "b", "", "", 4) : sm_->Start(bg_);
      ASSERT_EQ(err.text(), kLead + tc.want);
      const std::string id = sm_->SessionID();
      EXPECT_EQ(id.size(), 32u);
      EXPECT_FALSE(sm_->Active());
      EXPECT_FALSE(sm_->CopilotMode());
      // The connection made before capture started is ended in order.
      if (copilot) {
        ASSERT_NE(realtime_, nullptr);
        EXPECT_TRUE(realtime_->stopped);
      } else {
        ASSERT_NE(ingest_, nullptr);
        EXPECT_TRUE(ingest_->stopped());
        EXPECT_FALSE(std::filesystem::exists(SpoolDir(id)));
      }
      EXPECT_EQ(sm_->SubscribeRealtimeEvents(), nullptr);
      if (copilot) {
        // Woken by the start, it is handed no channel of a call that never ran.
        EXPECT_EQ(sm_->JoinRealtimeEvents(follower), nullptr);
      }
      const Telemetry t = sm_->TelemetrySnapshot();
      EXPECT_FALSE(t.StreamConnected);
      EXPECT_EQ(t.StartedAt, TimePoint{});
      EXPECT_EQ(t.MicLevel, kMinusInf);
      EXPECT_EQ(sm_->LiveTasksForTesting(), 0);
      EXPECT_EQ(backend_->LiveInputUnits(), 0);
      EXPECT_EQ(backend_->LiveSystemStreams(), 0);
      EXPECT_FALSE(Logged("[startCapture] Capture started successfully"));
      EXPECT_TRUE(Logged("[startCapture] Neither mic nor system audio — nothing to send"));
      if (copilot) {
        EXPECT_TRUE(Logged("[StartCopilot] Failed to start capture: " + kLead + tc.want));
      }
      EXPECT_EQ(rec_->Frames().size(), sent);

      // With a microphone that works the next start of the same manager
      // works: nothing of the failed one is in its way.
      Platform(0.25, std::nullopt);
      c.session.mic_device = "";
      c.session.system_audio_enabled = false;
      sm_->UpdateSessionConfig(c.session);
      const size_t before = rec_->Frames().size();
      ASSERT_FALSE(copilot ? sm_->StartCopilot(bg_, "a", "b", "", "", 4) : sm_->Start(bg_));
      EXPECT_TRUE(sm_->Active());
      EXPECT_TRUE(rec_->WaitFor(before + 3));
      ASSERT_FALSE(sm_->Stop(bg_));
      sm_->UnfollowRealtimeEvents(follower);
    }
  }
}

// One source that opens is enough: the call starts with it, as it always did.
TEST_F(CaptureTest, OneWorkingSourceStartsTheCall) {
  struct Case {
    const char* name;
    MicState mic;
    bool systemFails;
    const char* line;
    const char* label;
  };
  const Case cases[] = {
      {"mic fails, system opens", MicState::kFailsToStart, false,
       "[startCapture] System only — sending directly", "system"},
      {"no mic, system opens", MicState::kAbsent, false,
       "[startCapture] System only — sending directly", "system"},
      {"system fails, mic opens", MicState::kWorks, true,
       "[startCapture] Mic only — sending directly", "mic"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Install(0.25, 0.5, true, tc.mic);
    if (tc.systemFails) backend_->Fail(virt::Step::kStartCapture, -15, "refused");
    const size_t before = rec_->Frames().size();
    ASSERT_FALSE(sm_->StartCopilot(bg_, "a", "b", "", "", 4));
    EXPECT_TRUE(sm_->Active());
    ASSERT_TRUE(rec_->WaitFor(before + 3));
    ASSERT_FALSE(sm_->Stop(bg_));
    EXPECT_TRUE(Logged(tc.line));
    EXPECT_TRUE(Logged("[startCapture] Capture started successfully"));
    const auto frames = rec_->Frames();
    for (size_t i = before; i < frames.size(); ++i) EXPECT_EQ(frames[i].source, tc.label);
  }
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
