// The single send path of a session, its telemetry, and the fan-out of
// realtime events to subscribers.

#include <cctype>
#include <cmath>

#include "base/log.h"
#include "core/session_manager.h"
#include "stream/log_format.h"

namespace quendra::core {

double computeLevel(const std::vector<int16_t>& samples) {
  if (samples.empty()) return kMinusInf;
  double sum = 0;
  for (int16_t s : samples) {
    const double v = double(s) * (1.0 / 32768.0);
    sum += v * v;
  }
  const double rms = std::sqrt(sum / double(samples.size()));
  if (rms <= 0) return kMinusInf;
  return 20 * std::log10(rms);
}

std::string classifySource(std::string_view label) {
  std::string lower(label);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("system") != std::string::npos || lower.find("output") != std::string::npos) {
    return "system";
  }
  return "mic";
}

Error SessionManager::Send(const base::ContextPtr& ctx, capture::Frame frame) {
  if (frame.timestamp == TimePoint{}) frame.timestamp = std::chrono::system_clock::now();
  if (!Active()) return Error("session inactive");

  std::lock_guard send(sendMu_);
  bool copilot;
  {
    std::shared_lock lock(mu_);
    copilot = copilotMode_;
  }
  if (copilot) return sendRealtime(ctx, frame);

  std::shared_ptr<frameBuffer> fb = currentBuffer();
  if (fb && fb->Pending() > 0) {
    if (Error err = flushBufferedFrames(ctx)) {
      (void)enqueueBufferedFrame(std::move(frame));
      handleSendError(err);
      return err;
    }
  }
  std::shared_ptr<IngestStream> s = currentStreamer();
  if (!s) {
    Error err("no active stream");
    (void)enqueueBufferedFrame(std::move(frame));
    handleSendError(err);
    return err;
  }
  if (Error err = s->Send(ctx, frame)) {
    (void)enqueueBufferedFrame(std::move(frame));
    handleSendError(err);
    return err;
  }
  recordSuccessfulSend(frame);
  return {};
}

Error SessionManager::sendRealtime(const base::ContextPtr& ctx, const capture::Frame& frame) {
  std::shared_ptr<RealtimeStream> rt = currentRealtime();
  if (!rt) return Error("no active realtime stream");
  if (Error err = rt->Send(ctx, frame)) {
    std::unique_lock lock(telemetryMu_);
    telemetry_.LastError = err.text();
    telemetry_.StreamConnected = false;
    return err;
  }
  recordSuccessfulSend(frame);
  return {};
}

void SessionManager::recordSuccessfulSend(const capture::Frame& frame) {
  const double level = computeLevel(frame.samples);
  const bool system = classifySource(frame.source) == "system";
  const auto now = std::chrono::system_clock::now();
  std::unique_lock lock(telemetryMu_);
  (system ? telemetry_.SystemLevel : telemetry_.MicLevel) = level;
  telemetry_.BytesSent += 2 * uint64_t(frame.samples.size()) + 16;
  telemetry_.LastFrameAt = now;
  telemetry_.StreamConnected = true;
  telemetry_.LastError.clear();
}

Telemetry SessionManager::TelemetrySnapshot() const {
  std::shared_lock lock(telemetryMu_);
  return telemetry_;
}

void SessionManager::StreamError(const Error& err) {
  std::unique_lock lock(telemetryMu_);
  telemetry_.LastError = err ? err.text() : std::string();
}

// ---------------------------------------------------------------------------
// Realtime events

stream::OrderedJson ToJson(const RealtimeEvent& e) {
  stream::OrderedJson j;
  j["type"] = e.Type;
  if (e.Segment) j["segment"] = stream::ToJson(*e.Segment);
  if (!e.Chunk.empty()) j["chunk"] = e.Chunk;
  if (!e.Insight.empty()) j["insight"] = e.Insight;
  if (!e.Error.empty()) j["error"] = e.Error;
  if (e.Update) j["update"] = stream::ToJson(*e.Update);
  if (e.FullState) j["fullState"] = stream::ToJson(*e.FullState);
  if (e.Checklist && !e.Checklist->empty()) j["checklist"] = stream::ChecklistToJson(*e.Checklist);
  if (e.SpeakerMerge) j["speakerMerge"] = stream::ToJson(*e.SpeakerMerge);
  if (e.MaxSpeakers != 0) j["maxSpeakers"] = e.MaxSpeakers;
  return j;
}

EventChannelPtr SessionManager::SubscribeRealtimeEvents() {
  std::unique_lock lock(realtimeEventsMu_);
  if (!realtimeSubscribers_) return nullptr;
  auto ch = base::MakeChannel<RealtimeEvent>(kSubscriberCapacity);
  realtimeSubscribers_->insert(ch);
  base::Log("[SubscribeRealtimeEvents] New subscriber, total={}", realtimeSubscribers_->size());
  return ch;
}

