#include "capture/coreaudio/input_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/context.h"
#include "capture/coreaudio/deliver.h"
#include "virtual_audio.h"

namespace quendra::capture::coreaudio {
namespace {

using namespace capture::audiotest;
using platform::audio::DeviceFormat;
using Step = virt::Step;

class InputDeviceTest : public VirtualAudioTest {
 protected:
  // A pumped machine with the given devices.
  void Install(std::vector<virt::Device> devices) {
    virt::Description d;
    d.devices = std::move(devices);
    d.paced = false;
    backend_ = InstallVirtual(std::move(d));
  }

  Device Find(const std::string& uid) {
    FindDeviceResult r = FindDeviceByUID(uid);
    EXPECT_TRUE(r.found) << uid << " " << r.error;
    return r.device;
  }

  std::shared_ptr<InputDevice> Open(const std::string& uid, int rate) {
    NewInputResult r = NewInputFromDevice(Find(uid), rate);
    EXPECT_TRUE(r.error.empty()) << r.error;
    return r.device;
  }

  // Drains what is queued now.
  static std::vector<Frame> Drain(const FrameQueuePtr& q) {
    std::vector<Frame> out;
    while (auto f = q->TryReceive()) out.push_back(std::move(*f));
    return out;
  }

  std::shared_ptr<virt::VirtualBackend> backend_;
};

// ---------------------------------------------------------------------------
// Creation: channel and rate choices

TEST_F(InputDeviceTest, ChannelChoice) {
  struct Case {
    std::vector<uint32_t> streams;
    uint32_t client_channels;
    bool limiting_logged;
  } cases[] = {
      {{1}, 1, false},
      {{2}, 2, false},
      {{6}, 2, true},     // a multichannel interface is opened as stereo
      {{2, 2}, 2, true},  // two stereo streams count as 4 channels
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "streams=" << c.streams.size() << "x" << c.streams[0]);
    logs_.Clear();
    Install({MakeDevice(3, "dev", "Dev", c.streams, 16000)});
    auto in = Open("dev", 16000);
    ASSERT_TRUE(in);
    ASSERT_EQ(in->Start(), "");
    auto client = backend_->ClientFormat(3);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->channels, c.client_channels);
    EXPECT_EQ(Logged("[systemCaptureStart] Limiting to 2 channels for input device"),
              c.limiting_logged);
    in->Close();
  }
}

TEST_F(InputDeviceTest, RateChoice) {
  struct Case {
    double nominal;       // the device's rate
    int requested;        // the session's rate
    int output_rate;      // info.sample_rate
    double capture_rate;  // the unit's client rate
  } cases[] = {
      {48000, 16000, 16000, 48000}, {44100, 0, 44100, 44100},  // no session rate: the device's own
      {0, 0, 16000, 48000},  // neither: 16000 out; a 0 Hz device runs at 48000
      {0, 16000, 16000, 48000},     {16000, 16000, 16000, 16000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.nominal << " -> " << c.requested);
    Install({MakeDevice(5, "mic", "Mic", {1}, c.nominal)});
    auto in = Open("mic", c.requested);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->info().sample_rate, c.output_rate);
    ASSERT_EQ(in->Start(), "");
    EXPECT_EQ(backend_->ClientFormat(5)->sample_rate, c.capture_rate);
    in->Close();
  }
}

TEST_F(InputDeviceTest, InfoDescribesTheDevice) {
  Install({MakeDevice(9, "usb-1", "USB Mic", {2}, 48000)});
  auto in = Open("usb-1", 16000);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->info().id, "usb-1");
  EXPECT_EQ(in->info().name, "USB Mic");
  EXPECT_EQ(in->info().channels, 1);
  EXPECT_EQ(in->info().sample_rate, 16000);
  EXPECT_EQ(in->info().description, "CoreAudio input device USB Mic (2->mono)");
  EXPECT_TRUE(
      Logged("[NewInputFromDevice] Creating input from device: USB Mic (ID=9, deviceChannels=2, "
             "requestingChannels=2, rate=16000)"));
  in->Close();
}

TEST_F(InputDeviceTest, DeviceIdZeroIsRefused) {
  Install({});
  Device d;
  d.uid = "x";
  d.channels = 1;
  NewInputResult r = NewInputFromDevice(d, 16000);
  EXPECT_EQ(r.device, nullptr);
  EXPECT_EQ(r.error, "device id is zero");
}

// ---------------------------------------------------------------------------
// Start failures: each step's log line, one error text, nothing running

