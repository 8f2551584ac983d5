/*
 * Builds the binary message for one audio frame and runs one WebSocket ingest session around such
 * frames. New refuses a config without URL or session id and fills the defaults. Start dials and
 * sends the JSON start message, Send writes one binary message per frame, and Stop sends stop and
 * closes. conn_mu_ guards the connection and the started and closed flags that these three share.
 * Send fails with "streamer not started" until Start has succeeded, and again once Stop has reset
 * the connection.
 */
#include "stream/streamer.h"

#include <chrono>
#include <cstring>

#include "base/json.h"
#include "base/little_endian.h"
#include "stream/realtime_streamer.h"

namespace quendra::stream {
namespace {

constexpr auto kSendTimeout = std::chrono::seconds(5);

}  // namespace

uint8_t mapSource(std::string_view label) {
  std::string l(label);
  for (char& c : l) {
    // Only ASCII letters are lowered, so "MIC" maps to 0 and any other byte is compared as it is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (l == "mic" || l == "input" || l == "microphone") return 0;
  if (l == "system" || l == "output") return 1;
  return 255;
}

std::string EncodeFrame(const capture::Frame& frame) {
  const size_t n = frame.samples.size();
  // The 16-byte header comes first, then two bytes per sample; 160 samples give 16 + 320 = 336
  // bytes.
  std::string out(16 + 2 * n, '\0');
  out[0] = 1;
  out[1] = static_cast<char>(mapSource(frame.source));
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(frame.timestamp.time_since_epoch())
          .count();
  base::PutLittleEndian(&out[2], ns);
  base::PutLittleEndian(&out[10], static_cast<uint32_t>(n));
  // bytes 14..15 stay zero (reserved)
  out.replace(16, 2 * n, base::SamplesLittleEndian(frame.samples));
  return out;
}

NewStreamerResult New(Config cfg) {
  if (cfg.url.empty()) return {nullptr, Error("stream websocket url is required")};
  if (cfg.session_id.empty()) return {nullptr, Error("session id is required")};
  if (cfg.sample_rate == 0) cfg.sample_rate = 16000;
  if (cfg.channels == 0) cfg.channels = 1;
  return {std::make_shared<Streamer>(std::move(cfg)), {}};
}

Streamer::Streamer(Config cfg) : cfg_(std::move(cfg)) {}

std::string Streamer::StartMessage() const {
  nlohmann::json msg = {
      {"type", "start"},
      {"session_id", cfg_.session_id},
      {"sample_rate", cfg_.sample_rate},
      {"channels", cfg_.channels},
      {"encoding", "pcm_s16le"},
  };
  if (!cfg_.project_id.empty()) msg["project_id"] = cfg_.project_id;
  return base::Marshal(msg);
}

std::string Streamer::StopMessage() const {
  return base::Marshal(nlohmann::json{{"type", "stop"}, {"session_id", cfg_.session_id}});
}

net::ws::Headers Streamer::HandshakeHeaders() const {
  net::ws::Headers h;
  for (const auto& [name, value] : cfg_.headers) {
    if (!value.empty()) h[CanonicalHeaderName(name)] = {value};
  }
  if (!cfg_.auth_token.empty()) h["Authorization"] = {"Bearer " + cfg_.auth_token};
  if (!cfg_.project_id.empty()) h["X-Quendra-Project"] = {cfg_.project_id};
  return h;
}

Error Streamer::Start(const base::ContextPtr& ctx) {
  std::lock_guard lock(conn_mu_);
  if (started_) return {};
  auto [conn, err] = net::ws::Dial(ctx, cfg_.url, HandshakeHeaders());
  if (err) return err;
  if (Error e = conn->WriteText(ctx, StartMessage())) {
    // The dialed connection is closed here because conn_ and started_ are left unset, so a later
    // Start dials again.
    conn->Close(1002, "start write failed");
    return e;
  }
  conn_ = std::move(conn);
  started_ = true;
  return {};
}

Error Streamer::Send(const base::ContextPtr& ctx, const capture::Frame& frame) {
  std::shared_ptr<net::ws::Conn> conn;
  {
    std::lock_guard lock(conn_mu_);
    // The copy keeps the connection alive for this write even if Stop resets conn_ meanwhile, and
    // the write runs without holding conn_mu_.
    conn = conn_;
  }
  if (!conn) return Error("streamer not started");
  if (frame.samples.empty()) return {};
  auto [wctx, cancel] = base::WithTimeout(ctx, kSendTimeout);
  Error e = conn->WriteBinary(wctx, EncodeFrame(frame));
  cancel();
  return e;
}

Error Streamer::Stop(const base::ContextPtr& ctx) {
  std::lock_guard lock(conn_mu_);
  // Stop before a successful Start, or a second Stop, returns no error.
  if (!conn_ || closed_) return {};
  conn_->WriteText(ctx, StopMessage());  // failure ignored
  Error e = conn_->Close(1000, "client shutdown");
  closed_ = true;
  conn_.reset();
  return e;
}

}  // namespace quendra::stream
