#pragma once
// The bounded queue between a capture callback and the session engine: the
// callback offers without ever blocking and a full queue loses the frame;
// an offer after close is a no-op; Close ends every reader's loop.

#include <cstddef>
#include <memory>

#include "base/channel.h"
#include "capture/frame.h"

namespace quendra::capture {

inline constexpr size_t kFrameQueueCapacity = 256;

using FrameQueue = base::Channel<Frame>;
using FrameQueuePtr = std::shared_ptr<FrameQueue>;

inline FrameQueuePtr NewFrameQueue() { return base::MakeChannel<Frame>(kFrameQueueCapacity); }

}  // namespace quendra::capture
