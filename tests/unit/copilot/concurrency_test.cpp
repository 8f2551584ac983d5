// The page's two tasks share one state: the event task applies realtime
// events while the reader task answers the page's actions. Run under the
// thread sanitizer, this finds any field touched without the state's lock.

#include <atomic>
#include <latch>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "events.h"
#include "routes/copilot_events.h"

namespace quendra::routes {
namespace {

using namespace quendra::testing;  // NOLINT: the event builders

TEST(CopilotStateConcurrency, PageActionsWhileEventsAreHandled) {
  auto state = NewCopilotState();
  Recorder sink;
  // Enough events that both threads overlap many times; the reader is
  // running before the first event and loops until the last is handled.
  std::vector<core::RealtimeEvent> events;
  for (int i = 0; i < 300; ++i) {
    const std::string speaker = "S" + std::to_string(i % 4);
    events.push_back(Partial(speaker, "word"));
    events.push_back(Final(speaker, "two words"));
    stream::StructuredInsight update;
    update.next_step = Step("Ask " + std::to_string(i), i % 3 == 0 ? "high" : "");
    if (i % 5 == 0) update.prompts_to_remove = stream::TextList{"ask 1"};
    events.push_back(Update(update));
    if (i % 10 == 0) events.push_back(Init(stream::Checklist{{"a", false}, {"b", false}}));
    if (i % 25 == 0) events.push_back(Merge(stream::MergeMap{{"S3", "S1"}}));
  }

  std::atomic<bool> done{false};
  std::latch readerRunning(1);
  std::thread reader([&] {
    int64_t round = 0;
    readerRunning.count_down();
    do {
      ++round;
      state->setYouSpeaker(round % 2 == 0 ? "S1" : "S2");
      state->ToggleChecklistItem(round % 3);
      state->pinNextStep(round % 7);
      state->unpinNextStep((round + 3) % 7);
      if (round % 11 == 0) state->deleteNextStep(round % 50);
      const InsightState insights = state->CopyInsights();
      EXPECT_LE(insights.NextSteps.size(), CopilotState::kMaxNextSteps);
      const auto entries = state->getEntriesBySpeaker(state->getYouSpeaker());
      for (const auto& e : entries) EXPECT_GE(e.TurnId, 1);
      (void)state->getSpeakingRatios();
      (void)state->getTotalWords();
      (void)state->getSpeakerColorMap();
      (void)state->hasTranscripts();
    } while (!done.load());
  });

  readerRunning.wait();
  for (const auto& e : events) HandleCopilotEvent(*state, e, sink.Outlet());
  done.store(true);
  reader.join();

  // Every final was counted: 300 finals of two words each, S3's moved to S1.
  EXPECT_EQ(state->getTotalWords(), 600);
  std::shared_lock lock(state->mu);
  for (size_t i = 1; i < state->transcriptEntries.size(); ++i) {
    EXPECT_LT(state->transcriptEntries[i - 1].TurnId, state->transcriptEntries[i].TurnId);
  }
  for (const auto& [id, colour] : state->speakerMap) {
    EXPECT_GE(colour, 0);
    EXPECT_LT(colour, CopilotState::kSpeakerColors);
  }
}

}  // namespace
}  // namespace quendra::routes
