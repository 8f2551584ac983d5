#pragma once
// Following the session's realtime events from a page connection, across
// copilot sessions: the session manager hands out a channel only while a
// copilot session runs and closes it when the session stops. A page that is
// open when a session starts is subscribed by the start itself (so it sees
// the call from its first event) and is woken to take its channel; a page
// opened during a session asks on a poll tick.

#include <memory>
#include <string>
#include <utility>

#include "base/select.h"
#include "core/session_manager.h"

namespace quendra::routes {

// Used by one thread at a time; gives its channel back when destroyed.
class RealtimeFollower {
 public:
  // `subscribedLine` is logged each time a channel is taken.
  RealtimeFollower(std::shared_ptr<core::SessionManager> sm, std::string subscribedLine)
      : sm_(std::move(sm)), subscribedLine_(std::move(subscribedLine)) {
    if (sm_) token_ = sm_->FollowRealtimeEvents();
  }
  RealtimeFollower(const RealtimeFollower&) = delete;
  RealtimeFollower& operator=(const RealtimeFollower&) = delete;
  ~RealtimeFollower() {
    if (events_) sm_->UnsubscribeRealtimeEvents(events_);
    if (token_) sm_->UnfollowRealtimeEvents(token_);
  }

  // On a poll tick or a start's wake-up: takes a channel when none is held
  // and a copilot session has given one or runs.
  void Poll();

  // Adds the held channel, if any, to `sel`: `handle` gets each event; a
  // closed channel (the session stopped) is let go. Without one, a start's
  // wake-up is waited for.
  template <class Handle>
  void AddTo(base::Selector& sel, Handle handle) {
    if (!events_) {
      if (token_) sel.OnReceive<bool>(token_->Wake(), [this](base::RecvResult<bool>) { Poll(); });
      return;
    }
    sel.OnReceive<core::RealtimeEvent>(events_,
                                       [this, handle](base::RecvResult<core::RealtimeEvent> res) {
                                         if (res.status != base::RecvStatus::kValue) {
                                           events_.reset();
                                           return;
                                         }
                                         handle(*res.value);
                                       });
  }

 private:
  std::shared_ptr<core::SessionManager> sm_;
  std::string subscribedLine_;
  core::EventFollowerPtr token_;
  core::EventChannelPtr events_;
};

}  // namespace quendra::routes