TEST_F(InputDeviceTest, EachStartFailureLogsItsStep) {
  struct Case {
    Step step;
    std::string line;
  } cases[] = {
      {Step::kFindComponent, "[systemCaptureStart] Failed to find HAL output component"},
      {Step::kNewInstance, "[systemCaptureStart] Failed to create audio unit: -21"},
      {Step::kDisableOutput, "[systemCaptureStart] Failed to disable output: -21"},
      {Step::kEnableInput, "[systemCaptureStart] Failed to enable input: -21"},
      {Step::kSetDevice, "[systemCaptureStart] Failed to set device 4: -21"},
      {Step::kGetDeviceFormat, "[systemCaptureStart] Failed to get device format: -21"},
      {Step::kSetClientFormat, "[systemCaptureStart] Failed to set output format: -21"},
      {Step::kSetInputCallback, "[systemCaptureStart] Failed to set input callback: -21"},
      {Step::kInitialize, "[systemCaptureStart] Failed to initialize audio unit: -21"},
      {Step::kStart, "[systemCaptureStart] Failed to start audio unit: -21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Install({MakeDevice(4, "mic", "Mic", {1}, 48000)});
    auto in = Open("mic", 16000);
    ASSERT_TRUE(in);
    logs_.Clear();
    backend_->Fail(c.step, -21);
    EXPECT_EQ(in->Start(), "failed to start input device capture");
    EXPECT_TRUE(Logged(c.line));
    EXPECT_FALSE(Logged("[InputDevice.Start] Capture started successfully"));
    EXPECT_EQ(backend_->RunningInputUnits(), 0);
    EXPECT_EQ(backend_->PumpInput(4, 480), 0);
    // The failed start leaves the capture closable, and a later start works.
    backend_->ClearAll();
    EXPECT_EQ(in->Start(), "");
    EXPECT_EQ(backend_->RunningInputUnits(), 1);
    in->Close();
    EXPECT_EQ(backend_->LiveInputUnits(), 0);
  }
}

TEST_F(InputDeviceTest, StartLogsTheFormatItChose) {
  Install({MakeDevice(4, "mic", "Mic", {2}, 44100)});
  auto in = Open("mic", 16000);
  ASSERT_EQ(in->Start(), "");
  for (const char* line : {
           "[InputDevice.Start] Starting capture: deviceID=4, sampleRate=16000, channels=2",
           "[systemCaptureStart] Device native format: 44100 Hz, 2 channels",
           "[systemCaptureStart] Creating resampler: 44100 Hz -> 16000 Hz",
           "[systemCaptureStart] Resampler created successfully",
           "[systemCaptureStart] Requesting format: 44100 Hz, 2 channels, float32 (will resample "
           "to 16000 Hz)",
           "[systemCaptureStart] Capture started successfully: device=4, 44100 Hz, 2 ch",
           "[InputDevice.Start] Capture started successfully",
       }) {
    EXPECT_TRUE(Logged(line)) << line;
  }
  in->Close();
}

// ---------------------------------------------------------------------------
// Start, stop, restart

TEST_F(InputDeviceTest, StartTwiceStartsOnceAndStopIsIdempotent) {
  Install({MakeDevice(4, "mic", "Mic", {1}, 16000)});
  auto in = Open("mic", 16000);
  ASSERT_EQ(in->Start(), "");
  ASSERT_EQ(in->Start(), "");
  EXPECT_EQ(backend_->LiveInputUnits(), 1);
  EXPECT_EQ(CountLines("[InputDevice.Start] Starting capture"), 1);

  EXPECT_EQ(in->Stop(), "");
  EXPECT_EQ(backend_->LiveInputUnits(), 0);  // the unit is disposed
  EXPECT_EQ(in->Stop(), "");
  EXPECT_EQ(backend_->PumpInput(4, 160), 0);

  // A later start makes a new unit.
  ASSERT_EQ(in->Start(), "");
  EXPECT_EQ(backend_->PumpInput(4, 160), 1);
  EXPECT_EQ(Drain(in->Frames()).size(), 1u);
  in->Close();
}

// A device that comes back with more channels after a restart: the render
// buffer sized for the old channel count is not reused (ASan would catch the
// overflow).
TEST_F(InputDeviceTest, RestartWithMoreChannelsRegrowsTheRenderBuffer) {
  auto dev = MakeDevice(4, "mic", "Mic", {2}, 16000);
  dev.signal = Constant(0.5);
  Install({dev});
  auto in = Open("mic", 16000);
  backend_->OverrideDeviceFormat(4, DeviceFormat{16000, 1});
  ASSERT_EQ(in->Start(), "");
  EXPECT_EQ(backend_->ClientFormat(4)->channels, 1u);
  ASSERT_EQ(backend_->PumpInput(4, 480), 1);
  in->Stop();

  backend_->OverrideDeviceFormat(4, std::nullopt);  // stereo again
  ASSERT_EQ(in->Start(), "");
  EXPECT_EQ(backend_->ClientFormat(4)->channels, 2u);
  ASSERT_EQ(backend_->PumpInput(4, 480), 1);
  auto frames = Drain(in->Frames());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].samples, std::vector<int16_t>(480, 16384));
  in->Close();
}

