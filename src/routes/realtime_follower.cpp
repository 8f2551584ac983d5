#include "routes/realtime_follower.h"

#include "base/log.h"

namespace quendra::routes {

void RealtimeFollower::Poll() {
  if (events_ || !sm_ || !sm_->CopilotMode()) return;
  if (core::EventChannelPtr ch = sm_->SubscribeRealtimeEvents()) {
    events_ = std::move(ch);
    base::Log("{}", subscribedLine_);
  }
}

}  // namespace quendra::routes
