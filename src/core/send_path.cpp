// The single send path of a session: frames go to the realtime stream of a
// copilot session, or to the ingest link (spool first) of a recording.

#include "core/session_manager.h"

namespace quendra::core {

Error SessionManager::Send(const base::ContextPtr& ctx, capture::Frame frame) {
  // A frame with no time is stamped with the wall clock before anything else, so a spooled copy is
  // named and replayed by this moment.
  if (frame.timestamp == TimePoint{}) frame.timestamp = std::chrono::system_clock::now();
  if (!Active()) return Error("session inactive");

  // The lock is held until return, so frames leave one at a time in call order. The spool replay
  // in performReconnect takes the same lock, so it cannot interleave with a live send.
  auto send = ingest_.LockSend();
  // Copilot frames never touch the spool; a failed realtime send is reported and the frame is not
  // kept.
  if (CopilotMode()) return sendRealtime(ctx, frame);

  std::shared_ptr<frameBuffer> fb = ingest_.Spool();
  // Spooled frames go first so the service receives audio oldest first; if their replay fails,
  // this frame is queued behind them and a reconnection is requested.
  if (fb && fb->Pending() > 0) {
    if (Error err = ingest_.Flush(ctx)) {
      (void)ingest_.Enqueue(std::move(frame));
      handleSendError(err);
      return err;
    }
  }
  std::shared_ptr<IngestStream> s = ingest_.Streamer();
  if (!s) {
    Error err("no active stream");
    (void)ingest_.Enqueue(std::move(frame));
    handleSendError(err);
    return err;
  }
  // A failed send spools the frame and asks for a reconnection, yet still returns the error.
  if (Error err = s->Send(ctx, frame)) {
    (void)ingest_.Enqueue(std::move(frame));
    handleSendError(err);
    return err;
  }
  telemetry_.MarkSent(frame);
  return {};
}

Error SessionManager::sendRealtime(const base::ContextPtr& ctx, const capture::Frame& frame) {
  std::shared_ptr<RealtimeStream> rt = CurrentRealtime();
  if (!rt) return Error("no active realtime stream");
  if (Error err = rt->Send(ctx, frame)) {
    telemetry_.MarkDisconnected(err);
    return err;
  }
  telemetry_.MarkSent(frame);
  return {};
}

Telemetry SessionManager::TelemetrySnapshot() const { return telemetry_.Snapshot(); }

void SessionManager::StreamError(const Error& err) {
  telemetry_.SetLastError(err ? err.text() : std::string());
}

EventChannelPtr SessionManager::SubscribeRealtimeEvents() { return events_.Subscribe(); }

void SessionManager::UnsubscribeRealtimeEvents(const EventChannelPtr& ch) {
  events_.Unsubscribe(ch);
}

void SessionManager::broadcastRealtimeEvent(const RealtimeEvent& event) {
  events_.Broadcast(event);
}

EventFollowerPtr SessionManager::FollowRealtimeEvents() { return events_.Follow(); }

void SessionManager::UnfollowRealtimeEvents(const EventFollowerPtr& f) { events_.Unfollow(f); }

EventChannelPtr SessionManager::JoinRealtimeEvents(const EventFollowerPtr& f) {
  return events_.Join(f, CopilotMode());
}

}  // namespace quendra::core