// ---------------------------------------------------------------------------
// The callback's block processing

TEST_F(InputDeviceTest, DeviceAtTheTargetRateDeliversEveryFrame) {
  auto dev = MakeDevice(4, "mic", "Mic", {2}, 16000);
  dev.signal = Constant(0.5);
  Install({dev});
  auto in = Open("mic", 16000);
  ASSERT_EQ(in->Start(), "");
  EXPECT_FALSE(Logged("Creating resampler"));

  const auto before = std::chrono::system_clock::now();
  ASSERT_EQ(backend_->PumpInput(4, 160), 1);
  ASSERT_EQ(backend_->PumpInput(4, 7), 1);
  const auto after = std::chrono::system_clock::now();

  auto frames = Drain(in->Frames());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].samples.size(), 160u);
  EXPECT_EQ(frames[1].samples.size(), 7u);
  for (const Frame& f : frames) {
    EXPECT_EQ(f.source, "mic");
    EXPECT_GE(f.timestamp, before);
    EXPECT_LE(f.timestamp, after);
    for (int16_t s : f.samples) ASSERT_EQ(s, 16384);  // 0.5 -> tie -> even
  }
  in->Close();
}

// 48 kHz to 16 kHz: about a third of the samples; while the converter fills
// its filter a block delivers nothing, and never is a block of device-rate
// samples delivered in its place.
TEST_F(InputDeviceTest, ResamplesWithoutLeakingUnresampledBlocks) {
  auto dev = MakeDevice(4, "mic", "Mic", {2}, 48000);
  dev.signal = Sine(440, 0.5);
  Install({dev});
  auto in = Open("mic", 16000);
  ASSERT_EQ(in->Start(), "");

  const uint64_t first = CallbackCount();
  size_t total = 0, frames = 0;
  for (int i = 0; i < 100; ++i) {  // one second in 10 ms blocks
    ASSERT_EQ(backend_->PumpInput(4, 480), 1);
    for (Frame& f : Drain(in->Frames())) {
      ++frames;
      total += f.samples.size();
      ASSERT_LE(f.samples.size(), 160u + 16u) << "a block left unresampled";
    }
  }
  EXPECT_LT(frames, 100u) << "the first blocks only fill the converter";
  // All of it but the converter's delay (a few tens of milliseconds).
  EXPECT_GE(total, 16000u - 800u);
  EXPECT_LE(total, 16000u);
  EXPECT_FALSE(Logged("Resample failed"));
  // The first few callbacks describe themselves.
  if (first == 0) {
    EXPECT_TRUE(
        Logged("[SystemCaptureCallback] Callback 1: frames=480, channels=2, captureRate=48000, "
               "targetRate=16000, peak="));
    EXPECT_EQ(CountLines("[SystemCaptureCallback] Callback "), 5);
  }
  in->Close();
}

TEST_F(InputDeviceTest, RenderFailureLosesTheBlockAndIsLoggedThreeTimesAtMost) {
  Install({MakeDevice(4, "mic", "Mic", {1}, 16000)});
  auto in = Open("mic", 16000);
  ASSERT_EQ(in->Start(), "");
  backend_->Fail(Step::kRender, -33);
  const uint64_t before = CallbackCount();
  for (int i = 0; i < 6; ++i) ASSERT_EQ(backend_->PumpInput(4, 160), 1);
  EXPECT_TRUE(Drain(in->Frames()).empty());
  // The counter is process-wide: only callbacks numbered 1 to 3 log.
  const int expected = before >= 3 ? 0 : int(3 - before);
  EXPECT_EQ(CountLines("[SystemCaptureCallback] Render failed: -33"), expected);
  backend_->ClearAll();
  ASSERT_EQ(backend_->PumpInput(4, 160), 1);
  EXPECT_EQ(Drain(in->Frames()).size(), 1u);
  in->Close();
}

// ---------------------------------------------------------------------------
// The queue: bounded, never blocking, closed last

