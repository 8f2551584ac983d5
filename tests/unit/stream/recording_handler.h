/*
 * Records every RealtimeHandler callback as one text line: the callback name and its arguments,
 * with structured arguments written as JSON and missing insight parts written as "absent". Lines
 * are appended under a mutex and announced on a condition variable, because the streamer calls the
 * handler from its read thread while the test thread waits in WaitFor. Calls and WaitFor both
 * return copies, so a test compares a snapshot while recording goes on.
 */
#pragma once
// A RealtimeHandler that writes each call down as one line, for tests.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "stream/realtime_messages.h"

namespace quendra::stream {

class RecordingHandler : public RealtimeHandler {
 public:
  void OnError(const std::string& e) override { Add("OnError(" + e + ")"); }
  void OnInsightChunk(const std::string& c) override { Add("OnInsightChunk(" + c + ")"); }
  void OnInsightComplete(const std::string& i) override { Add("OnInsightComplete(" + i + ")"); }
  // An empty optional is recorded as "null", as the dispatch test expects for insight_init without
  // a checklist.
  void OnInsightInit(const std::optional<Checklist>& c) override {
    Add("OnInsightInit(" + base::Marshal(ChecklistToJson(c)) + ")");
  }
  // Either pointer may be null, and each is printed independently.
  void OnInsightUpdate(std::shared_ptr<const StructuredInsight> u,
                       std::shared_ptr<const FullInsightState> f) override {
    Add("OnInsightUpdate(" + (u ? base::Marshal(ToJson(*u)) : std::string("absent")) + ", " +
        (f ? base::Marshal(ToJson(*f)) : std::string("absent")) + ")");
  }
  void OnPartialTranscript(TranscriptSegment s) override {
    Add("OnPartialTranscript(" + base::Marshal(ToJson(s)) + ")");
  }
  void OnSpeakerMerge(SpeakerMergeEvent m) override {
    Add("OnSpeakerMerge(" + base::Marshal(ToJson(m)) + ")");
  }
  void OnSpeakersUpdated(int64_t n) override {
    Add("OnSpeakersUpdated(" + std::to_string(n) + ")");
  }
  void OnStarted() override { Add("OnStarted()"); }
  void OnStopped() override { Add("OnStopped()"); }
  void OnTranscript(TranscriptSegment s) override {
    Add("OnTranscript(" + base::Marshal(ToJson(s)) + ")");
  }

  // Waits until `line` has been recorded (or 20 s passed); answers the calls.
  std::vector<std::string> WaitFor(const std::string& line) {
    // wait_for with a predicate rechecks the whole list on every notify and on spurious wakeups.
    std::unique_lock lock(mu_);
    // After 20 seconds it gives up without failing anything; the caller sees the missing line when
    // it compares the returned calls.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& c : calls_) {
        if (c == line) return true;
      }
      return false;
    });
    return calls_;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Lines keep the order in which callbacks took the lock. Notifying after the lock is released
  // lets the waiter take it at once.
  void Add(std::string line) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

}  // namespace quendra::stream
