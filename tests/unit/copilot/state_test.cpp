// The copilot page state's own rules: colours, the You speaker, word counts,
// transcript entries, prompts and the checklist, and reading numbers from
// page requests.

#include "routes/copilot_state.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quendra::routes {
namespace {

using stream::InsightNextStep;

// Step wraps an action and a priority in a shared, immutable InsightNextStep, leaving the middle
// field empty. Priority defaults to "medium", so tests that ignore priority give every prompt the
// same rank and the sort falls back to pinned first, then newest first.
std::shared_ptr<const InsightNextStep> Step(std::string action, std::string priority = "medium") {
  return std::make_shared<const InsightNextStep>(
      InsightNextStep{std::move(action), "", std::move(priority)});
}

// Ids of the prompts in display order.
std::vector<int64_t> Ids(const CopilotState& s) {
  // Ids and Pins go through CopyInsights, the public accessor, unlike the tests below that take
  // s.mu themselves before touching insightState directly.
  std::vector<int64_t> ids;
  for (const auto& e : s.CopyInsights().NextSteps) ids.push_back(e.id);
  return ids;
}

// Pins lists the pinned flags in the same display order as Ids, so index i of both always refers
// to the same prompt.
std::vector<bool> Pins(const CopilotState& s) {
  std::vector<bool> pins;
  for (const auto& e : s.CopyInsights().NextSteps) pins.push_back(e.pinned);
  return pins;
}

// Colour indices follow the order in which speakers are first seen, modulo five. "S6" is the sixth
// id seen and wraps to 0, and the empty id is treated as just another new speaker: it is seventh,
// 6 mod 5 = 1.
TEST(CopilotStateSpeakers, ColoursFollowFirstSightModuloFive) {
  CopilotState s;
  const std::vector<std::string> ids = {"S1", "S2", "S3", "S4", "S5", "S6", ""};
  const std::vector<int64_t> want = {0, 1, 2, 3, 4, 0, 1};
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(s.getSpeakerColorIndex(ids[i]), want[i]) << ids[i];
  }
  // A known speaker keeps its index and the map does not grow.
  EXPECT_EQ(s.getSpeakerColorIndex("S2"), 1);
  // Seven distinct ids, the empty one included, were seen, so the map holds seven entries even
  // though there are only five colours; asking again for "S2" added none.
  EXPECT_EQ(s.getSpeakerColorMap().size(), 7u);
  EXPECT_EQ(s.getSpeakerColorMap().at(""), 1);
}

TEST(CopilotStateSpeakers, YouSpeakerIsByteExactAndMarksTheChoice) {
  auto s = NewCopilotState();
  // Before any setYouSpeaker call, the manual-selection flag is false and the You id is empty.
  EXPECT_FALSE(s->isSpeakerManuallySelected());
  EXPECT_EQ(s->getYouSpeaker(), "");
  // No You speaker yet: the empty id counts as You, any other does not.
  EXPECT_TRUE(s->isYou(""));
  EXPECT_FALSE(s->isYou("S1"));

  // setYouSpeaker both records the id and raises the manual-selection flag, as the next two checks
  // show.
  s->setYouSpeaker("S2");
  EXPECT_TRUE(s->isSpeakerManuallySelected());
  EXPECT_EQ(s->getYouSpeaker(), "S2");
  EXPECT_TRUE(s->isYou("S2"));
  // The comparison is byte for byte, so a change of case or a trailing space is a different
  // speaker.
  EXPECT_FALSE(s->isYou("s2"));
  EXPECT_FALSE(s->isYou("S2 "));
  // Once a You speaker is set, the empty id stops counting as You, the reverse of the earlier
  // check.
  EXPECT_FALSE(s->isYou(""));
}

TEST(CopilotStateSpeakers, WordCountsAddUpAndZeroStillListsTheSpeaker) {
  CopilotState s;
  s.addWordCount("S1", 2);
  // A zero count still creates an entry for S2. S1's counts add up, 2 + 3 = 5, and the total is 5
  // + 0 = 5.
  s.addWordCount("S2", 0);
  s.addWordCount("S1", 3);
  const auto counts = s.getSpeakingRatios();
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"S1", 5}, {"S2", 0}}));
  EXPECT_EQ(s.getTotalWords(), 5);
  // The answer is a copy: changing it leaves the state alone.
  auto copy = s.getSpeakingRatios();
  copy["S1"] = 100;
  EXPECT_EQ(s.getTotalWords(), 5);
}

