// The capture code in this process on the PulseAudio backend, against a
// private daemon: device ids and names, microphone and system-audio capture,
// and teardown while the server's threads deliver.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <future>

#include "base/context.h"
#include "capture/coreaudio/devices.h"
#include "capture/coreaudio/input_device.h"
#include "capture/screencapturekit/microphones.h"
#include "capture/screencapturekit/sck_capture.h"
#include "platform/audio/audio.h"
#include "platform/audio/pulse/pulse_backend.h"
#include "pulse_daemon.h"
#include "support/process.h"

namespace quendra::capture::pulsetest {
namespace {

using quendra::testing::ChildProcess;

class PulseCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::audio::SetBackend(platform::audio::pulse::MakePulseBackend()); }
  void TearDown() override { platform::audio::SetBackend(nullptr); }

  std::unique_ptr<ChildProcess> Play(double frequency, const std::string& sink) {
    const std::string wav =
        PulseDaemonEnvironment::Dir() + "/tone-" + std::to_string(int(frequency)) + ".wav";
    WriteToneWav(wav, frequency, 60);
    // Default buffers, as media players run.
    std::vector<std::string> argv = {"/usr/bin/paplay"};
    if (!sink.empty()) argv.push_back("--device=" + sink);
    argv.push_back(wav);
    return std::make_unique<ChildProcess>(argv);
  }

  // Receives until `samples` samples of sound (not silence) arrived; the
  // frames are answered. Fails after 20 s.
  static std::vector<Frame> ReceiveSound(const FrameQueuePtr& q, size_t samples) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
    std::vector<Frame> frames;
    size_t heard = 0;
    while (heard < samples) {
      auto r = q->Receive(ctx);
      if (r.status != base::RecvStatus::kValue) break;
      const bool sound = std::any_of(r.value->samples.begin(), r.value->samples.end(),
                                     [](int16_t s) { return std::abs(s) > 8000; });
      if (sound) heard += r.value->samples.size();
      frames.push_back(std::move(*r.value));
    }
    cancel();
    EXPECT_GE(heard, samples) << "not enough sound arrived";
    return frames;
  }
};

TEST_F(PulseCaptureTest, DevicesFollowTheServer) {
  coreaudio::ListDevicesResult in = coreaudio::ListDevices("input");
  ASSERT_EQ(in.error, "");
  ASSERT_EQ(in.devices.size(), 1u);  // the monitors are not input devices
  const coreaudio::Device& mic = in.devices[0];
  EXPECT_EQ(mic.uid, "fakemic");
  EXPECT_EQ(mic.name, "Remapped Monitor of Null Output");
  EXPECT_GE(mic.id, 1u);
  EXPECT_EQ(mic.id & platform::audio::pulse::kSinkIdBit, 0u);
  EXPECT_EQ(mic.channels, 2);
  EXPECT_GT(mic.sample_rate, 0);

  coreaudio::ListDevicesResult out = coreaudio::ListDevices("output");
  ASSERT_EQ(out.error, "");
  std::vector<std::string> uids;
  for (const auto& d : out.devices) {
    uids.push_back(d.uid);
    EXPECT_NE(d.id & platform::audio::pulse::kSinkIdBit, 0u);
  }
  EXPECT_EQ(uids, (std::vector<std::string>{"testsink", "micsink"}));

  EXPECT_TRUE(coreaudio::FindDeviceByUID("fakemic").found);
  EXPECT_FALSE(coreaudio::FindDeviceByUID("testsink.monitor").found);
  coreaudio::FindDeviceResult spk = coreaudio::FindDeviceByUIDScope("micsink", "");
  EXPECT_TRUE(spk.found);
  EXPECT_EQ(spk.device.scope, "output");

  auto mics = screencapturekit::ListMicrophones().microphones;
  ASSERT_EQ(mics.size(), 1u);
  EXPECT_EQ(mics[0].UID, "fakemic");
  EXPECT_TRUE(screencapturekit::HasPermission());
}

TEST_F(PulseCaptureTest, MicrophoneCapture) {
  auto player = Play(440, "micsink");
  coreaudio::FindDeviceResult found = coreaudio::FindDeviceByUID("fakemic");
  ASSERT_TRUE(found.found);
  coreaudio::NewInputResult in = coreaudio::NewInputFromDevice(found.device, 16000);
  ASSERT_EQ(in.error, "");
  ASSERT_EQ(in.device->Start(), "");
  auto frames = ReceiveSound(in.device->Frames(), 8000);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().source, "fakemic");
  in.device->Stop();
  in.device->Close();
  auto ctx = base::Context::Background();
  while (in.device->Frames()->Receive(ctx).status == base::RecvStatus::kValue) {
  }
  EXPECT_TRUE(in.device->Frames()->Closed());
}

