#pragma once
// The realtime events of a copilot session and their fan-out to subscribers.
//
// Threading: every method is safe from any thread. The hub's lock is held
// for a whole fan-out, which never blocks (a full subscriber loses the
// event); subscribe, unsubscribe, open and close take it exclusively.
// Lifetime: owned by the session manager. The subscriber set exists only
// between Open and CloseAll; every channel the hub hands out is closed by
// the hub (unsubscribe or close all), never left open behind a dead set.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "base/channel.h"
#include "base/log_every.h"
#include "stream/realtime_messages.h"
#include "stream/realtime_streamer.h"

namespace quendra::core {

// One realtime message as subscribers see it. The payloads are immutable and
// shared by every subscriber's copy of the record.
struct RealtimeEvent {
  std::string Type;
  std::shared_ptr<const stream::TranscriptSegment> Segment;
  std::string Chunk;
  std::string Insight;
  std::string Error;
  std::shared_ptr<const stream::StructuredInsight> Update;
  std::shared_ptr<const stream::FullInsightState> FullState;
  std::shared_ptr<const stream::Checklist> Checklist;
  std::shared_ptr<const stream::SpeakerMergeEvent> SpeakerMerge;
  int64_t MaxSpeakers = 0;
};

// The event's JSON form: record order, empty fields omitted.
stream::OrderedJson ToJson(const RealtimeEvent& e);

using EventChannel = base::Channel<RealtimeEvent>;
using EventChannelPtr = std::shared_ptr<EventChannel>;
inline constexpr size_t kSubscriberCapacity = 100;

class EventHub {
 public:
  // A new, empty subscriber set; a set left over is closed first, so its
  // consumers return to polling instead of waiting forever.
  void Open();
  // Closes every subscriber's channel and drops the set.
  void CloseAll();
  // A new channel in the set; null when no set is open.
  EventChannelPtr Subscribe();
  // Removes and closes `ch` when it is in the set.
  void Unsubscribe(const EventChannelPtr& ch);
  // Offers `event` to every subscriber without waiting.
  void Broadcast(const RealtimeEvent& event);

 private:
  void closeLocked();
  // Counts an event lost for a full subscriber; the line about it is
  // written at most once a second, with how many were lost since the last.
  void countDrop(const std::string& type);
  // Writes the line for losses not reported yet: when one is due, or at
  // once with `now` set (the set closes).
  void reportDrops(bool now);

  mutable std::shared_mutex mu_;
  std::optional<std::set<EventChannelPtr>> subscribers_;
  base::LogEvery drops_{std::chrono::seconds(1)};
  std::mutex dropTypeMu_;
  std::string lastDroppedType_;  // under dropTypeMu_
};

// The realtime handler of one copilot connection: every message becomes one
// event offered to the hub's subscribers. The hub must outlive the
// connection (the manager stops it before the hub goes).
class realtimeHandlerAdapter final : public stream::RealtimeHandler {
 public:
  explicit realtimeHandlerAdapter(EventHub* hub) : hub_(hub) {}
  void OnError(const std::string& error) override;
  void OnInsightChunk(const std::string& chunk) override;
  void OnInsightComplete(const std::string& insight) override;
  void OnInsightInit(const std::optional<stream::Checklist>& checklist) override;
  void OnInsightUpdate(std::shared_ptr<const stream::StructuredInsight> update,
                       std::shared_ptr<const stream::FullInsightState> full_state) override;
  void OnPartialTranscript(stream::TranscriptSegment segment) override;
  void OnSpeakerMerge(stream::SpeakerMergeEvent merge) override;
  void OnSpeakersUpdated(int64_t max_speakers) override;
  void OnStarted() override;
  void OnStopped() override;
  void OnTranscript(stream::TranscriptSegment segment) override;

 private:
  EventHub* const hub_;
};

}  // namespace quendra::core