TEST(CopilotStateTranscript, EntriesAreKeptUpdatedAndFoundBySpeaker) {
  CopilotState s;
  EXPECT_FALSE(s.hasTranscripts());
  // The fourth argument is stored as the entry's ColorIndex, as the check on the middle entry
  // shows.
  s.addTranscriptEntry(1, "S1", "Hel", 0);
  s.addTranscriptEntry(2, "S2", "Hi", 1);
  s.addTranscriptEntry(3, "S1", "again", 0);
  EXPECT_TRUE(s.hasTranscripts());

  // The entry is found by TurnId and only its text is replaced; its speaker and position stay the
  // same.
  s.updateTranscriptEntryText(1, "Hello there");
  s.updateTranscriptEntryText(9, "nobody");  // no such turn: nothing changes

  // Entries come back in insertion order for the speaker: turn 1, then turn 3.
  const auto s1 = s.getEntriesBySpeaker("S1");
  ASSERT_EQ(s1.size(), 2u);
  EXPECT_EQ(s1[0].TurnId, 1);
  EXPECT_EQ(s1[0].Text, "Hello there");
  EXPECT_EQ(s1[1].TurnId, 3);
  EXPECT_EQ(s1[1].Text, "again");
  EXPECT_TRUE(s.getEntriesBySpeaker("S9").empty());
  // Reading transcriptEntries directly needs the shared lock on s.mu, held here to the end of the
  // test.
  std::shared_lock lock(s.mu);
  ASSERT_EQ(s.transcriptEntries.size(), 3u);
  EXPECT_EQ(s.transcriptEntries[1].Text, "Hi");
  EXPECT_EQ(s.transcriptEntries[1].ColorIndex, 1);
}

// addNextStep numbers prompts from 1 and appends them without sorting. An empty priority becomes
// "medium" on the entry's own priority field, while the shared step keeps "" and is the very
// pointer that was passed in.
TEST(CopilotStatePrompts, AddAssignsIdsAndDefaultsPriorityWithoutTouchingTheStep) {
  CopilotState s;
  auto noPriority = Step("Ask about budget", "");
  s.addNextStep(noPriority);
  s.addNextStep(Step("Confirm owner", "high"));
  s.addNextStep(nullptr);  // ignored, uses no id
  s.addNextStep(Step("Low one", "low"));
  // With no pin or sort yet, the list is in insertion order even though the priorities differ.
  const auto steps = s.CopyInsights().NextSteps;
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].id, 1);
  EXPECT_EQ(steps[0].priority, "medium");
  EXPECT_EQ(steps[0].step->priority, "");
  EXPECT_EQ(steps[0].step, noPriority);
  EXPECT_FALSE(steps[0].pinned);
  EXPECT_EQ(steps[1].id, 2);
  EXPECT_EQ(steps[1].priority, "high");
  // The third step gets id 3, not 4, because the nullptr consumed no id.
  EXPECT_EQ(steps[2].id, 3);
}

// Five prompts fill the list. Once it is full, an add removes the first unpinned entry in the
// current order and appends the new one without re-sorting.
TEST(CopilotStatePrompts, FullListEvictsTheFirstUnpinnedPrompt) {
  CopilotState s;
  for (int i = 1; i <= 5; ++i) s.addNextStep(Step("p" + std::to_string(i)));
  // Pinning re-sorts: pinned first, then newest first.
  s.pinNextStep(1);
  s.pinNextStep(2);
  ASSERT_EQ(Ids(s), (std::vector<int64_t>{2, 1, 5, 4, 3}));
  s.addNextStep(Step("p6"));
  // 5 (the first unpinned in the current order) made room; 6 is appended.
  EXPECT_EQ(Ids(s), (std::vector<int64_t>{2, 1, 4, 3, 6}));
}