TEST_F(PulseCaptureTest, SystemAudioCapture) {
  auto player = Play(1000, "");
  auto c = screencapturekit::NewSCKCapture(screencapturekit::AudioModeSystem, 16000, "");
  ASSERT_EQ(c.error, "");
  ASSERT_EQ(c.capture->Start(), "");
  auto frames = ReceiveSound(c.capture->SystemFrames(), 8000);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().source, "system");
  EXPECT_EQ(c.capture->MicFrames()->Size(), 0u);
  c.capture->Stop();
  c.capture->Close();
  EXPECT_TRUE(c.capture->SystemFrames()->Closed());
}

// Close while the server's threads are delivering, several times over
// (the sanitizer builds catch a late callback).
TEST_F(PulseCaptureTest, CloseWhileDelivering) {
  auto mic_player = Play(440, "micsink");
  auto system_player = Play(1000, "");
  coreaudio::FindDeviceResult found = coreaudio::FindDeviceByUID("fakemic");
  ASSERT_TRUE(found.found);
  for (int round = 0; round < 5; ++round) {
    coreaudio::NewInputResult in = coreaudio::NewInputFromDevice(found.device, 16000);
    auto sck = screencapturekit::NewSCKCapture(screencapturekit::AudioModeSystem, 16000, "");
    ASSERT_EQ(in.device->Start(), "");
    ASSERT_EQ(sck.capture->Start(), "");
    ReceiveSound(in.device->Frames(), 160);
    ReceiveSound(sck.capture->SystemFrames(), 160);
    in.device->Close();  // without Stop first
    sck.capture->Close();
  }
}

// A server that accepted the connection and then stops answering (here the
// daemon, stopped with SIGSTOP) fails the stream start after the connect
// bound, instead of holding the caller, and with it a session start, forever.
TEST_F(PulseCaptureTest, StreamStartOnAStalledServerFails) {
  namespace pa = platform::audio;
  coreaudio::FindDeviceResult found = coreaudio::FindDeviceByUID("fakemic");
  ASSERT_TRUE(found.found);
  std::shared_ptr<pa::Backend> backend = pa::CurrentBackend();
  std::unique_ptr<pa::InputUnit> unit;
  ASSERT_EQ(backend->NewInputUnit(&unit), pa::kNoErr);
  ASSERT_EQ(unit->EnableIO(pa::Scope::kInput, true), pa::kNoErr);
  ASSERT_EQ(unit->SetCurrentDevice(found.device.id), pa::kNoErr);
  ASSERT_EQ(unit->SetClientFormat({48000, 2}), pa::kNoErr);
  ASSERT_EQ(unit->SetInputCallback([](void*, uint32_t) { return pa::kNoErr; }, nullptr),
            pa::kNoErr);
  ASSERT_EQ(unit->Initialize(), pa::kNoErr);

  pid_t daemon = 0;
  std::ifstream(PulseDaemonEnvironment::Dir() + "/pulse/pid") >> daemon;
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  std::future<pa::Status> started = std::async(std::launch::async, [&] { return unit->Start(); });
  // Declared after the future, so the daemon runs again before the future
  // waits for a start that might still be pending.
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{daemon};
  ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the stream start waits for the server without a bound";
  EXPECT_EQ(started.get(), pa::kErrStream);
  // The failed stream is gone: a second start is not answered as running.
  EXPECT_EQ(unit->Start(), pa::kErrInvalidState);
  kill(daemon, SIGCONT);
  unit->Stop();
  unit.reset();
}

TEST_F(PulseCaptureTest, NoServer) {
  const std::string saved = getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", ("unix:" + PulseDaemonEnvironment::Dir() + "/missing").c_str(), 1);
  platform::audio::SetBackend(platform::audio::pulse::MakePulseBackend());

  EXPECT_EQ(coreaudio::ListDevices("input").error, "list devices size: osstatus=-10");
  EXPECT_TRUE(screencapturekit::ListMicrophones().microphones.empty());

  coreaudio::Device d;
  d.id = 1;
  d.uid = "fakemic";
  d.channels = 2;
  coreaudio::NewInputResult in = coreaudio::NewInputFromDevice(d, 16000);
  ASSERT_EQ(in.error, "");
  EXPECT_EQ(in.device->Start(), "failed to start input device capture");
  in.device->Close();

  auto sck = screencapturekit::NewSCKCapture(screencapturekit::AudioModeSystem, 16000, "");
  EXPECT_EQ(sck.capture->Start(),
            "failed to start SCK capture - check screen recording permission");
  sck.capture->Close();
  setenv("PULSE_SERVER", saved.c_str(), 1);
}

}  // namespace
}  // namespace quendra::capture::pulsetest
