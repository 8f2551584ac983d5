#pragma once
// The client of the backend's ingest service for a recording session: a
// write-only WebSocket carrying a JSON "start", one binary message per audio
// frame (a 16-byte header, then the samples) and a JSON "stop".
//
// Binary message, little-endian: version 1 (1 byte), source code (1, see
// mapSource), capture time in ns since the Unix epoch (int64), sample count n
// (uint32), 2 reserved zero bytes, then n int16 samples.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "capture/frame.h"
#include "net/ws/conn.h"

namespace quendra::stream {

using base::Error;

struct Config {
  std::string url;         // ws or wss (the configuration's "websocket_url"); required
  std::string auth_token;  // bearer token; may be empty
  std::string project_id;  // may be empty
  std::string session_id;  // required
  int sample_rate = 0;     // 16000 when 0
  int channels = 0;        // 1 when 0
  std::map<std::string, std::string> headers;  // extra handshake headers
};

class Streamer;

struct NewStreamerResult {
  std::shared_ptr<Streamer> streamer;
  Error err;
};

// Refuses an empty URL or session id; fills the defaults.
NewStreamerResult New(Config cfg);

class Streamer {
 public:
  explicit Streamer(Config cfg);
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  // Dials with the handshake headers and sends "start"; the context's
  // deadline bounds both. A second Start does nothing.
  Error Start(const base::ContextPtr& ctx);
  // One binary message per frame, within 5 s; a frame without samples sends
  // nothing.
  Error Send(const base::ContextPtr& ctx, const capture::Frame& frame);
  // Sends "stop" (failure ignored) and closes with 1000.
  Error Stop(const base::ContextPtr& ctx);

  const Config& config() const { return cfg_; }
  std::string StartMessage() const;
  std::string StopMessage() const;
  // The handshake headers Start sends.
  net::ws::Headers HandshakeHeaders() const;

 private:
  const Config cfg_;
  std::mutex conn_mu_;  // guards conn_, started_ and closed_
  std::shared_ptr<net::ws::Conn> conn_;
  bool started_ = false;
  bool closed_ = false;
};

// Source label to code: "mic"/"input"/"microphone" 0, "system"/"output" 1,
// anything else 255 (compared in lower case).
uint8_t mapSource(std::string_view label);

// The binary message for one frame.
std::string EncodeFrame(const capture::Frame& frame);

}  // namespace quendra::stream