// With all five prompts pinned, nothing can be evicted, so the new step is discarded. The id
// counter nextStepIDSeq stays at 5, meaning no id was consumed.
TEST(CopilotStatePrompts, AllPinnedDropsTheNewStepAndKeepsTheCounter) {
  CopilotState s;
  for (int i = 1; i <= 5; ++i) {
    s.addNextStep(Step("p" + std::to_string(i)));
    s.pinNextStep(i);
  }
  s.addNextStep(Step("dropped"));
  EXPECT_EQ(Ids(s).size(), 5u);
  {
    // The block scope releases the shared lock before the calls below run on the same state.
    std::shared_lock lock(s.mu);
    EXPECT_EQ(s.nextStepIDSeq, 5);
  }
  // Unpinning 3 makes it the only unpinned prompt, so the next add evicts it and takes id 6.
  s.unpinNextStep(3);
  s.addNextStep(Step("next"));
  const auto ids = Ids(s);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 3), 0);
  EXPECT_EQ(ids.back(), 6);  // the id the dropped step would have had
}

// Each text is trimmed and lower-cased, then matched against the prompts from the last one
// backwards, and each text removes at most one prompt. A match means the text contains the action
// or the action contains the text. So a blank text, once trimmed, matches the last prompt, and an
// empty action matches any text.
TEST(CopilotStatePrompts, RemoveByTextScansFromTheEndOneRemovalPerText) {
  struct Case {
    const char* name;
    std::vector<std::string> actions;  // ids 1.. in this order
    std::vector<std::string> texts;
    int removed;
    std::vector<int64_t> left;
  };
  const std::vector<Case> cases = {
      {"the last match goes first",
       {"Ask about budget", "Confirm the budget owner"},
       {"  BUDGET\t"},
       1,
       {1}},
      {"a second text takes the next match",
       {"Ask about budget", "Confirm the budget owner"},
       {"  BUDGET ", "budget"},
       2,
       {}},
      {"the action contained in the text",
       {"Ask about budget", "Confirm the budget owner"},
       {"ask about budget and timeline"},
       1,
       {2}},
      {"no match removes nothing", {"Ask about budget"}, {"pricing"}, 0, {1}},
      {"a blank text matches the last prompt", {"one", "two"}, {" \t "}, 1, {1}},
      {"an empty action matches any text", {"", "Ask about budget"}, {"pricing"}, 1, {2}},
      {"letters beyond ASCII are compared in lower case",
       {"Über Preise sprechen"},
       {"ÜBER PREISE"},
       1,
       {}},
      {"and in every script that has case",
       {"Hỏi VỀ NGÂN SÁCH", "Ask about timeline"},
       {"hỏi về ngân sách"},
       1,
       {2}},
  };
  // Each case starts from a fresh state, so its ids run 1, 2, and so on in the order of its
  // actions.
  for (const Case& c : cases) {
    CopilotState s;
    for (const auto& a : c.actions) s.addNextStep(Step(a));
    EXPECT_EQ(s.removePromptsByText(c.texts), c.removed) << c.name;
    EXPECT_EQ(Ids(s), c.left) << c.name;
  }
}

// Id 1 leads only because it is pinned, despite its "low" priority. Id 4, whose priority is
// "urgent", sorts ahead of id 2 ("high") and id 3 ("medium").
TEST(CopilotStatePrompts, SortPinnedThenPriorityThenNewest) {
  CopilotState s;
  s.addNextStep(Step("a", "low"));
  s.addNextStep(Step("b", "high"));
  s.addNextStep(Step("c", "medium"));
  s.addNextStep(Step("d", "urgent"));
  {
    // The flag is set directly under the unique lock rather than through pinNextStep, so the only
    // sort is the explicit sortNextSteps call.
    std::unique_lock lock(s.mu);
    s.insightState.NextSteps[0].pinned = true;
  }
  s.sortNextSteps();
  EXPECT_EQ(Ids(s), (std::vector<int64_t>{1, 4, 2, 3}));
}

