#pragma once
// Two sources mixed every 20 ms into "mixed" frames.
//
// Threading: run is the one task of a mixer. On each tick it feeds in what
// both sources queued since the last one (feedMic, feedSystem), then mixes
// and sends, so the capture threads hand their blocks over without waking
// anyone and the mixer wakes once per tick. The sample buffers are behind the mixer's own lock (for
// the append/flush entry points of tests), never held while sending. The debug writers are set
// before the task starts and written by it alone. Lifetime: shared by its task; close() runs after
// it was told to stop.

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

  // Until `ctx` ends; a source whose queue is closed adds nothing more.
  void run(const base::ContextPtr& ctx, capture::FrameQueuePtr mic, capture::FrameQueuePtr sys);
  // The mixed samples (clamped sums); empty when both buffers are.
  std::vector<int16_t> flush();
  void close();

  // Feeds samples as a feeder would; for tests.
  void AppendMic(const std::vector<int16_t>& s);
  void AppendSystem(const std::vector<int16_t>& s);

  std::unique_ptr<wavDebugWriter> debugMic, debugSys, debugMixed;

 private:
  // One source's side of a tick: what it queued goes to its debug writer and
  // its buffer; `n` counts its frames. Once its queue is closed and empty,
  // `frames` is reset.
  void feedMic(capture::FrameQueuePtr& frames, uint64_t* n) { feed(frames, true, n); }
  void feedSystem(capture::FrameQueuePtr& frames, uint64_t* n) { feed(frames, false, n); }
  void feed(capture::FrameQueuePtr& frames, bool mic, uint64_t* n);

  const int sampleRate_;
  const std::chrono::milliseconds mixInterval_{20};
  const SendFn sendFn_;
  std::mutex mu_;
  std::vector<int16_t> micBuf_, sysBuf_;
  std::vector<capture::Frame> taken_;  // run's scratch, kept for its capacity
};

std::unique_ptr<audioMixer> newAudioMixer(int sampleRate, audioMixer::SendFn send);

}  // namespace quendra::core
