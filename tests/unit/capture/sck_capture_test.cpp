/*
 * Tests the ScreenCaptureKit audio capture against a virtual audio backend that each test
 * installs. A test builds a capture through NewSCKCapture, starts it, feeds system buffers by
 * pumping the backend, then drains the capture's system and mic frame queues and checks the
 * samples and log lines. The cases cover the stream configuration Start requests, each Start
 * failure and its log line, conversion of every source format to mono int16 at the target rate,
 * resampling, queue overflow, delivery by handle, and Stop or Close racing a delivering thread.
 * Log checks go through the fixture's Logged and CountLines, which flush lines written from audio
 * threads first.
 */
#include "capture/screencapturekit/sck_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/context.h"
#include "capture/coreaudio/deliver.h"
#include "capture/coreaudio/engine_input.h"
#include "virtual_audio.h"

namespace quendra::capture::screencapturekit {
namespace {

using namespace capture::audiotest;
using platform::audio::kFormatFlagIsFloat;
using platform::audio::kFormatFlagIsNonInterleaved;
using platform::audio::kFormatFlagIsPacked;
using platform::audio::kFormatFlagIsSignedInteger;
using platform::audio::SampleBuffer;
using platform::audio::StreamDescription;
using Step = virt::Step;

// The StreamDescription literals below are positional: sample rate, format flags, bytes per frame,
// channels, bits per channel.
constexpr uint32_t kFloatFlags = kFormatFlagIsFloat | kFormatFlagIsPacked;
constexpr uint32_t kIntFlags = kFormatFlagIsSignedInteger | kFormatFlagIsPacked;

class SCKCaptureTest : public VirtualAudioTest {
 protected:
  // With pacing off the backend produces nothing by itself, so each check sees only the blocks the
  // test pumps.
  void Install(virt::Description d = {}) {
    d.paced = false;
    backend_ = InstallVirtual(std::move(d));
  }

  // The third argument is left empty; a creation error fails the test but still returns whatever
  // capture came back.
  std::shared_ptr<SCKCapture> New(AudioMode mode = AudioModeSystem, int rate = 16000) {
    NewSCKResult r = NewSCKCapture(mode, rate, "");
    EXPECT_EQ(r.error, "");
    return r.capture;
  }

  // Pushes raw bytes as one buffer in `format`.
  template <typename T>
  void Push(const std::vector<T>& samples, const StreamDescription& format) {
    // The pump returns how many buffers reached a live stream's handler, so 1 holds even when the
    // capture then drops the buffer, as the unsupported-format test relies on.
    ASSERT_EQ(backend_->PumpSystemBuffer(
                  SampleBuffer{samples.data(), samples.size() * sizeof(T), &format}),
              1);
  }

  // TryReceive does not block, so this returns once the queue is empty rather than waiting for
  // more frames.
  static std::vector<Frame> Drain(const FrameQueuePtr& q) {
    std::vector<Frame> out;
    while (auto f = q->TryReceive()) out.push_back(std::move(*f));
    return out;
  }

  std::shared_ptr<virt::VirtualBackend> backend_;
};

// A requested rate of 0 is recorded as 16000, and Close zeroes the handle that the delivery entry
// points look up.
TEST_F(SCKCaptureTest, CreationFillsTheRecord) {
  Install();
  auto c = New(AudioModeSystem, 0);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->info().id, "sck-capture");
  EXPECT_EQ(c->info().name, "ScreenCaptureKit Audio");
  EXPECT_EQ(c->info().channels, 1);
  EXPECT_EQ(c->info().sample_rate, 16000);  // 0 means 16000
  EXPECT_EQ(c->info().description, "System and microphone audio via ScreenCaptureKit");
  EXPECT_NE(c->handle(), 0u);
  c->Close();
  EXPECT_EQ(c->handle(), 0u);
}

// The platform is asked for 48 kHz stereo even though the target is 16 kHz, and the stream has a 2
// by 2 video size alongside its audio.
TEST_F(SCKCaptureTest, StartConfiguresAnAudioOnlyStream) {
  Install();
  auto c = New();
  ASSERT_EQ(c->Start(), "");
  auto config = backend_->LastStreamConfiguration();
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->captures_audio);
  EXPECT_TRUE(config->excludes_current_process_audio);
  EXPECT_FALSE(config->captures_microphone);
  EXPECT_EQ(config->sample_rate, 48000);
  EXPECT_EQ(config->channel_count, 2);
  EXPECT_EQ(config->width, 2);
  EXPECT_EQ(config->height, 2);
  EXPECT_TRUE(
      Logged("[SCKCapture] Config: capturesAudio=1 (system only), captureSampleRate=48000, "
             "targetSampleRate=16000"));
  EXPECT_TRUE(Logged("[SCKCapture] Capture started successfully"));
  // A second Start while running returns no error and builds no second stream, which the live
  // count of 1 confirms.
  ASSERT_EQ(c->Start(), "");  // already running: nothing
  EXPECT_EQ(backend_->LiveSystemStreams(), 1);
  c->Close();
}

