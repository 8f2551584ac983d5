#pragma once
// The client of the backend's realtime copilot service for one session: a
// "start" message after the handshake, the session's audio as bare 16-bit
// PCM binary messages, "update_you" / "update_ratio" control messages, and
// "stop" at the end. A read thread decodes the service's JSON messages and
// reports each to the session's RealtimeHandler.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/strings.h"
#include "base/waitgroup.h"
#include "capture/frame.h"
#include "net/ws/conn.h"
#include "stream/realtime_messages.h"

namespace quendra::stream {

using base::Error;

struct RealtimeConfig {
  std::string url;  // ws or wss; required
  std::string call_nature;
  std::string help_required;
  std::string call_context;
  std::string user_speaker_id;                 // may be empty
  std::string call_id;                         // may be empty
  std::string language;                        // "en" when empty
  int sample_rate = 0;                         // 16000 is announced when 0
  int max_speakers = 0;                        // announced only when above 0
  std::map<std::string, std::string> headers;  // extra handshake headers ("Cookie")
  bool yolo_mode = false;                      // announced only when true
};

class RealtimeStreamer;

struct NewRealtimeStreamerResult {
  std::shared_ptr<RealtimeStreamer> streamer;
  Error err;
};

// An empty URL is refused; an empty language becomes "en".
NewRealtimeStreamerResult NewRealtimeStreamer(RealtimeConfig cfg,
                                              std::shared_ptr<RealtimeHandler> handler);

class RealtimeStreamer {
 public:
  RealtimeStreamer(RealtimeConfig cfg, std::shared_ptr<RealtimeHandler> handler);
  // Closes a connection that was never stopped and joins the read thread.
  ~RealtimeStreamer();
  RealtimeStreamer(const RealtimeStreamer&) = delete;
  RealtimeStreamer& operator=(const RealtimeStreamer&) = delete;

  // Dials, sends "start" and starts the read thread with `ctx`. A second
  // Start does nothing.
  Error Start(const base::ContextPtr& ctx);
  // One binary message with the frame's samples (little-endian int16);
  // a frame without samples sends nothing.
  Error Send(const base::ContextPtr& ctx, const capture::Frame& frame);
  Error UpdateUserSpeaker(const base::ContextPtr& ctx, const std::string& speaker_id);
  // `ratio` is sent as given (an object).
  Error UpdateSpeakingRatio(const base::ContextPtr& ctx, const nlohmann::json& ratio);
  // Sends "stop" (failure ignored), closes with 1000, and always waits for
  // the read thread (so it must not be called from a handler operation).
  // Answers the close's error.
  Error Stop(const base::ContextPtr& ctx);

  // The "start" message as sent (keys sorted).
  std::string StartMessage() const;

 private:
  void readLoop(const base::ContextPtr& ctx);
  void dispatch(const RealtimeMessage& msg);
  std::shared_ptr<net::ws::Conn> CurrentConn();

  const RealtimeConfig cfg_;
  const std::shared_ptr<RealtimeHandler> handler_;
  std::mutex conn_mu_;  // guards conn_ and started_; Start and Stop hold it throughout
  std::shared_ptr<net::ws::Conn> conn_;
  bool started_ = false;
  // Set by Stop before it closes, so the read failure that closing causes is
  // not reported; read by the read thread without conn_mu_.
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> frame_count_{0};
  base::WaitGroup read_wg_;
};

using base::CanonicalHeaderName;

// Where a "debug_audio" message's WAV goes: $HOME/Desktop/<file>, or
// Desktop/<file> relative to the working directory without a home.
std::string DebugWavPath();

}  // namespace quendra::stream
