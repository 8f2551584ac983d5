#pragma once
// The bounded queue between a capture callback and the session engine: the
// callback offers without ever blocking and a full queue loses the frame;
// an offer after close is a no-op; Close ends every reader's loop.
//
// The engine's readers do not block in Receive: a receiver blocked there is
// woken by every offer, and each wake-up is a trip through the scheduler on
// both threads. They wake on a tick instead (FramePacer) and take whatever
// was queued since the last one (DrainFrames): one wake-up per tick however
// many blocks the source delivered, and an offer that finds no receiver
// waiting costs no system call.

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "capture/frame.h"

namespace quendra::capture {

inline constexpr size_t kFrameQueueCapacity = 256;

using FrameQueue = base::Channel<Frame>;
using FrameQueuePtr = std::shared_ptr<FrameQueue>;

inline FrameQueuePtr NewFrameQueue() { return base::MakeChannel<Frame>(kFrameQueueCapacity); }

// The period the engine's readers wake at: the mixer's tick.
inline constexpr std::chrono::milliseconds kFrameTick{20};

// Ticks for one reader thread. Waiting registers nothing (it sleeps on the
// context's own condition), so it allocates nothing. Ticks nobody waited for
// are dropped: a late reader gets one tick at once, then the schedule moves on
// from there.
class FramePacer {
 public:
  explicit FramePacer(base::Clock::duration period = kFrameTick)
      : period_(period), next_(base::Clock::now() + period) {}

  // Sleeps until the next tick; false when `ctx` ended first.
  bool Wait(const base::ContextPtr& ctx) {
    if (ctx->WaitUntil(next_)) return false;
    const base::Clock::time_point now = base::Clock::now();
    next_ += period_;
    if (next_ <= now) next_ = now + period_;
    return true;
  }

 private:
  const base::Clock::duration period_;
  base::Clock::time_point next_;
};

// Moves every frame queued now into `out` (appended, in order). Answers
// whether the queue is closed and now empty: nothing more will come. A frame
// offered while it drains is taken too, or left for the next call.
inline bool DrainFrames(FrameQueue& queue, std::vector<Frame>* out) {
  const bool closed = queue.Closed();  // before the drain: no offer lands after a close
  while (auto f = queue.TryReceive()) out->push_back(std::move(*f));
  return closed;
}

// The engine's reading loop: wakes every `period` and hands `each` every frame
// queued since the last wake, in order. Answers true once the queue is closed
// and drained, false when `ctx` ended first.
template <class Each>
bool ReadFramesByTick(const base::ContextPtr& ctx, FrameQueue& queue, base::Clock::duration period,
                      Each each) {
  FramePacer pacer(period);
  std::vector<Frame> taken;
  while (pacer.Wait(ctx)) {
    taken.clear();
    const bool closed = DrainFrames(queue, &taken);
    for (Frame& f : taken) each(f);
    if (closed) return true;
  }
  return false;
}

}  // namespace quendra::capture
