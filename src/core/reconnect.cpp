// Keeping a recording's audio across ingest failures: frames that cannot be
// sent go to the spool, and one task per session re-creates the connection
// with exponential back-off and replays the spool, oldest first.

#include "base/log.h"
#include "core/session_manager.h"

namespace quendra::core {

namespace {
constexpr std::chrono::seconds kMaxBackoff{30};
constexpr std::chrono::seconds kAttemptTimeout{10};
}  // namespace

void SessionManager::handleSendError(const Error& err) {
  if (!err) return;
  telemetry_.MarkDisconnected(err);
  if (Active()) ingest_.RequestReconnect();
}

void SessionManager::reconnectLoop(const base::ContextPtr& ctx,
                                   std::shared_ptr<base::Channel<int>> wake) {
  for (;;) {
    auto r = wake->Receive(ctx);
    if (r.status != base::RecvStatus::kValue) return;
    performReconnect(ctx);
  }
}

void SessionManager::performReconnect(const base::ContextPtr& ctx) {
  struct Clear {
    IngestLink* link;
    ~Clear() { link->SetReconnecting(false); }
  } clear{&ingest_};

  // One reading of the base serves the whole back-off: the first wait and
  // the cap (30 s scaled as the base is).
  const std::chrono::milliseconds base = ingest_.ReconnectBase();
  std::chrono::milliseconds wait = base;
  const auto cap =
      std::chrono::duration_cast<std::chrono::milliseconds>(kMaxBackoff) * base.count() / 1000;
  auto backoff = [&]() -> bool {
    if (!sleepWithContext(ctx, wait)) return false;
    if (wait < cap) wait *= 2;
    return true;
  };

  for (;;) {
    if (ctx->Done() || !Active()) return;
    base::CancelableContext attempt = base::WithTimeout(ctx, kAttemptTimeout);
    IngestStreamResult built = createStreamer(attempt.ctx);
    attempt.cancel();
    if (built.err) {
      telemetry_.MarkDisconnected(built.err);
      if (!backoff()) return;
      continue;
    }
    // The session may have ended while the attempt dialled.
    if (ctx->Done() || !Active()) {
      (void)built.stream->Stop(base::Context::Background());
      return;
    }
    if (std::shared_ptr<IngestStream> old = ingest_.ReplaceStreamer(built.stream)) {
      (void)old->Stop(base::Context::Background());
    }

    Error flushed;
    {
      auto send = ingest_.LockSend();
      flushed = ingest_.Flush(ctx);
    }
    if (flushed) {
      telemetry_.MarkDisconnected(flushed);
      ingest_.DropStreamer(built.stream);
      (void)built.stream->Stop(base::Context::Background());
      if (!backoff()) return;
      continue;
    }
    telemetry_.MarkConnected();
    ingest_.UpdateBuffered();
    return;
  }
}

}  // namespace quendra::core