// Mode 0 (and unknown modes) leave system audio off: the stream starts but
// no audio ever arrives.
TEST_F(SCKCaptureTest, ModesWithoutSystemAudioDeliverNothing) {
  for (AudioMode mode : {AudioModeMic, 7}) {
    Install();
    auto c = New(mode);
    ASSERT_EQ(c->Start(), "");
    EXPECT_FALSE(backend_->LastStreamConfiguration()->captures_audio);
    // No stream captures audio here, so the pump reaches no handler and both queues stay empty.
    EXPECT_EQ(backend_->PumpSystem(480), 0);
    EXPECT_EQ(c->SystemFrames()->Size(), 0u);
    EXPECT_EQ(c->MicFrames()->Size(), 0u);
    c->Close();
  }
}

// ---------------------------------------------------------------------------
// Start failures

TEST_F(SCKCaptureTest, StartFailures) {
  // Every failing step returns this same message; only the logged line tells the causes apart.
  const std::string kError = "failed to start SCK capture - check screen recording permission";
  struct Case {
    std::string name;
    std::function<void(virt::VirtualBackend&)> arrange;
    std::string line;
  } cases[] = {
      {"permission", [](virt::VirtualBackend& b) { b.SetScreenPermission(false); },
       "[SCKCapture] Failed to get shareable content: screen recording permission denied"},
      {"content", [](virt::VirtualBackend& b) { b.Fail(Step::kShareableContent, -1, "no server"); },
       "[SCKCapture] Failed to get shareable content: no server"},
      {"display", [](virt::VirtualBackend& b) { b.SetDisplays(0); },
       "[SCKCapture] No displays available"},
      {"output", [](virt::VirtualBackend& b) { b.Fail(Step::kAddAudioOutput, -1, "bad output"); },
       "[SCKCapture] Failed to add audio output: bad output"},
      {"start", [](virt::VirtualBackend& b) { b.Fail(Step::kStartCapture, -1, "refused"); },
       "[SCKCapture] Start capture failed: refused"},
  };
  // Each case gets a fresh backend and a cleared log, so lines from an earlier case cannot satisfy
  // Logged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install();
    logs_.Clear();
    c.arrange(*backend_);
    auto cap = New();
    EXPECT_EQ(cap->Start(), kError);
    EXPECT_TRUE(Logged(c.line));
    EXPECT_FALSE(Logged("[SCKCapture] Capture started successfully"));
    // No failed start leaves a stream running; the start-step case still leaves one stored, which
    // only Close releases.
    EXPECT_EQ(backend_->RunningSystemStreams(), 0);
    cap->Close();
    EXPECT_EQ(backend_->LiveSystemStreams(), 0);
  }
}

// A stream that failed to start stays stored; Close stops it (the stop
// error is logged) and then releases the native object.
TEST_F(SCKCaptureTest, CloseAfterAFailedStartStopsTheStoredStream) {
  Install();
  backend_->Fail(Step::kStartCapture, -1, "refused");
  auto c = New();
  ASSERT_NE(c->Start(), "");
  // The stream that refused to start is still held by the capture, so one native stream stays live
  // until Close.
  EXPECT_EQ(backend_->LiveSystemStreams(), 1);
  c->Close();
  EXPECT_TRUE(Logged("[SCKCapture] Stop error: the stream is not running"));
  EXPECT_TRUE(Logged("[SCKCapture] Capture stopped"));
  EXPECT_EQ(backend_->LiveSystemStreams(), 0);
  EXPECT_TRUE(c->SystemFrames()->Closed());
  EXPECT_TRUE(c->MicFrames()->Closed());
}