void SessionManager::UnsubscribeRealtimeEvents(const EventChannelPtr& ch) {
  if (!ch) return;
  bool found = false;
  {
    std::unique_lock lock(realtimeEventsMu_);
    if (realtimeSubscribers_) {
      found = realtimeSubscribers_->erase(ch) > 0;
      base::Log("[UnsubscribeRealtimeEvents] Subscriber removed, remaining={}",
                realtimeSubscribers_->size());
    }
  }
  if (found) ch->Close();
}

void SessionManager::broadcastRealtimeEvent(const RealtimeEvent& event) {
  std::shared_lock lock(realtimeEventsMu_);
  const size_t n = realtimeSubscribers_ ? realtimeSubscribers_->size() : 0;
  if (event.Segment) {
    base::Log("[broadcastRealtimeEvent] type={} speaker={} text={} subscribers={}",
              base::LogText(event.Type), base::LogText(event.Segment->speaker),
              base::LogText(event.Segment->text), n);
  }
  if (!realtimeSubscribers_) return;
  for (const auto& ch : *realtimeSubscribers_) {
    if (ch->TryOffer(event) == base::OfferResult::kFull) {
      base::Log("[broadcastRealtimeEvent] Channel full for subscriber, dropped event type={}",
                base::LogText(event.Type));
    }
  }
}

namespace {
RealtimeEvent Typed(const char* type) {
  RealtimeEvent e;
  e.Type = type;
  return e;
}
}  // namespace

void realtimeHandlerAdapter::OnError(const std::string& error) {
  RealtimeEvent e = Typed("error");
  e.Error = error;
  session_->broadcastRealtimeEvent(e);
}
void realtimeHandlerAdapter::OnInsightChunk(const std::string& chunk) {
  RealtimeEvent e = Typed("insight_chunk");
  e.Chunk = chunk;
  session_->broadcastRealtimeEvent(e);
}
void realtimeHandlerAdapter::OnInsightComplete(const std::string& insight) {
  RealtimeEvent e = Typed("insight_complete");
  e.Insight = insight;
  session_->broadcastRealtimeEvent(e);
}
void realtimeHandlerAdapter::OnInsightInit(const std::optional<stream::Checklist>& checklist) {
  base::Log("[realtimeHandlerAdapter] Insight init: {} checklist items",
            checklist ? checklist->size() : 0);
  RealtimeEvent e = Typed("insight_init");
  if (checklist) e.Checklist = std::make_shared<const stream::Checklist>(*checklist);
  session_->broadcastRealtimeEvent(e);
}
void realtimeHandlerAdapter::OnInsightUpdate(std::shared_ptr<const stream::StructuredInsight> update,
                                             std::shared_ptr<const stream::FullInsightState> full) {
  base::Log("[realtimeHandlerAdapter] Insight update received");
  RealtimeEvent e = Typed("insight_update");
  e.Update = std::move(update);
  e.FullState = std::move(full);
  session_->broadcastRealtimeEvent(e);
}
void realtimeHandlerAdapter::OnPartialTranscript(stream::TranscriptSegment segment) {
  RealtimeEvent e = Typed("partial_transcript");
  e.Segment = std::make_shared<const stream::TranscriptSegment>(std::move(segment));
  session_->broadcastRealtimeEvent(e);
}
void realtimeHandlerAdapter::OnSpeakerMerge(stream::SpeakerMergeEvent merge) {
  base::Log("[realtimeHandlerAdapter] Speaker merge: {}",
            base::LogText(stream::detail::FormatMap(merge.merge_map)));
  RealtimeEvent e = Typed("speaker_merge");
  e.SpeakerMerge = std::make_shared<const stream::SpeakerMergeEvent>(std::move(merge));
  session_->broadcastRealtimeEvent(e);
}
void realtimeHandlerAdapter::OnSpeakersUpdated(int64_t max_speakers) {
  base::Log("[realtimeHandlerAdapter] Speakers updated: {}", max_speakers);
  RealtimeEvent e = Typed("speakers_updated");
  e.MaxSpeakers = max_speakers;
  session_->broadcastRealtimeEvent(e);
}
void realtimeHandlerAdapter::OnStarted() { session_->broadcastRealtimeEvent(Typed("started")); }
void realtimeHandlerAdapter::OnStopped() { session_->broadcastRealtimeEvent(Typed("stopped")); }
void realtimeHandlerAdapter::OnTranscript(stream::TranscriptSegment segment) {
  RealtimeEvent e = Typed("transcript");
  e.Segment = std::make_shared<const stream::TranscriptSegment>(std::move(segment));
  session_->broadcastRealtimeEvent(e);
}

}  // namespace quendra::core