TEST(CopilotStatePrompts, PinUnpinAndDelete) {
  CopilotState s;
  for (int i = 1; i <= 4; ++i) s.addNextStep(Step("p" + std::to_string(i)));
  // Unknown id: no flag changes, but the list is sorted (newest first).
  s.pinNextStep(42);
  EXPECT_EQ(Ids(s), (std::vector<int64_t>{4, 3, 2, 1}));
  EXPECT_EQ(Pins(s), (std::vector<bool>{false, false, false, false}));

  // Pinning 2 moves it to the front; the others stay newest first.
  s.pinNextStep(2);
  EXPECT_EQ(Ids(s), (std::vector<int64_t>{2, 4, 3, 1}));
  EXPECT_EQ(Pins(s), (std::vector<bool>{true, false, false, false}));
  s.unpinNextStep(2);
  EXPECT_EQ(Ids(s), (std::vector<int64_t>{4, 3, 2, 1}));
  EXPECT_EQ(Pins(s), (std::vector<bool>{false, false, false, false}));

  // Deleting keeps the others' order and does not sort: put the list out of
  // sort order first.
  {
    // Swapping the first and last entries turns 4, 3, 2, 1 into 1, 3, 2, 4. Deleting 3 then gives
    // 1, 2, 4 with no re-sort, and a second delete of the missing id changes nothing.
    std::unique_lock lock(s.mu);
    std::swap(s.insightState.NextSteps[0], s.insightState.NextSteps[3]);
  }
  s.deleteNextStep(3);
  EXPECT_EQ(Ids(s), (std::vector<int64_t>{1, 2, 4}));
  s.deleteNextStep(3);
  EXPECT_EQ(Ids(s), (std::vector<int64_t>{1, 2, 4}));
}

// ToggleChecklistItem answers whether the index lay in [0, size). Negative values, the size itself
// and the int64 maximum are refused and change nothing. Index 2 goes from false to true, index 1
// from true to false, and index 0 is never touched.
TEST(CopilotStateChecklist, ToggleInRangeOnly) {
  CopilotState s;
  {
    std::unique_lock lock(s.mu);
    s.insightState.Checklist = {{"Budget", false}, {"Timeline", true}, {"Owner", false}};
  }
  struct Case {
    int64_t index;
    bool applied;
  };
  for (const Case c :
       {Case{-1, false}, Case{3, false}, Case{std::numeric_limits<int64_t>::max(), false},
        Case{2, true}, Case{1, true}}) {
    EXPECT_EQ(s.ToggleChecklistItem(c.index), c.applied) << c.index;
  }
  const auto items = s.CopyInsights().Checklist;
  EXPECT_FALSE(items[0].checked);
  EXPECT_FALSE(items[1].checked);
  EXPECT_TRUE(items[2].checked);
}

// parseIntValue takes a pointer to a JSON value, and nullptr (member absent) gives 0. Numbers are
// truncated toward zero (3.9 gives 3, -2.5 gives -2, -0.9 gives 0) and held at the int64 limits.
// Texts must be an optional sign followed only by digits: an empty text, a lone sign, a leading
// space or a trailing letter gives 0, and digits past the range are clamped. Booleans, null,
// arrays and objects give 0.
TEST(ParseIntValue, NumbersTextsAndEverythingElse) {
  using nlohmann::json;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* json;  // nullptr: the member is absent
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"3", 3},
      {"3.9", 3},
      {"-2.5", -2},
      {"-0.9", 0},
      {"\"7\"", 7},
      {"\"-7\"", -7},
      {"\"+7\"", 7},
      {"\"7a\"", 0},
      {"\"\"", 0},
      {"\"-\"", 0},
      {"\" 7\"", 0},
      {"\"9223372036854775807\"", kMax},
      {"\"9223372036854775808\"", kMax},
      {"\"-9223372036854775808\"", kMin},
      {"\"-99999999999999999999999\"", kMin},
      // Numbers past the range are held at its limits, like the texts.
      {"9223372036854775807", kMax},
      {"18446744073709551615", kMax},
      {"1e300", kMax},
      {"-1e300", kMin},
      {"9223372036854775808.0", kMax},
      {"true", 0},
      {"null", 0},
      {"[1]", 0},
      {"{\"a\":1}", 0},
      {nullptr, 0},
  };
  for (const Case& c : cases) {
    // The absent row is the only one that calls parseIntValue with nullptr instead of a parsed
    // value.
    if (c.json == nullptr) {
      EXPECT_EQ(parseIntValue(nullptr), c.want) << "absent";
      continue;
    }
    const json v = json::parse(c.json);
    EXPECT_EQ(parseIntValue(&v), c.want) << c.json;
  }
}

}  // namespace
}  // namespace quendra::routes