// Stop before any Start returns no error and logs no stop line.
TEST_F(SCKCaptureTest, StopOnANeverStartedCaptureDoesNothing) {
  Install();
  auto c = New();
  EXPECT_EQ(c->Stop(), "");
  EXPECT_FALSE(Logged("[SCKCapture] Capture stopped"));
  c->Close();
}

TEST_F(SCKCaptureTest, StopAndRestart) {
  Install();
  auto c = New();
  ASSERT_EQ(c->Start(), "");
  EXPECT_EQ(c->Stop(), "");
  EXPECT_TRUE(Logged("[SCKCapture] Capture stopped"));
  EXPECT_FALSE(Logged("Stop error"));
  EXPECT_EQ(backend_->LiveSystemStreams(), 0);
  // After Stop there is no stream left, so a pump reaches no handler.
  EXPECT_EQ(backend_->PumpSystem(480), 0);
  ASSERT_EQ(c->Start(), "");  // builds a new stream
  EXPECT_EQ(backend_->LiveSystemStreams(), 1);
  // The work buffers were freed by the stop; the next blocks regrow them.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(backend_->PumpSystem(480), 1);
  // A non-empty queue shows the new stream's blocks made it through the regrown buffers.
  EXPECT_GT(c->SystemFrames()->Size(), 0u);
  c->Close();
}

// ---------------------------------------------------------------------------
// The sample handler: one row per source format

TEST_F(SCKCaptureTest, FormatRowsAtTheTargetRate) {
  // Every row arrives at 16000 Hz, the target, so no resampler is created, as the final checks
  // confirm.
  Install();
  auto c = New(AudioModeSystem, 16000);
  ASSERT_EQ(c->Start(), "");

  struct Row {
    std::string name;
    std::function<void()> push;
    std::vector<int16_t> want;
  } rows[] = {
      {"float32 mono",
       [&] {
         Push<float>({0.5f, -1.0f, 2.0f}, {16000, kFloatFlags, 4, 1, 32});
       },
       {16384, -32767, 32767}},
      {"float32 stereo interleaved",
       [&] {
         // Frames are (0.5, 0.25) and (-1, 1): means 0.375 and 0, and 0.375 × 32767 = 12287.6
         // rounds to 12288.
         Push<float>({0.5f, 0.25f, -1.0f, 1.0f}, {16000, kFloatFlags, 8, 2, 32});
       },
       {12288, 0}},
      {"float32 stereo non-interleaved",  // bytes per frame count one plane
       [&] {
         // The planes are {0.5, -1} and {0.25, 1}, so this yields the same frames and means as the
         // interleaved row.
         Push<float>({0.5f, -1.0f, 0.25f, 1.0f},
                     {16000, kFloatFlags | kFormatFlagIsNonInterleaved, 4, 2, 32});
       },
       {12288, 0}},
      {"int16 mono: x / 32768 then x 32767",
       [&] {
         // 32767 / 32768 × 32767 is just under 32766.0 and rounds to 32766, while -32768 scales to
         // exactly -1.0 and gives -32767.
         Push<int16_t>({32767, -32768, 16384, 0}, {16000, kIntFlags, 2, 1, 16});
       },
       {32766, -32767, 16384, 0}},
      {"int16 stereo",
       [&] {
         Push<int16_t>({16384, 0, -16384, -16384}, {16000, kIntFlags, 4, 2, 16});
       },
       {8192, -16384}},
      {"int32 stereo",
       [&] {
         // INT32_MIN / 2^31 is -1, averaged with 0 gives -0.5, and -16383.5 ties to the even
         // -16384; two halves give 0.5, and 16383.5 ties to 16384.
         Push<int32_t>({INT32_MIN, 0, 1 << 30, 1 << 30}, {16000, kIntFlags, 8, 2, 32});
       },
       {-16384, 16384}},
      {"bytes per frame 0: channels x bits / 8",
       [&] {
         // A bytes-per-frame of 0 is derived as 2 × 32 / 8 = 8, giving two frames with means 0.5
         // and 0.25, which convert to 16384 and 8192.
         Push<float>({0.5f, 0.5f, 0.25f, 0.25f}, {16000, kFloatFlags, 0, 2, 32});
       },
       {16384, 8192}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    r.push();
    auto frames = Drain(c->SystemFrames());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].samples, r.want);
    EXPECT_EQ(frames[0].source, "system");
  }
  EXPECT_FALSE(Logged("Created resampler"));
  EXPECT_EQ(c->MicFrames()->Size(), 0u);
  c->Close();
}

