/*
 * Runs one realtime session over a websocket. Start dials, sends the start message and launches
 * readLoop under read_wg_. Send and the two Update calls write on whichever connection CurrentConn
 * hands them, without holding conn_mu_. Stop or the destructor detaches conn_ under conn_mu_,
 * marks closed_, closes the connection and joins the reader. The read thread decodes each text
 * frame, and dispatch routes it by type to the handler or saves a debug WAV.
 */
#include "stream/realtime_streamer.h"

#include <bit>
#include <cstdlib>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "base/little_endian.h"
#include "base/log.h"
#include "base/log_every.h"
#include "base/strings.h"
#include "stream/log_format.h"

namespace quendra::stream {
namespace {

// Bounds each audio frame write, so a stalled socket fails Send after five seconds rather than
// blocking the caller.
constexpr auto kSendTimeout = std::chrono::seconds(5);
constexpr const char* kDebugWavName = "debug-audio-to-gradium.wav";

// Runs on the read thread inside dispatch, so a slow decode or write delays the handling of the
// next message.
void SaveDebugWav(const std::string& b64) {
  std::string wav;
  // Input that is not valid Base64 stops here, and nothing is written.
  if (!base::DecodeBase64(b64, &wav)) {
    base::Log("[RealtimeStreamer] Failed to decode debug WAV: {}", "illegal base64 data");
    return;
  }
  const std::string path = DebugWavPath();
  // Written beside its place and renamed over it: a pipe there cannot hold
  // the read task (and with it the end of the call), a link there is
  // replaced rather than written through, and call audio stays private
  // (0600). Not synced: it is a diagnostic, and may be large.
  if (base::Error err = base::ReplaceFile(path, wav, /*sync=*/false)) {
    base::Log("[RealtimeStreamer] Failed to write debug WAV: {}", base::LogText(err.text()));
    return;
  }
  base::Log("[RealtimeStreamer] Debug audio saved to {} ({} bytes)", path, wav.size());
}

}  // namespace

std::string DebugWavPath() {
  const char* home = std::getenv("HOME");
  std::string dir = (home && *home) ? std::string(home) + "/Desktop" : std::string("Desktop");
  return dir + "/" + kDebugWavName;
}

NewRealtimeStreamerResult NewRealtimeStreamer(RealtimeConfig cfg,
                                              std::shared_ptr<RealtimeHandler> handler) {
  if (cfg.url.empty()) return {nullptr, Error("realtime websocket url is required")};
  if (cfg.language.empty()) cfg.language = "en";
  return {std::make_shared<RealtimeStreamer>(std::move(cfg), std::move(handler)), {}};
}

RealtimeStreamer::RealtimeStreamer(RealtimeConfig cfg, std::shared_ptr<RealtimeHandler> handler)
    : cfg_(std::move(cfg)), handler_(std::move(handler)) {}

RealtimeStreamer::~RealtimeStreamer() {
  std::shared_ptr<net::ws::Conn> conn;
  {
    // conn_ is taken and closed_ is set under the lock, so a concurrent Stop sees no connection
    // and the read error that closing causes is not reported.
    std::lock_guard lock(conn_mu_);
    conn = std::move(conn_);
    closed_.store(true);
  }
  if (conn) conn->Close(1000, "client shutdown");  // wakes the read thread
  // Joins the read thread, whose lambda captures this, so it ends before the members it uses are
  // destroyed.
  read_wg_.Wait();
}

std::string RealtimeStreamer::StartMessage() const {
  // nlohmann::json (not ordered) sorts object keys, which is why the marshalled start message has
  // its keys in sorted order.
  nlohmann::json msg = {
      {"type", "start"},
      {"callNature", cfg_.call_nature},
      {"helpRequired", cfg_.help_required},
      {"callContext", cfg_.call_context},
      {"userSpeakerId", cfg_.user_speaker_id},
      {"callId", cfg_.call_id},
      {"language", cfg_.language},
      {"sampleRate", cfg_.sample_rate > 0 ? cfg_.sample_rate : 16000},
  };
  if (cfg_.max_speakers > 0) msg["maxSpeakers"] = cfg_.max_speakers;
  if (cfg_.yolo_mode) msg["yoloMode"] = true;
  return base::Marshal(msg);
}

Error RealtimeStreamer::Start(const base::ContextPtr& ctx) {
  // The lock is held across Dial and the start write, so a concurrent Stop waits until Start has
  // finished or failed.
  std::lock_guard lock(conn_mu_);
  // A second Start answers success without dialing, including after Stop, since Stop never clears
  // started_.
  if (started_) return {};
  net::ws::Headers headers;
  for (const auto& [name, value] : cfg_.headers) {
    // Empty header values are skipped; each value is sent as a one-element list under its
    // canonical name.
    if (!value.empty()) headers[CanonicalHeaderName(name)] = {value};
  }
  auto [conn, err] = net::ws::Dial(ctx, cfg_.url, headers);
  if (err) return err.Wrap("dial realtime ws");
  base::Log("[RealtimeStreamer] Starting with sampleRate={} maxSpeakers={}", cfg_.sample_rate,
            cfg_.max_speakers);
  if (Error e = conn->WriteText(ctx, StartMessage())) {
    // On a failed start write, conn_ stays null and started_ stays false, so Start may be tried
    // again.
    conn->Close(1002, "start write failed");
    return e;
  }
  conn_ = std::move(conn);
  started_ = true;
  // ctx is copied into the thread, so the read loop keeps it alive and stops when it is done.
  read_wg_.Go([this, ctx] { readLoop(ctx); });
  return {};
}

std::shared_ptr<net::ws::Conn> RealtimeStreamer::CurrentConn() {
  std::lock_guard lock(conn_mu_);
  return conn_;
}

Error RealtimeStreamer::Send(const base::ContextPtr& ctx, const capture::Frame& frame) {
  auto conn = CurrentConn();
  if (!conn) return Error("realtime streamer not started");
  // An empty frame returns before it is counted, so frame numbers count only frames that reach a
  // write.
  if (frame.samples.empty()) return {};
  // The atomic increment gives concurrent Send calls distinct frame numbers.
  const uint64_t n = ++frame_count_;
  const std::string bytes = base::SamplesLittleEndian(frame.samples);
  auto [wctx, cancel] = base::WithTimeout(ctx, kSendTimeout);
  if (base::LogNth(n, 500))
    base::Log("[RealtimeStreamer.Send] Sending frame {}, bytes={}", n, bytes.size());
  Error e = conn->WriteBinary(wctx, bytes);
  // The timeout context is cancelled right after the write, so its timer does not outlive the
  // send.
  cancel();
  if (e) {
    if (base::LogNth(n, 500)) {
      base::Log("[RealtimeStreamer.Send] WriteBinary error for frame {}: {}", n,
                base::LogText(e.text()));
    }
    return e;
  }
  return {};
}

Error RealtimeStreamer::UpdateUserSpeaker(const base::ContextPtr& ctx,
                                          const std::string& speaker_id) {
  auto conn = CurrentConn();
  if (!conn) return Error("realtime streamer not started");
  const nlohmann::json msg = {{"type", "update_you"}, {"userSpeakerId", speaker_id}};
  base::Log("[RealtimeStreamer] Sending update_you: userSpeakerId={}", base::LogText(speaker_id));
  return conn->WriteText(ctx, base::Marshal(msg));
}

Error RealtimeStreamer::UpdateSpeakingRatio(const base::ContextPtr& ctx,
                                            const nlohmann::json& ratio) {
  auto conn = CurrentConn();
  if (!conn) return Error("realtime streamer not started");
  const nlohmann::json msg = {{"type", "update_ratio"}, {"speakingRatio", ratio}};
  base::Log("[RealtimeStreamer] Sending update_ratio: {}",
            base::LogText(detail::FormatValue(ratio)));
  return conn->WriteText(ctx, base::Marshal(msg));
}

Error RealtimeStreamer::Stop(const base::ContextPtr& ctx) {
  Error close_err;
  {
    std::lock_guard lock(conn_mu_);
    // Answers success when never started or already stopped, so calling Stop again does nothing.
    if (!conn_ || closed_.load()) return {};
    conn_->WriteText(ctx, base::Marshal(nlohmann::json{{"type", "stop"}}));  // failure ignored
    // Set before Close, so the read error that the close causes is not reported to the handler.
    closed_.store(true);
    close_err = conn_->Close(1000, "client shutdown");
    // Afterwards Send and the Update calls fail with "realtime streamer not started".
    conn_.reset();
  }
  // Waited for outside conn_mu_: the read thread takes it at each pass.
  read_wg_.Wait();
  return close_err;
}

void RealtimeStreamer::readLoop(const base::ContextPtr& ctx) {
  for (;;) {
    // Checked on each pass, so a cancelled ctx ends the loop after the current Read returns.
    if (ctx->Done()) return;
    auto conn = CurrentConn();
    // A null connection means Stop or the destructor has detached it, so the loop ends quietly.
    if (!conn) return;
    net::ws::ReadResult r = conn->Read(ctx);
    if (r.err) {
      // Any read error ends the loop; it reaches the handler only when closing was not started by
      // this side.
      if (!closed_.load() && handler_) handler_->OnError(r.err.text());
      return;
    }
    // Binary and other non-text frames are skipped.
    if (r.opcode != net::ws::kText) continue;
    RealtimeMessage msg;
    std::string perr;
    // A message that fails to decode is reported, and reading goes on with the next one.
    if (!DecodeRealtimeMessage(r.payload, &msg, &perr)) {
      if (handler_) handler_->OnError("parse message: " + perr);
      continue;
    }
    base::Log("[RealtimeStreamer] Received message type={}", base::LogText(msg.type));
    dispatch(msg);
  }
}

void RealtimeStreamer::dispatch(const RealtimeMessage& msg) {
  if (!handler_) return;
  // A message whose type matches none of the branches below is ignored without a log line.
  const std::string& t = msg.type;
  if (t == "started") {
    handler_->OnStarted();
  } else if (t == "stopped") {
    handler_->OnStopped();
  } else if (t == "transcript") {
    // A transcript without a segment is dropped without notice.
    if (msg.segment) {
      base::Log("[RealtimeStreamer] Transcript: speaker={} text={}",
                base::LogText(msg.segment->speaker), base::LogText(msg.segment->text));
      handler_->OnTranscript(*msg.segment);
    }
  } else if (t == "partial_transcript") {
    if (msg.segment) {
      base::Log("[RealtimeStreamer] Partial transcript: speaker={} text={}",
                base::LogText(msg.segment->speaker), base::LogText(msg.segment->text));
      handler_->OnPartialTranscript(*msg.segment);
    }
  } else if (t == "insight_chunk") {
    handler_->OnInsightChunk(msg.chunk);
  } else if (t == "insight_complete") {
    base::Log("[RealtimeStreamer] Insight complete: {}...",
              base::LogText(msg.insight.substr(0, 100)));
    handler_->OnInsightComplete(msg.insight);
  } else if (t == "insight_init") {
    base::Log("[RealtimeStreamer] Insight init: {} checklist items",
              msg.checklist ? msg.checklist->size() : 0);
    handler_->OnInsightInit(msg.checklist);
  } else if (t == "insight_update") {
    const bool has_alert = msg.update && msg.update->alert;
    const bool has_next = msg.update && msg.update->next_step;
    const size_t key_points =
        msg.update && msg.update->key_points ? msg.update->key_points->size() : 0;
    base::Log("[RealtimeStreamer] Insight update: hasAlert={} hasNextStep={} keyPoints={}",
              has_alert, has_next, key_points);
    // Either pointer may be null; the handler shares the same read-only records rather than
    // copies.
    handler_->OnInsightUpdate(msg.update, msg.full_state);
  } else if (t == "speaker_merge") {
    base::Log("[RealtimeStreamer] Speaker merge: {} (reason: {})",
              base::LogText(detail::FormatMap(msg.merge_map)), base::LogText(msg.reasoning));
    handler_->OnSpeakerMerge(
        SpeakerMergeEvent{msg.merge_map, msg.reasoning, msg.corrected_segments});
  } else if (t == "speakers_updated") {
    base::Log("[RealtimeStreamer] Speakers updated: maxSpeakers={}", msg.max_speakers);
    handler_->OnSpeakersUpdated(msg.max_speakers);
  } else if (t == "debug_audio") {
    // A debug_audio message with an empty wav field is ignored.
    if (!msg.debug_wav.empty()) SaveDebugWav(msg.debug_wav);
  } else if (t == "error") {
    // An error message without "message" passes the empty string to the handler.
    handler_->OnError(msg.message);
  }
}

}  // namespace quendra::stream
