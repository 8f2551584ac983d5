/*
 * Tests the two receivers that quendraCaptureDeliver reaches through a handle. Input folds
 * interleaved blocks to mono int16 and logs when its 256-frame queue is full. System converts
 * floats but passes int16 blocks through unchanged, and it drops silently. Each test builds its
 * receiver from the fixed Info, delivers raw blocks through the handle, reads the queue and
 * closes. The last test checks that a closed or destroyed receiver is no longer reached.
 */
#include "capture/coreaudio/engine_input.h"

#include <gtest/gtest.h>

#include "capture/coreaudio/deliver.h"
#include "virtual_audio.h"

namespace quendra::capture::coreaudio {
namespace {

using namespace capture::audiotest;

class EngineInputTest : public VirtualAudioTest {
 protected:
  static DeviceInfo Info() { return DeviceInfo{"engine-mic", "Engine Mic", 1, 16000, ""}; }
  // Takes one queued frame. If none is there, it flags the test and returns an empty vector, so
  // the comparison that follows fails instead of dereferencing nothing.
  static std::vector<int16_t> Take(const FrameQueuePtr& q) {
    auto f = q->TryReceive();
    EXPECT_TRUE(f);
    return f ? f->samples : std::vector<int16_t>{};
  }
};

TEST_F(EngineInputTest, InputFloatIsAveragedAndTruncated) {
  auto in = Input::New(Info());
  // Three stereo frames: means 0.5, -1.5 (clamped), 1/32768.
  const float data[] = {0.25f, 0.75f, -1.0f, -2.0f, 1.0f / 32768, 1.0f / 32768};
  quendraCaptureDeliver(in->handle(), data, 3, 2, 1);
  auto f = in->Frames()->TryReceive();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->source, "engine-mic");
  // Floats are scaled by 32767 and truncated. A mean of 0.5 gives 16383.5, which becomes 16383. A
  // mean of -1.5 is clamped to -1 and gives -32767. A mean of 1/32768 gives just under 1, which
  // becomes 0.
  EXPECT_EQ(f->samples, (std::vector<int16_t>{16383, -32767, 0}));
  in->Close();
}

TEST_F(EngineInputTest, InputInt16UsesIntegerDivision) {
  auto in = Input::New(Info());
  const int16_t data[] = {-3, 0, 5, 0, 32767, 32767, -32768, -32768};
  quendraCaptureDeliver(in->handle(), data, 4, 2, 0);
  // -3/2 and 5/2 truncate toward zero; the sum of two full-scale samples
  // does not overflow.
  EXPECT_EQ(Take(in->Frames()), (std::vector<int16_t>{-1, 2, 32767, -32768}));
  in->Close();
}

TEST_F(EngineInputTest, InputIgnoresEmptyBlocksAndDropsWhenFull) {
  auto in = Input::New(Info());
  const int16_t one = 1;
  quendraCaptureDeliver(in->handle(), &one, 0, 1, 0);
  quendraCaptureDeliver(in->handle(), &one, 1, 0, 0);
  EXPECT_EQ(in->Frames()->Size(), 0u);
  // Sends 257 one-sample blocks into a queue that holds 256, so only the last block is dropped and
  // the drop is logged once.
  for (int i = 0; i < 257; ++i) quendraCaptureDeliver(in->handle(), &one, 1, 1, 0);
  EXPECT_EQ(in->Frames()->Size(), 256u);
  EXPECT_EQ(CountLines("[CoreAudio] DROPPED device frame (channel full, cap=256, samples=1)"), 1);
  in->Close();
}

TEST_F(EngineInputTest, SystemConvertsFloatAndPassesIntegers) {
  auto sys = System::New(Info());
  const float stereo[] = {0.5f, 0.0f, -0.25f, -0.25f};
  quendraCaptureDeliver(sys->handle(), stereo, 2, 2, 1);
  // Stereo floats are averaged here too: (0.5+0)/2 = 0.25 scales to 8191.75, which truncates to
  // 8191.
  EXPECT_EQ(Take(sys->Frames()), (std::vector<int16_t>{8191, -8191}));

  const float mono[] = {0.5f, 2.0f};
  quendraCaptureDeliver(sys->handle(), mono, 2, 0, 1);  // 0 channels count as 1
  EXPECT_EQ(Take(sys->Frames()), (std::vector<int16_t>{16383, 32767}));

  const int16_t ints[] = {7, -7, 300};
  quendraCaptureDeliver(sys->handle(), ints, 3, 2, 0);  // unchanged
  EXPECT_EQ(Take(sys->Frames()), (std::vector<int16_t>{7, -7, 300}));
  sys->Close();
}

TEST_F(EngineInputTest, SystemDropsSilentlyWhenFull) {
  auto sys = System::New(Info());
  const int16_t one = 1;
  for (int i = 0; i < 300; ++i) quendraCaptureDeliver(sys->handle(), &one, 1, 1, 0);
  EXPECT_EQ(sys->Frames()->Size(), 256u);
  EXPECT_FALSE(Logged("DROPPED"));
  sys->Close();
}

TEST_F(EngineInputTest, ClosedOrDestroyedObjectsAreNotReached) {
  auto in = Input::New(Info());
  const Handle h = in->handle();
  const int16_t one = 1;
  in->Close();
  quendraCaptureDeliver(h, &one, 1, 1, 0);
  EXPECT_EQ(in->Frames()->Size(), 0u);

  auto sys = System::New(Info());
  const Handle hs = sys->handle();
  sys.reset();  // destroyed without Close: its handle goes with it
  EXPECT_FALSE(Handles().Contains(hs));
  // The destroyed receiver's handle must simply be ignored; the test passes if this call does not
  // crash.
  quendraCaptureDeliver(hs, &one, 1, 1, 0);
}

}  // namespace
}  // namespace quendra::capture::coreaudio
