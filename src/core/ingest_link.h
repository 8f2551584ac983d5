#pragma once
// The link of a recording session to the ingest backend: the current
// connection, the on-disk spool of frames that could not be sent, the
// reconnection state and the send lock that orders frames and spool replay.
//
// Threading: the send lock (LockSend) is the outer one; whoever sends a
// frame or replays the spool holds it. Every other method takes the link's
// own lock alone and briefly, and never calls a connection, the spool's
// disk or a channel while holding it, so it may be called with the send
// lock held or not. Lifetime: owned by the session manager; the connection
// and spool are installed by a start and taken away by a stop, the
// reconnection channel armed and disarmed with them.

#include <chrono>
#include <memory>
#include <mutex>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "capture/frame.h"
#include "core/spool.h"
#include "core/telemetry_store.h"

namespace quendra::core {

// The minimal surface of the ingest streamer the send path needs; lets tests
// put a fake connection in place of a real one.
class IngestStream {
 public:
  virtual ~IngestStream() = default;
  virtual Error Send(const base::ContextPtr& ctx, const capture::Frame& frame) = 0;
  virtual Error Stop(const base::ContextPtr& ctx) = 0;
};

struct IngestStreamResult {
  std::shared_ptr<IngestStream> stream;
  Error err;
};

class IngestLink {
 public:
  // `telemetry` must outlive the link.
  explicit IngestLink(TelemetryStore* telemetry) : telemetry_(telemetry) {}
  IngestLink(const IngestLink&) = delete;
  IngestLink& operator=(const IngestLink&) = delete;

  // Orders frames and the spool replay.
  [[nodiscard]] std::unique_lock<std::mutex> LockSend() { return std::unique_lock(sendMu_); }

  // The connection.
  std::shared_ptr<IngestStream> Streamer() const;
  void SetStreamer(std::shared_ptr<IngestStream> s);
  // Installs `s` and hands back the one it replaced.
  std::shared_ptr<IngestStream> ReplaceStreamer(std::shared_ptr<IngestStream> s);
  // Removes `s` when it is still the current connection.
  void DropStreamer(const std::shared_ptr<IngestStream>& s);
  std::shared_ptr<IngestStream> TakeStreamer();

  // The spool.
  void SetSpool(std::shared_ptr<frameBuffer> fb);
  std::shared_ptr<frameBuffer> Spool() const;
  // Takes the spool away and deletes its files.
  void DiscardSpool();
  // Appends a frame that could not be sent; a failure becomes the last error.
  Error Enqueue(capture::Frame frame);
  // Replays the spool, oldest first, over the current connection. The caller
  // holds the send lock.
  Error Flush(const base::ContextPtr& ctx);
  // The spool's length into the telemetry.
  void UpdateBuffered();

  // Reconnection: a start arms the wake channel of its reconnect task, a
  // stop disarms it; a request wakes the task once until it finished.
  void Arm(std::shared_ptr<base::Channel<int>> wake);
  void Disarm();
  void RequestReconnect();
  void SetReconnecting(bool v);
  void SetReconnectBase(std::chrono::milliseconds d);
  std::chrono::milliseconds ReconnectBase() const;

 private:
  TelemetryStore* const telemetry_;
  std::mutex sendMu_;

  mutable std::mutex mu_;
  std::shared_ptr<IngestStream> streamer_;
  std::shared_ptr<frameBuffer> spool_;
  std::shared_ptr<base::Channel<int>> reconnectCh_;
  bool reconnecting_ = false;
  std::chrono::milliseconds reconnectBase_{1000};
};

}  // namespace quendra::core
