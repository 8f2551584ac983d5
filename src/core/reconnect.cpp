// Keeping a recording's audio across ingest failures: frames that cannot be
// sent go to the spool, and one task per session re-creates the connection
// with exponential back-off and replays the spool, oldest first.

#include "base/log.h"
#include "base/select.h"
#include "core/session_manager.h"

namespace quendra::core {

namespace {
constexpr std::chrono::seconds kMaxBackoff{30};
constexpr std::chrono::seconds kAttemptTimeout{10};
}  // namespace

Error SessionManager::enqueueBufferedFrame(capture::Frame frame) {
  std::shared_ptr<frameBuffer> fb = currentBuffer();
  if (!fb) return {};
  if (frame.timestamp == TimePoint{}) frame.timestamp = std::chrono::system_clock::now();
  if (Error err = fb->Append(frame)) {
    std::unique_lock lock(telemetryMu_);
    telemetry_.LastError = "buffer append: " + err.text();
    return err;
  }
  updateBufferedTelemetry();
  return {};
}

Error SessionManager::flushBufferedFrames(const base::ContextPtr& ctx) {
  std::shared_ptr<frameBuffer> fb = currentBuffer();
  if (!fb) return {};
  if (fb->Pending() == 0) {
    updateBufferedTelemetry();
    return {};
  }
  std::shared_ptr<IngestStream> s = currentStreamer();
  if (!s) return Error("no active stream");
  Error err = fb->Flush(ctx, [&](const base::ContextPtr& c, const capture::Frame& frame) -> Error {
    capture::Frame f = frame;
    if (f.timestamp == TimePoint{}) f.timestamp = std::chrono::system_clock::now();
    if (Error e = s->Send(c, f)) return e;
    recordSuccessfulSend(f);
    return {};
  });
  if (err) return err;
  updateBufferedTelemetry();
  return {};
}

void SessionManager::updateBufferedTelemetry() {
  std::shared_ptr<frameBuffer> fb = currentBuffer();
  const int64_t pending = fb ? fb->Pending() : 0;
  std::unique_lock lock(telemetryMu_);
  telemetry_.BufferedFrames = pending;
}

void SessionManager::handleSendError(const Error& err) {
  if (!err) return;
  {
    std::unique_lock lock(telemetryMu_);
    telemetry_.LastError = err.text();
    telemetry_.StreamConnected = false;
  }
  if (Active()) requestReconnect();
}

void SessionManager::recordReconnectError(const Error& err) {
  if (!err) return;
  std::unique_lock lock(telemetryMu_);
  telemetry_.LastError = err.text();
  telemetry_.StreamConnected = false;
}

void SessionManager::requestReconnect() {
  std::shared_ptr<base::Channel<int>> ch;
  {
    std::lock_guard lock(reconnectMu_);
    if (!reconnectCh_ || reconnecting_) return;
    reconnecting_ = true;
    ch = reconnectCh_;
  }
  (void)ch->TryOffer(1);
}

void SessionManager::setReconnecting(bool v) {
  std::lock_guard lock(reconnectMu_);
  reconnecting_ = v;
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
    SessionManager* m;
    ~Clear() { m->setReconnecting(false); }
  } clear{this};

  std::chrono::milliseconds wait;
  {
    std::lock_guard lock(factoryMu_);
    wait = reconnectBase_;
  }
  const auto cap = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxBackoff) *
                   reconnectBase_.count() / 1000;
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
      recordReconnectError(built.err);
      if (!backoff()) return;
      continue;
    }
    // The session may have ended while the attempt dialled.
    if (ctx->Done() || !Active()) {
      (void)built.stream->Stop(base::Context::Background());
      return;
    }
    std::shared_ptr<IngestStream> old;
    {
      std::lock_guard lock(streamMu_);
      old = std::move(streamer_);
      streamer_ = built.stream;
    }
    if (old) (void)old->Stop(base::Context::Background());

    Error flushed;
    {
      std::lock_guard send(sendMu_);
      flushed = flushBufferedFrames(ctx);
    }
    if (flushed) {
      recordReconnectError(flushed);
      {
        std::lock_guard lock(streamMu_);
        if (streamer_ == built.stream) streamer_.reset();
      }
      (void)built.stream->Stop(base::Context::Background());
      if (!backoff()) return;
      continue;
    }
    {
      std::unique_lock lock(telemetryMu_);
      telemetry_.StreamConnected = true;
      telemetry_.LastError.clear();
    }
    updateBufferedTelemetry();
    return;
  }
}

}  // namespace quendra::core
