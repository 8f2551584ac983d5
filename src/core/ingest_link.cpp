/*
 * Holds a session's current ingest connection, its disk spool and its reconnection state behind
 * one brief lock. Callers copy the shared_ptr of the connection or spool under mu_ and then use it
 * unlocked, so a concurrent replace or stop cannot free an object mid-call. Enqueue spools frames
 * that failed to send, Flush replays them, and both report the spool's length to the telemetry.
 */
#include "core/ingest_link.h"

#include <utility>

namespace quendra::core {

std::shared_ptr<IngestStream> IngestLink::Streamer() const {
  std::lock_guard lock(mu_);
  return streamer_;
}

void IngestLink::SetStreamer(std::shared_ptr<IngestStream> s) {
  std::lock_guard lock(mu_);
  streamer_ = std::move(s);
}

std::shared_ptr<IngestStream> IngestLink::ReplaceStreamer(std::shared_ptr<IngestStream> s) {
  std::lock_guard lock(mu_);
  std::shared_ptr<IngestStream> old = std::move(streamer_);
  streamer_ = std::move(s);
  return old;
}

// The pointer comparison keeps a failing older connection from removing one that a later start
// installed.
void IngestLink::DropStreamer(const std::shared_ptr<IngestStream>& s) {
  std::lock_guard lock(mu_);
  if (streamer_ == s) streamer_.reset();
}

std::shared_ptr<IngestStream> IngestLink::TakeStreamer() {
  std::lock_guard lock(mu_);
  std::shared_ptr<IngestStream> s = std::move(streamer_);
  streamer_.reset();
  return s;
}

void IngestLink::SetSpool(std::shared_ptr<frameBuffer> fb) {
  std::lock_guard lock(mu_);
  spool_ = std::move(fb);
}

std::shared_ptr<frameBuffer> IngestLink::Spool() const {
  std::lock_guard lock(mu_);
  return spool_;
}

// Moving the spool out under the lock means later Enqueue and Flush calls see no spool. The result
// of Reset is ignored.
void IngestLink::DiscardSpool() {
  std::shared_ptr<frameBuffer> fb;
  {
    std::lock_guard lock(mu_);
    fb = std::move(spool_);
    spool_.reset();
  }
  // Disk work outside the lock.
  if (fb) (void)fb->Reset();
}

Error IngestLink::Enqueue(capture::Frame frame) {
  std::shared_ptr<frameBuffer> fb = Spool();
  // With no spool the frame is not kept, and the call still answers success.
  if (!fb) return {};
  if (frame.timestamp == TimePoint{}) frame.timestamp = std::chrono::system_clock::now();
  if (Error err = fb->Append(frame)) {
    telemetry_->SetLastError("buffer append: " + err.text());
    return err;
  }
  UpdateBuffered();
  return {};
}

Error IngestLink::Flush(const base::ContextPtr& ctx) {
  std::shared_ptr<frameBuffer> fb = Spool();
  if (!fb) return {};
  // An empty spool is not an error even with no connection; only pending frames need a stream.
  if (fb->Pending() == 0) {
    UpdateBuffered();
    return {};
  }
  std::shared_ptr<IngestStream> s = Streamer();
  if (!s) return Error("no active stream");
  Error err = fb->Flush(ctx, [&](const base::ContextPtr& c, const capture::Frame& frame) -> Error {
    capture::Frame f = frame;
    if (f.timestamp == TimePoint{}) f.timestamp = std::chrono::system_clock::now();
    if (Error e = s->Send(c, f)) return e;
    telemetry_->MarkSent(f);
    return {};
  });
  // On a failed replay the telemetry's buffered count is not refreshed here.
  if (err) return err;
  UpdateBuffered();
  return {};
}

void IngestLink::UpdateBuffered() {
  std::shared_ptr<frameBuffer> fb = Spool();
  telemetry_->SetBufferedFrames(fb ? fb->Pending() : 0);
}

void IngestLink::Arm(std::shared_ptr<base::Channel<int>> wake) {
  std::lock_guard lock(mu_);
  reconnectCh_ = std::move(wake);
  reconnecting_ = false;
}

void IngestLink::Disarm() {
  std::lock_guard lock(mu_);
  reconnecting_ = false;
  reconnectCh_.reset();
}

void IngestLink::RequestReconnect() {
  std::shared_ptr<base::Channel<int>> ch;
  {
    std::lock_guard lock(mu_);
    // reconnecting_ is set before the offer, so further requests send nothing until
    // SetReconnecting(false) or Arm clears it. The offer does not wait, and its result is ignored.
    if (!reconnectCh_ || reconnecting_) return;
    reconnecting_ = true;
    ch = reconnectCh_;
  }
  (void)ch->TryOffer(1);
}

void IngestLink::SetReconnecting(bool v) {
  std::lock_guard lock(mu_);
  reconnecting_ = v;
}

void IngestLink::SetReconnectBase(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  reconnectBase_ = d;
}

std::chrono::milliseconds IngestLink::ReconnectBase() const {
  std::lock_guard lock(mu_);
  return reconnectBase_;
}

}  // namespace quendra::core