TEST_F(InputDeviceTest, The257thFrameIsDroppedWithoutBlocking) {
  Install({MakeDevice(4, "mic", "Mic", {1}, 16000)});
  auto in = Open("mic", 16000);
  ASSERT_EQ(in->Start(), "");
  // Nobody reads. Each pump returns only after the callback has finished,
  // so a blocking offer would hang the test here.
  for (int i = 0; i < 257; ++i) ASSERT_EQ(backend_->PumpInput(4, 160), 1);
  EXPECT_EQ(in->Frames()->Size(), 256u);
  EXPECT_EQ(in->DroppedFrames(), 1u);
  EXPECT_EQ(CountLines("[CoreAudio] DROPPED mic frame (channel full, cap=256, samples=160)"), 1);

  // Delivery goes on once there is room.
  ASSERT_TRUE(in->Frames()->TryReceive());
  ASSERT_EQ(backend_->PumpInput(4, 160), 1);
  EXPECT_EQ(in->Frames()->Size(), 256u);
  EXPECT_EQ(in->DroppedFrames(), 1u);
  in->Close();
}

TEST_F(InputDeviceTest, CloseEndsReadersAfterTheQueuedFrames) {
  Install({MakeDevice(4, "mic", "Mic", {1}, 16000)});
  auto in = Open("mic", 16000);
  ASSERT_EQ(in->Start(), "");
  ASSERT_EQ(backend_->PumpInput(4, 160), 1);
  ASSERT_EQ(in->Stop(), "");
  in->Close();
  auto ctx = base::Context::Background();
  auto r = in->Frames()->Receive(ctx);
  EXPECT_EQ(r.status, base::RecvStatus::kValue);
  EXPECT_EQ(in->Frames()->Receive(ctx).status, base::RecvStatus::kClosed);
  EXPECT_EQ(in->Start(), "capture not initialised");
}

TEST_F(InputDeviceTest, LateDeliveryToADeletedHandleIsIgnored) {
  Install({MakeDevice(4, "mic", "Mic", {1}, 16000)});
  auto in = Open("mic", 16000);
  const Handle h = in->handle();
  const int16_t block[4] = {1, 2, 3, 4};
  quendraCaptureDeliver(h, block, 4, 1, 0);
  EXPECT_EQ(in->Frames()->Size(), 1u);

  in->Close();
  EXPECT_FALSE(Handles().Contains(h));
  quendraCaptureDeliver(h, block, 4, 1, 0);  // after close: nothing, no crash
  EXPECT_EQ(in->Frames()->Size(), 1u);

  // And after the capture is gone altogether.
  in.reset();
  quendraCaptureDeliver(h, block, 4, 1, 0);
}

TEST_F(InputDeviceTest, ZeroSamplesDeliverNothing) {
  Install({MakeDevice(4, "mic", "Mic", {1}, 16000)});
  auto in = Open("mic", 16000);
  in->deliver(nullptr, 0);
  EXPECT_EQ(in->Frames()->Size(), 0u);
  in->Close();
}

// Stop and Close while another thread keeps delivering (ASan/TSan runs
// catch a callback touching freed buffers or racing the teardown).
TEST_F(InputDeviceTest, StopAndCloseRaceDelivery) {
  auto dev = MakeDevice(4, "mic", "Mic", {2}, 48000);
  dev.signal = Sine(440, 0.5);
  Install({dev});
  for (int round = 0; round < 20; ++round) {
    auto in = Open("mic", 16000);
    ASSERT_EQ(in->Start(), "");
    std::atomic<bool> done{false};
    std::atomic<int> pumped{0};
    std::thread audio([&] {
      while (!done.load()) {
        if (backend_->PumpInput(4, 480) > 0) pumped.fetch_add(1);
      }
    });
    // Wait for real delivery before tearing down.
    auto ctx = base::Context::Background();
    auto r = in->Frames()->Receive(ctx);
    ASSERT_EQ(r.status, base::RecvStatus::kValue);
    if (round % 2 == 0) {
      EXPECT_EQ(in->Stop(), "");
    }
    in->Close();
    done = true;
    audio.join();
    EXPECT_GT(pumped.load(), 0);
    // Whatever was queued drains, then the queue reports closed.
    while (in->Frames()->Receive(ctx).status == base::RecvStatus::kValue) {
    }
    EXPECT_TRUE(in->Frames()->Closed());
  }
}

// The same with the platform's own real-time thread instead of a pump.
TEST_F(InputDeviceTest, PacedCaptureStopsCleanly) {
  virt::Description d;
  auto dev = MakeDevice(4, "mic", "Mic", {1}, 48000);
  dev.signal = Sine(440, 0.5);
  d.devices = {dev};
  d.paced = true;
  d.block_ms = 2;
  backend_ = InstallVirtual(d);
  auto in = Open("mic", 16000);
  ASSERT_EQ(in->Start(), "");
  auto ctx = base::Context::Background();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(in->Frames()->Receive(ctx).status, base::RecvStatus::kValue);
  }
  in->Stop();
  in->Close();
  EXPECT_EQ(backend_->LiveInputUnits(), 0);
}

}  // namespace
}  // namespace quendra::capture::coreaudio