// 24-bit integer and 64-bit float sources are refused on every buffer, each refusal with its own
// line carrying that buffer's flags and bits.
TEST_F(SCKCaptureTest, UnsupportedFormatsAreDroppedWithALineEachTime) {
  Install();
  auto c = New(AudioModeSystem, 16000);
  ASSERT_EQ(c->Start(), "");
  const std::vector<uint8_t> bytes24(6 * 4, 0);
  const std::vector<double> doubles(4, 0.5);
  const StreamDescription int24{16000, kIntFlags, 6, 2, 24};
  const StreamDescription float64{16000, kFloatFlags, 16, 2, 64};
  for (int i = 0; i < 2; ++i) {
    Push(bytes24, int24);
    Push(doubles, float64);
  }
  EXPECT_EQ(c->SystemFrames()->Size(), 0u);
  EXPECT_EQ(CountLines("[SCKCapture] Unsupported audio format: flags=12, bits=24"), 2);
  EXPECT_EQ(CountLines("[SCKCapture] Unsupported audio format: flags=9, bits=64"), 2);
  c->Close();
}

TEST_F(SCKCaptureTest, UnreadableOrEmptyBuffersAreIgnored) {
  Install();
  auto c = New(AudioModeSystem, 16000);
  ASSERT_EQ(c->Start(), "");
  const StreamDescription f{16000, kFloatFlags, 4, 1, 32};
  const float x = 0.5f;
  backend_->PumpSystemBuffer(SampleBuffer{nullptr, 4, &f});
  backend_->PumpSystemBuffer(SampleBuffer{&x, 0, &f});
  backend_->PumpSystemBuffer(SampleBuffer{&x, 4, nullptr});
  // A buffer tagged with the screen sample type is not treated as audio.
  backend_->PumpSystemBuffer(SampleBuffer{&x, 4, &f}, platform::audio::kSampleTypeScreen);
  const StreamDescription no_channels{16000, kFloatFlags, 4, 0, 32};
  // A format with zero channels yields no frame, even though its bytes per frame look valid.
  backend_->PumpSystemBuffer(SampleBuffer{&x, 4, &no_channels});
  const StreamDescription short_frame{16000, kFloatFlags, 8, 2, 32};
  backend_->PumpSystemBuffer(SampleBuffer{&x, 4, &short_frame});  // less than one frame
  EXPECT_EQ(c->SystemFrames()->Size(), 0u);
  c->Close();
}

// 48 kHz stereo float, interleaved or not, becomes mono 16 kHz: about a
// third of the frames; warming up the converter drops blocks rather than
// passing them unconverted.
TEST_F(SCKCaptureTest, ResamplesFortyEightKilohertzStereo) {
  // Interleaved frames hold both channels in 8 bytes; non-interleaved bytes per frame count one
  // 4-byte plane.
  for (bool interleaved : {true, false}) {
    SCOPED_TRACE(interleaved ? "interleaved" : "non-interleaved");
    virt::Description d;
    d.system.format = {48000, kFloatFlags | (interleaved ? 0 : kFormatFlagIsNonInterleaved),
                       interleaved ? 8u : 4u, 2, 32};
    d.system.signal = Sine(1000, 0.5);
    Install(d);
    logs_.Clear();
    auto c = New(AudioModeSystem, 16000);
    ASSERT_EQ(c->Start(), "");
    size_t total = 0, frames = 0;
    for (int i = 0; i < 100; ++i) {
      // 100 blocks of 480 frames at 48 kHz make one second of input, at most 16000 output samples.
      ASSERT_EQ(backend_->PumpSystem(480), 1);
      for (Frame& f : Drain(c->SystemFrames())) {
        ++frames;
        total += f.samples.size();
        ASSERT_LE(f.samples.size(), 176u);
      }
    }
    // Fewer frames than pumped blocks shows that blocks were dropped while the converter warmed
    // up.
    EXPECT_LT(frames, 100u);
    // All of it but the converter's delay (a few tens of milliseconds).
    EXPECT_GE(total, 16000u - 800u);
    EXPECT_LE(total, 16000u);
    // Both layouts share a single converter creation for the whole run.
    EXPECT_EQ(CountLines("[SCKCapture] Created resampler: 48000 -> 16000 Hz"), 1);
    c->Close();
  }
}

