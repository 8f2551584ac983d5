#pragma once
// Two sources mixed every 20 ms into "mixed" frames.
//
// Threading: feedMic, feedSystem and run each run on their own task until
// their signal ends; the sample buffers are behind the mixer's own lock,
// which is never held while sending. The debug writers are set before the
// tasks start and each is written by one task only. Lifetime: shared by
// its tasks; close() runs after they were told to stop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "capture/frame.h"
#include "capture/frame_queue.h"
#include "core/wav_writer.h"

namespace quendra::core {

class audioMixer {
 public:
  using SendFn = std::function<base::Error(const base::ContextPtr&, capture::Frame)>;
  audioMixer(int sampleRate, SendFn send);

  void feedMic(const base::ContextPtr& ctx, capture::FrameQueuePtr frames);
  void feedSystem(const base::ContextPtr& ctx, capture::FrameQueuePtr frames);
  void run(const base::ContextPtr& ctx);
  // The mixed samples (clamped sums); empty when both buffers are.
  std::vector<int16_t> flush();
  void close();

  // Feeds samples as a feeder would; for tests.
  void appendMic(const std::vector<int16_t>& s);
  void appendSystem(const std::vector<int16_t>& s);

  std::unique_ptr<wavDebugWriter> debugMic, debugSys, debugMixed;

 private:
  void feed(const base::ContextPtr& ctx, capture::FrameQueuePtr frames, bool mic);

  const int sampleRate_;
  const std::chrono::milliseconds mixInterval_{20};
  const SendFn sendFn_;
  std::mutex mu_;
  std::vector<int16_t> micBuf_, sysBuf_;
};

std::unique_ptr<audioMixer> newAudioMixer(int sampleRate, audioMixer::SendFn send);

}  // namespace quendra::core
