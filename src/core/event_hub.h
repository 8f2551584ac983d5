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

// A consumer that stays across sessions (an open page) and waits for the
// next one. Each session start puts a channel for it into the new set
// before the session can broadcast, so such a consumer sees a call's events
// from its first; it takes that channel with EventHub::Join.
class EventFollower {
 public:
  // Gets a value when a session start has given this follower a channel.
  const std::shared_ptr<base::Channel<bool>>& Wake() const { return wake_; }

 private:
  friend class EventHub;
  const std::shared_ptr<base::Channel<bool>> wake_ = base::MakeChannel<bool>(1);
  EventChannelPtr given_;  // under the hub's lock; not taken yet
};
using EventFollowerPtr = std::shared_ptr<EventFollower>;

class EventHub {
 public:
  // A new subscriber set holding a channel for every follower (each logged
  // as a new subscriber); a set left over is closed first, so its consumers
  // return to polling instead of waiting forever.
  void Open();
  // Closes every subscriber's channel and drops the set.
  void CloseAll();
  // A new channel in the set; null when no set is open.
  EventChannelPtr Subscribe();
  // Removes and closes `ch` when it is in the set.
  void Unsubscribe(const EventChannelPtr& ch);
  // Offers `event` to every subscriber without waiting.
  void Broadcast(const RealtimeEvent& event);

  // Registers a follower for the sessions to come; Unfollow ends that, and
  // removes and closes a channel given to it and not taken.
  EventFollowerPtr Follow();
  void Unfollow(const EventFollowerPtr& f);
  // The channel the latest Open gave `f`, once; else, with `subscribe`, a
  // new channel as Subscribe makes it; else (or with no set open) null.
  // One step under the lock, so a start in between cannot give the follower
  // a second channel.
  EventChannelPtr Join(const EventFollowerPtr& f, bool subscribe);

 private:
  void CloseLocked();
  EventChannelPtr SubscribeLocked();
  // Counts an event lost for a full subscriber; the line about it is
  // written at most once a second, with how many were lost since the last.
  void CountDrop(const std::string& type);
  // Writes the line for losses not reported yet: when one is due, or at
  // once with `now` set (the set closes).
  void ReportDrops(bool now);

  mutable std::shared_mutex mu_;
  std::optional<std::set<EventChannelPtr>> subscribers_;
  std::set<EventFollowerPtr> followers_;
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