TEST_F(SCKCaptureTest, ASourceRateChangeRebuildsTheConverterOnce) {
  Install();
  auto c = New(AudioModeSystem, 16000);
  ASSERT_EQ(c->Start(), "");
  // Both blocks last 10 ms at their rate: 480 frames at 48 kHz and 441 at 44.1 kHz.
  const std::vector<float> block48(480, 0.25f), block44(441, 0.25f);
  const StreamDescription f48{48000, kFloatFlags, 4, 1, 32};
  const StreamDescription f44{44100, kFloatFlags, 4, 1, 32};
  const StreamDescription f16{16000, kFloatFlags, 4, 1, 32};
  for (int i = 0; i < 5; ++i) Push(block48, f48);
  for (int i = 0; i < 5; ++i) Push(block44, f44);
  Push(std::vector<float>(160, 0.25f), f16);  // at the target: no converter needed
  EXPECT_EQ(CountLines("[SCKCapture] Created resampler: 48000 -> 16000 Hz"), 1);
  // Five blocks at each rate log one creation per rate, so the converter is rebuilt only when the
  // rate changes.
  EXPECT_EQ(CountLines("[SCKCapture] Created resampler: 44100 -> 16000 Hz"), 1);
  auto frames = Drain(c->SystemFrames());
  ASSERT_FALSE(frames.empty());
  // The 16 kHz block passes unconverted and is the newest frame: 0.25 × 32767 = 8191.75 rounds to
  // 8192.
  EXPECT_EQ(frames.back().samples, std::vector<int16_t>(160, 8192));
  c->Close();
}

// ---------------------------------------------------------------------------
// Queues and delivery

TEST_F(SCKCaptureTest, The257thFrameIsDroppedWithALine) {
  // The system queue holds 256 frames; the 257th push is dropped, counted, and logged once with
  // its sample count.
  Install();
  auto c = New(AudioModeSystem, 16000);
  ASSERT_EQ(c->Start(), "");
  const StreamDescription f{16000, kFloatFlags, 4, 1, 32};
  for (int i = 0; i < 257; ++i) Push(std::vector<float>(100, 0.1f), f);
  EXPECT_EQ(c->SystemFrames()->Size(), 256u);
  EXPECT_EQ(c->DroppedFrames(), 1u);
  EXPECT_EQ(CountLines("[SCKCapture] DROPPED system frame (channel full, cap=256, samples=100)"),
            1);
  c->Close();
}

// The last argument picks the queue: 1 went to mic, 0 and 5 went to system, and a count of 0
// delivered nothing.
TEST_F(SCKCaptureTest, DeliverySortsBySourceType) {
  Install();
  auto c = New();
  const int16_t block[3] = {1, 2, 3};
  quendraSCKCaptureDeliver(c->handle(), block, 3, 0);
  quendraSCKCaptureDeliver(c->handle(), block, 3, 1);
  quendraSCKCaptureDeliver(c->handle(), block, 3, 5);
  quendraSCKCaptureDeliver(c->handle(), block, 0, 1);
  auto mic = Drain(c->MicFrames());
  auto sys = Drain(c->SystemFrames());
  ASSERT_EQ(mic.size(), 1u);
  ASSERT_EQ(sys.size(), 2u);
  EXPECT_EQ(mic[0].source, "mic");
  EXPECT_EQ(sys[1].source, "system");
  EXPECT_EQ(sys[1].samples, (std::vector<int16_t>{1, 2, 3}));
  c->Close();
}

