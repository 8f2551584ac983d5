/*
 * Turns the copilot connection's callbacks into RealtimeEvent records and fans each one out to a
 * set of bounded channels. Each realtimeHandlerAdapter method builds one typed event and calls
 * Broadcast, which offers it to every channel under the shared lock without waiting; a full
 * channel loses the event, and the loss is counted and logged at most once a second. Open replaces
 * the subscriber set and gives every follower a channel in it, and CloseAll closes and drops the
 * set. Subscribe, Unsubscribe, Join and Unfollow change the set under the exclusive lock.
 */
#include "core/event_hub.h"

#include <mutex>
#include <utility>

#include "base/log.h"
#include "stream/log_format.h"

namespace quendra::core {

// Writes "type" first, then each payload only when it is set, so an "error" event carries just
// type and error; an empty checklist and a zero MaxSpeakers are left out like absent ones.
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

namespace {

void LogDrops(const std::string& type, uint64_t n) {
  base::Log(
      "[broadcastRealtimeEvent] Channel full for subscriber, dropped event type={} ({} dropped "
      "since the last such line)",
      base::LogText(type), n);
}

}  // namespace

// Runs inside Broadcast under the shared lock, so several threads may count at once; dropTypeMu_
// guards the type that ReportDrops logs later. Count answers nonzero only when a line is due, with
// the losses since the last line.
void EventHub::CountDrop(const std::string& type) {
  {
    std::lock_guard lock(dropTypeMu_);
    lastDroppedType_ = type;
  }
  if (const uint64_t n = drops_.Count()) LogDrops(type, n);
}

// With `now` set, Flush answers whatever is pending whatever the interval; otherwise Due answers a
// count only once the second has passed. The type logged is the latest one lost, even when earlier
// losses had other types.
void EventHub::ReportDrops(bool now) {
  const uint64_t n = now ? drops_.Flush() : drops_.Due();
  if (n == 0) return;
  std::string type;
  {
    std::lock_guard lock(dropTypeMu_);
    type = lastDroppedType_;
  }
  LogDrops(type, n);
}

// The caller holds mu_ exclusively. Pending losses are reported before the set goes, so they are
// not carried into the next session's count.
void EventHub::CloseLocked() {
  ReportDrops(true);
  if (!subscribers_) return;
  for (const auto& ch : *subscribers_) ch->Close();
  subscribers_.reset();
}

void EventHub::Open() {
  std::unique_lock lock(mu_);
  CloseLocked();
  subscribers_.emplace();
  // The followers' channels are in the set before the session can send
  // anything: a broadcast needs this lock too.
  for (const auto& f : followers_) {
    // SubscribeLocked cannot answer null here, because emplace just made the set. A channel from
    // an earlier Open that was never taken is overwritten; it belonged to a set that has already
    // been closed. The wake channel holds one value, so a wake that was not read stays single.
    f->given_ = SubscribeLocked();
    f->wake_->TryOffer(true);
  }
}

void EventHub::CloseAll() {
  std::unique_lock lock(mu_);
  CloseLocked();
}

// Answers null between CloseAll and the next Open. Each channel holds up to kSubscriberCapacity
// (100) events before TryOffer reports it full.
EventChannelPtr EventHub::SubscribeLocked() {
  if (!subscribers_) return nullptr;
  auto ch = base::MakeChannel<RealtimeEvent>(kSubscriberCapacity);
  subscribers_->insert(ch);
  base::Log("[SubscribeRealtimeEvents] New subscriber, total={}", subscribers_->size());
  return ch;
}

EventChannelPtr EventHub::Subscribe() {
  std::unique_lock lock(mu_);
  return SubscribeLocked();
}

EventFollowerPtr EventHub::Follow() {
  auto f = std::make_shared<EventFollower>();
  std::unique_lock lock(mu_);
  followers_.insert(f);
  return f;
}

// given_ is moved out under mu_, so a concurrent Join cannot take the same channel. Unsubscribe
// runs after the lock is released because it takes mu_ itself; it ignores a null channel.
void EventHub::Unfollow(const EventFollowerPtr& f) {
  if (!f) return;
  EventChannelPtr given;
  {
    std::unique_lock lock(mu_);
    followers_.erase(f);
    given = std::move(f->given_);
    f->given_.reset();
  }
  // A channel given and never taken is still the follower's subscription.
  Unsubscribe(given);
}

EventChannelPtr EventHub::Join(const EventFollowerPtr& f, bool subscribe) {
  if (!f) return nullptr;
  std::unique_lock lock(mu_);
  if (f->given_) {
    EventChannelPtr ch = std::move(f->given_);
    f->given_.reset();
    // A call that ended before the follower came for its channel is still
    // handed over, unless nothing of it reached the channel (a failed start).
    if (!ch->Closed() || ch->Size() > 0) return ch;
  }
  return subscribe ? SubscribeLocked() : nullptr;
}

// found is true only when `ch` is in the current set; a channel of an earlier set was closed along
// with that set and is not closed again. The count is logged even when nothing was removed.
void EventHub::Unsubscribe(const EventChannelPtr& ch) {
  if (!ch) return;
  bool found = false;
  {
    std::unique_lock lock(mu_);
    if (subscribers_) {
      found = subscribers_->erase(ch) > 0;
      base::Log("[UnsubscribeRealtimeEvents] Subscriber removed, remaining={}",
                subscribers_->size());
    }
  }
  if (found) ch->Close();
}

// The shared lock lets broadcasts run side by side but never during a set change. Only events with
// a Segment (transcripts) are logged here.
void EventHub::Broadcast(const RealtimeEvent& event) {
  std::shared_lock lock(mu_);
  const size_t n = subscribers_ ? subscribers_->size() : 0;
  if (event.Segment) {
    base::Log("[broadcastRealtimeEvent] type={} speaker={} text={} subscribers={}",
              base::LogText(event.Type), base::LogText(event.Segment->speaker),
              base::LogText(event.Segment->text), n);
  }
  if (!subscribers_) return;
  bool dropped = false;
  for (const auto& ch : *subscribers_) {
    if (ch->TryOffer(event) == base::OfferResult::kFull) {
      CountDrop(event.Type);
      dropped = true;
    }
  }
  // Losses counted in the last second are reported once it has passed,
  // even when nothing is lost any more.
  if (!dropped) ReportDrops(false);
}

namespace {
// Every other field keeps its empty default, so ToJson writes only "type" plus what the caller
// fills in.
RealtimeEvent Typed(const char* type) {
  RealtimeEvent e;
  e.Type = type;
  return e;
}
}  // namespace

void realtimeHandlerAdapter::OnError(const std::string& error) {
  RealtimeEvent e = Typed("error");
  e.Error = error;
  hub_->Broadcast(e);
}
void realtimeHandlerAdapter::OnInsightChunk(const std::string& chunk) {
  RealtimeEvent e = Typed("insight_chunk");
  e.Chunk = chunk;
  hub_->Broadcast(e);
}
void realtimeHandlerAdapter::OnInsightComplete(const std::string& insight) {
  RealtimeEvent e = Typed("insight_complete");
  e.Insight = insight;
  hub_->Broadcast(e);
}
void realtimeHandlerAdapter::OnInsightInit(const std::optional<stream::Checklist>& checklist) {
  base::Log("[realtimeHandlerAdapter] Insight init: {} checklist items",
            checklist ? checklist->size() : 0);
  RealtimeEvent e = Typed("insight_init");
  // The checklist is copied once into an immutable record that every subscriber's copy of the
  // event shares. Without one, the field stays null and ToJson omits it.
  if (checklist) e.Checklist = std::make_shared<const stream::Checklist>(*checklist);
  hub_->Broadcast(e);
}
void realtimeHandlerAdapter::OnInsightUpdate(
    std::shared_ptr<const stream::StructuredInsight> update,
    std::shared_ptr<const stream::FullInsightState> full) {
  base::Log("[realtimeHandlerAdapter] Insight update received");
  RealtimeEvent e = Typed("insight_update");
  e.Update = std::move(update);
  e.FullState = std::move(full);
  hub_->Broadcast(e);
}
void realtimeHandlerAdapter::OnPartialTranscript(stream::TranscriptSegment segment) {
  RealtimeEvent e = Typed("partial_transcript");
  e.Segment = std::make_shared<const stream::TranscriptSegment>(std::move(segment));
  hub_->Broadcast(e);
}
void realtimeHandlerAdapter::OnSpeakerMerge(stream::SpeakerMergeEvent merge) {
  base::Log("[realtimeHandlerAdapter] Speaker merge: {}",
            base::LogText(stream::detail::FormatMap(merge.merge_map)));
  RealtimeEvent e = Typed("speaker_merge");
  e.SpeakerMerge = std::make_shared<const stream::SpeakerMergeEvent>(std::move(merge));
  hub_->Broadcast(e);
}
void realtimeHandlerAdapter::OnSpeakersUpdated(int64_t max_speakers) {
  base::Log("[realtimeHandlerAdapter] Speakers updated: {}", max_speakers);
  RealtimeEvent e = Typed("speakers_updated");
  e.MaxSpeakers = max_speakers;
  hub_->Broadcast(e);
}
void realtimeHandlerAdapter::OnStarted() { hub_->Broadcast(Typed("started")); }
void realtimeHandlerAdapter::OnStopped() { hub_->Broadcast(Typed("stopped")); }
void realtimeHandlerAdapter::OnTranscript(stream::TranscriptSegment segment) {
  RealtimeEvent e = Typed("transcript");
  e.Segment = std::make_shared<const stream::TranscriptSegment>(std::move(segment));
  hub_->Broadcast(e);
}

}  // namespace quendra::core
