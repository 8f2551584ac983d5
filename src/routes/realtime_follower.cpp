/*
 * Takes a realtime channel from the session manager, using the follower token from construction.
 */
#include "routes/realtime_follower.h"

#include "base/log.h"

namespace quendra::routes {

void RealtimeFollower::Poll() {
  if (events_ || !sm_) return;
  if (core::EventChannelPtr ch = sm_->JoinRealtimeEvents(token_)) {
    events_ = std::move(ch);
    base::Log("{}", subscribedLine_);
  }
}

}  // namespace quendra::routes