// Each delivery entry point checks the kind of object behind a handle and ignores handles of the
// other kind.
TEST_F(SCKCaptureTest, HandlesOfOtherKindsAreIgnored) {
  Install();
  auto c = New();
  auto other = coreaudio::System::New(DeviceInfo{"x", "x", 1, 16000, ""});
  const int16_t block[2] = {1, 2};
  // A system-audio block for an engine object, and an input block for the
  // system-audio capture: neither is delivered.
  quendraSCKCaptureDeliver(other->handle(), block, 2, 1);
  EXPECT_EQ(other->Frames()->Size(), 0u);
  coreaudio::quendraCaptureDeliver(c->handle(), block, 2, 1, 0);
  EXPECT_EQ(c->SystemFrames()->Size(), 0u);
  EXPECT_EQ(c->MicFrames()->Size(), 0u);

  const Handle h = c->handle();
  c->Close();
  // After Close the handle no longer resolves, so delivery does nothing even though the capture
  // object is still held here.
  quendraSCKCaptureDeliver(h, block, 2, 1);  // deleted: ignored
  EXPECT_EQ(c->SystemFrames()->Size(), 0u);
  other->Close();
}

// A platform stream failure is only logged: the queue stays open and frames just stop coming.
TEST_F(SCKCaptureTest, AStreamLostByThePlatformIsOnlyLogged) {
  Install();
  auto c = New();
  ASSERT_EQ(c->Start(), "");
  EXPECT_EQ(backend_->FailSystemStreams("server gone"), 1);
  EXPECT_TRUE(Logged("[SCKCapture] Stream stopped with error: server gone"));
  EXPECT_EQ(backend_->PumpSystem(480), 0);  // frames simply stop
  EXPECT_FALSE(c->SystemFrames()->Closed());
  c->Close();
}

// Stop and Close while the stream's thread is delivering: stop drains the
// thread before the buffers go (ASan/TSan).
TEST_F(SCKCaptureTest, StopAndCloseRaceTheSampleHandler) {
  virt::Description d;
  d.system.signal = Sine(1000, 0.5);
  for (int round = 0; round < 20; ++round) {
    Install(d);
    auto c = New();
    ASSERT_EQ(c->Start(), "");
    std::atomic<bool> done{false};
    std::thread stream([&] {
      while (!done.load()) backend_->PumpSystem(480);
    });
    auto ctx = base::Context::Background();
    // Waiting for one frame ensures the pumping thread is inside the handler path before Stop or
    // Close runs.
    ASSERT_EQ(c->SystemFrames()->Receive(ctx).status, base::RecvStatus::kValue);
    // Half the rounds call Stop first and half go straight to Close, covering both teardown
    // orders.
    if (round % 2 == 0) c->Stop();
    c->Close();
    done = true;
    stream.join();
    // This reads out whatever the handler queued before Close; the loop ends once Receive no
    // longer yields a value.
    while (c->SystemFrames()->Receive(ctx).status == base::RecvStatus::kValue) {
    }
  }
}

TEST_F(SCKCaptureTest, PacedStreamStopsCleanly) {
  virt::Description d;
  d.system.signal = Sine(1000, 0.5);
  d.paced = true;
  d.block_ms = 2;
  // The backend is installed directly because Install would force pacing off.
  backend_ = InstallVirtual(d);
  auto c = New();
  ASSERT_EQ(c->Start(), "");
  auto ctx = base::Context::Background();
  for (int i = 0; i < 5; ++i) {
    // With pacing on, the backend delivers 2 ms blocks on its own schedule and each Receive blocks
    // until one arrives.
    ASSERT_EQ(c->SystemFrames()->Receive(ctx).status, base::RecvStatus::kValue);
  }
  c->Stop();
  c->Close();
  EXPECT_EQ(backend_->LiveSystemStreams(), 0);
}

}  // namespace
}  // namespace quendra::capture::screencapturekit
