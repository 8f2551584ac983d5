// Realtime events in, pushed fragments out: each case feeds a sequence of
// events to one page state and compares every envelope sent (target, swap
// and what its HTML shows) in order.

#include "routes/copilot_events.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "events.h"

namespace quendra::routes {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using namespace quendra::testing;  // NOLINT: the event builders

// Expected line for an entry that is not You, pushed into the transcript container: innerHTML for
// the first entry and beforeend for later ones.
std::string Entry(const std::string& swap, int turn, const std::string& speaker, int colour,
                  const std::string& text, bool italic = false) {
  return ExpectEntry("#transcript-container", swap, turn, speaker, colour, false, text, italic);
}

// Expected line for a text-only update of an existing turn; the payload is compared byte for byte.
std::string Text(int turn, const std::string& payload) {
  return "#transcript-text-" + std::to_string(turn) + " innerHTML " + payload;
}

// The markup that a turn's whole text is wrapped in while a partial is pending.
std::string Italic(const std::string& text) {
  return "<span class=\"opacity-60 italic\">" + text + "</span>";
}

constexpr auto* Ratio = &ExpectRatio;

// The insight panel: prompts as "id:action" (a trailing * when pinned),
// checklist items with + when ticked.
constexpr auto* Panel = &ExpectPanel;

// The speaker-selection banner over an empty panel.
const std::string kBanner = Panel(true, "", "", "");

// setup runs on the fresh state before any event, for example to choose the You speaker. words is
// the expected result of getSpeakingRatios after all the events.
struct Case {
  const char* name;
  std::function<void(CopilotState&)> setup;  // may be empty
  std::vector<core::RealtimeEvent> events;
  std::vector<std::string> pushed;
  std::map<std::string, int64_t> words;
};

// Every case gets a new state and a new sink, and every event gets a new outlet. All envelopes are
// compared in order, then the word counts.
void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  CopilotState state;
  if (c.setup) c.setup(state);
  Recorder sink;
  for (const auto& e : c.events) HandleCopilotEvent(state, e, sink.Outlet());
  EXPECT_EQ(DescribeAll(sink.Take()), c.pushed);
  EXPECT_EQ(state.getSpeakingRatios(), c.words);
}

TEST(CopilotEventsTranscript, TurnsTextsAndWordCounts) {
  // Ratio lines list the largest share first, and widths are cut down to whole percents. For
  // example, S1 with 1 word and S2 with 2 words read "amber-400:66% accent-400:33%", and at 2 and
  // 2 they read 50% each, with S1 first. The leading percent is the You share.
  const std::vector<Case> cases = {
      {"first final opens turn 1, then the banner, then the ratio card",
       nullptr,
       {Final("S1", "Hello there")},
       {Entry("innerHTML", 1, "S1", 0, "Hello there"), kBanner, Ratio("0% accent-400:100%")},
       {{"S1", 2}}},
      {"partials are replaced by later partials and the final, counted once",
       nullptr,
       {Partial("S1", "Hel"), Partial("S1", "Hello the"), Final("S1", "Hello there")},
       {Entry("innerHTML", 1, "S1", 0, "Hel", true), kBanner, Text(1, Italic("Hello the")),
        Text(1, "Hello there"), Ratio("0% accent-400:100%")},
       {{"S1", 2}}},
      {"finals of one turn are joined; a partial after them shows it all in italics",
       nullptr,
       {Final("S1", "Hi"), Final("S1", "again"), Partial("S1", "so")},
       {Entry("innerHTML", 1, "S1", 0, "Hi"), kBanner, Ratio("0% accent-400:100%"),
        Text(1, "Hi again"), Ratio("0% accent-400:100%"), Text(1, Italic("Hi again so")),
        Ratio("0% accent-400:100%")},
       {{"S1", 2}}},
      {"a speaker coming back starts a new turn",
       nullptr,
       {Final("S1", "one"), Final("S2", "two words"), Final("S1", "three")},
       {Entry("innerHTML", 1, "S1", 0, "one"), kBanner, Ratio("0% accent-400:100%"),
        Entry("beforeend", 2, "S2", 1, "two words"), Ratio("0% amber-400:66% accent-400:33%"),
        Entry("beforeend", 3, "S1", 0, "three"), Ratio("0% accent-400:50% amber-400:50%")},
       {{"S1", 2}, {"S2", 2}}},
      {"a partial of another speaker opens a turn at once",
       nullptr,
       {Final("S1", "hello"), Partial("S2", "yes")},
       {Entry("innerHTML", 1, "S1", 0, "hello"), kBanner, Ratio("0% accent-400:100%"),
        Entry("beforeend", 2, "S2", 1, "yes", true), Ratio("0% accent-400:100%")},
       {{"S1", 1}}},
      {"a final of blanks counts 0 words and pushes no ratio card",
       nullptr,
       {Final("S1", " \t ")},
       {Entry("innerHTML", 1, "S1", 0, ""), kBanner},
       {{"S1", 0}}},
      {"an empty final text is not counted at all",
       nullptr,
       {Final("S1", "")},
       {Entry("innerHTML", 1, "S1", 0, ""), kBanner},
       {}},
      {"white space of every kind separates words",
       nullptr,
       {Final("S1", "one,  two\tthree\u00a0four\nfive")},
       {Entry("innerHTML", 1, "S1", 0, "one, two three\u00a0four five"), kBanner,
        Ratio("0% accent-400:100%")},
       {{"S1", 5}}},
      {"an empty speaker before any turn writes to turn 0 and makes no entry",
       nullptr,
       {Final("", "hi")},
       {Text(0, "hi"), Ratio("100% primary-400:100%")},
       {{"", 1}}},
      {"a You speaker from the cookie: shown as You, no banner",
       [](CopilotState& s) { s.setYouSpeaker("S2"); },
       {Final("S2", "hi there"), Final("S1", "hello")},
       {"#transcript-container innerHTML entry#1 S2 c0 [You] you=1 'hi there' italic=0",
        Ratio("100% primary-400:100%"), Entry("beforeend", 2, "S1", 1, "hello"),
        Ratio("66% primary-400:66% amber-400:33%")},
       {{"S1", 1}, {"S2", 2}}},
      {"markup in the text is escaped, in the entry and in the text",
       nullptr,
       {Partial("S1", "a <b> & \"c\""), Final("S1", "<i>")},
       {Entry("innerHTML", 1, "S1", 0, "a <b> & \"c\"", true), kBanner, Text(1, "&lt;i&gt;"),
        Ratio("0% accent-400:100%")},
       {{"S1", 1}}},
  };
  // Cases run one after another, each on its own state.
  for (const Case& c : cases) RunCase(c);
}

// The stored entries carry the whole turn, final and pending partial together ("Yes and"), while
// currentText keeps the two parts apart.
TEST(CopilotEventsTranscript, StateKeepsTheTurnsAsLastPushed) {
  CopilotState state;
  Recorder sink;
  for (const auto& e :
       {Partial("S1", "Hel"), Final("S1", "Hello"), Final("S2", "Yes"), Partial("S2", "and")}) {
    HandleCopilotEvent(state, e, sink.Outlet());
  }
  // The state's fields are read directly, which needs its mutex held shared.
  std::shared_lock lock(state.mu);
  ASSERT_EQ(state.transcriptEntries.size(), 2u);
  EXPECT_EQ(state.transcriptEntries[0].TurnId, 1);
  EXPECT_EQ(state.transcriptEntries[0].Text, "Hello");
  EXPECT_EQ(state.transcriptEntries[1].TurnId, 2);
  EXPECT_EQ(state.transcriptEntries[1].SpeakerId, "S2");
  EXPECT_EQ(state.transcriptEntries[1].Text, "Yes and");
  EXPECT_EQ(state.transcriptEntries[1].ColorIndex, 1);
  EXPECT_EQ(state.currentSpeakerId, "S2");
  EXPECT_EQ(state.currentText.Final, "Yes");
  EXPECT_EQ(state.currentText.Partial, "and");
}

// Runs of one letter written short ("a16383"), so that long texts compare
// readably.
std::string Squeeze(const std::string& text) {
  // Runs longer than three are written as letter and count. For "aaaab", i=0 finds j=4, so "a4" is
  // written, then "b" with nothing appended; "aaa" stays as it is.
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t j = i;
    while (j < text.size() && text[j] == text[i]) ++j;
    out += text[i];
    if (j - i > 3)
      out += std::to_string(j - i);
    else
      out.append(j - i - 1, text[i]);
    i = j;
  }
  return out;
}

std::vector<std::string> SqueezeAll(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(Squeeze(line));
  return out;
}

TEST(CopilotEventsTranscript, ASpeakerGoesOnInANewEntryPastTheTurnBound) {
  constexpr size_t kBound = CopilotState::kMaxTurnText;
  // a, a blank and b come to at most kBound - 1 characters, so they fit in one turn, while adding
  // a blank and c goes over.
  const std::string a(kBound / 2 - 1, 'a');  // two such finals and their blank just fit
  const std::string b(kBound / 2 - 1, 'b');
  const std::string c(kBound / 2 - 1, 'c');
  // Ten characters over the bound, so this final cannot fit in any entry.
  const std::string big(kBound + 10, 'z');
  struct BoundCase {
    const char* name;
    std::vector<core::RealtimeEvent> events;
    std::vector<std::string> pushed;  // transcript fragments only
    std::vector<std::string> kept;    // the entries' texts held for redraws
  };
  const std::vector<BoundCase> cases = {
      {"two finals fill the turn; the third opens a new entry of the same speaker",
       {Final("S1", a), Final("S1", b), Final("S1", c)},
       {Entry("innerHTML", 1, "S1", 0, a), Text(1, a + " " + b), Entry("beforeend", 2, "S1", 0, c)},
       {a + " " + b, c}},
      {"a partial never opens an entry; the final that does not fit settles the full one",
       {Final("S1", a), Final("S1", b), Partial("S1", c), Final("S1", c)},
       {Entry("innerHTML", 1, "S1", 0, a), Text(1, a + " " + b),
        Text(1, Italic(a + " " + b + " " + c)), Text(1, a + " " + b),
        Entry("beforeend", 2, "S1", 0, c)},
       {a + " " + b, c}},
      {"a final larger than the bound stays whole in its own entry",
       {Final("S1", "hi"), Final("S1", big), Final("S1", "ok")},
       {Entry("innerHTML", 1, "S1", 0, "hi"), Entry("beforeend", 2, "S1", 0, big),
        Entry("beforeend", 3, "S1", 0, "ok")},
       {"hi", big, "ok"}},
      {"another speaker after a continued turn starts the next turn as usual",
       {Final("S1", a), Final("S1", b), Final("S1", c), Final("S2", "yes")},
       {Entry("innerHTML", 1, "S1", 0, a), Text(1, a + " " + b), Entry("beforeend", 2, "S1", 0, c),
        Entry("beforeend", 3, "S2", 1, "yes")},
       {a + " " + b, c, "yes"}},
  };
  for (const BoundCase& bc : cases) {
    SCOPED_TRACE(bc.name);
    CopilotState state;
    Recorder sink;
    for (const auto& e : bc.events) HandleCopilotEvent(state, e, sink.Outlet());
    std::vector<std::string> pushed;
    for (const auto& line : DescribeAll(sink.Take())) {
      // Only transcript pushes are compared; the banner, panel and ratio lines are dropped.
      if (line.rfind("#transcript-", 0) == 0) pushed.push_back(line);
    }
    // Both sides are squeezed so that a mismatch prints short runs rather than thousands of
    // letters.
    EXPECT_EQ(SqueezeAll(pushed), SqueezeAll(bc.pushed));
    std::vector<std::string> kept;
    std::shared_lock lock(state.mu);
    for (const auto& entry : state.transcriptEntries) kept.push_back(entry.Text);
    EXPECT_EQ(SqueezeAll(kept), SqueezeAll(bc.kept));
  }
}

// A long monologue of finals with partials between them: no push carries
// more than one entry's worth of text, the entries are filled before the
// speaker goes on in the next, and together they hold the finals in order.
TEST(CopilotEventsTranscript, AMonologueKeepsEveryWordAndBoundsEachPush) {
  // Each final is about 200 + (i * 37) % 1500 characters of its word repeated (for i = 1, "w1"
  // until at least 237 characters, with the last blank dropped). Half of it is first sent as a
  // partial.
  CopilotState state;
  Recorder sink;
  std::string said;
  size_t largest = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string word = "w" + std::to_string(i);
    std::string final;
    while (final.size() < static_cast<size_t>(200 + (i * 37) % 1500)) final += word + " ";
    final.pop_back();
    HandleCopilotEvent(state, Partial("S1", final.substr(0, final.size() / 2)), sink.Outlet());
    HandleCopilotEvent(state, Final("S1", final), sink.Outlet());
    said += (said.empty() ? "" : " ") + final;
    for (const auto& e : sink.Take()) largest = std::max(largest, e.Payload.size());
  }
  // The text plus an entry's markup.
  EXPECT_LE(largest, CopilotState::kMaxTurnText + 2048);
  std::string kept;
  std::shared_lock lock(state.mu);
  // full is the number of whole bounds in everything said. The entry count must lie between full +
  // 1 and full + 2.
  const size_t full = said.size() / CopilotState::kMaxTurnText;
  EXPECT_GE(state.transcriptEntries.size(), full + 1);
  EXPECT_LE(state.transcriptEntries.size(), full + 2);
  for (const auto& entry : state.transcriptEntries) {
    EXPECT_EQ(entry.SpeakerId, "S1");
    EXPECT_LE(entry.Text.size(), CopilotState::kMaxTurnText);
    kept += (kept.empty() ? "" : " ") + entry.Text;
  }
  // Joined with single blanks, the entries must equal the finals joined the same way, so no word
  // is lost or moved.
  EXPECT_EQ(kept, said);
  EXPECT_EQ(state.speakerWordCounts.at("S1"), CountWords(said));
}

TEST(CopilotEventsTranscript, LogLinesQuoteSpeakersAndCarryTheTurns) {
  // Speakers are logged quoted with control characters escaped: "S\n2" appears as S\\n2. turnId is
  // the value before the new turn is opened.
  base::LogCapture logs;
  CopilotState state;
  Recorder sink;
  HandleCopilotEvent(state, Final("S1", "hi"), sink.Outlet());
  HandleCopilotEvent(state, Final("S1", "again"), sink.Outlet());
  HandleCopilotEvent(state, Partial("S\n2", "x"), sink.Outlet());
  EXPECT_THAT(
      logs.Lines(),
      ElementsAre(
          "[CopilotWS] Transcript: speaker=\"S1\", currentSpeaker=\"\", isNewTurn=true, turnId=0",
          "[CopilotWS] New turn started: speaker=\"S1\", newTurnId=1",
          "[CopilotWS] Transcript: speaker=\"S1\", currentSpeaker=\"S1\", isNewTurn=false, turnId=1",
          "[CopilotWS] Transcript: speaker=\"S\\n2\", currentSpeaker=\"S1\", isNewTurn=true, turnId=1",
          "[CopilotWS] New turn started: speaker=\"S\\n2\", newTurnId=2"));
}

// Stopping and starting again neither resets the turn counter nor sends the banner again; each
// "started" pushes the status.
TEST(CopilotEventsTranscript, SessionRestartContinuesTheTurnsWithoutASecondBanner) {
  CopilotState state;
  Recorder sink;
  for (const auto& e : {Typed("started"), Final("S1", "one"), Typed("stopped"), Typed("started"),
                        Final("S2", "two")}) {
    HandleCopilotEvent(state, e, sink.Outlet());
  }
  const std::string status = "#status-indicator-wrapper innerHTML status bg-primary-400 Recording";
  EXPECT_EQ(DescribeAll(sink.Take()),
            (std::vector<std::string>{status, Entry("innerHTML", 1, "S1", 0, "one"), kBanner,
                                      Ratio("0% accent-400:100%"), status,
                                      Entry("beforeend", 2, "S2", 1, "two"),
                                      Ratio("0% accent-400:50% amber-400:50%")}));
}

TEST(CopilotEventsDispatch, OnlyStartedPushesAndEachTypeLogsItsLine) {
  struct LogCase {
    core::RealtimeEvent event;
    std::vector<std::string> pushed;
    std::vector<std::string> logged;
  };
  // The newline in the error text is expected escaped in the log line.
  core::RealtimeEvent error = Typed("error");
  error.Error = "backend said\nno";
  core::RealtimeEvent speakers = Typed("speakers_updated");
  speakers.MaxSpeakers = 3;
  core::RealtimeEvent chunk = Typed("insight_chunk");
  chunk.Chunk = "partial insight";
  core::RealtimeEvent noSegment = Typed("transcript");
  // Only "started" pushes. chunk, complete, an empty type, a transcript with no segment and a
  // merge with no record neither push nor log.
  const std::vector<LogCase> cases = {
      {Typed("started"),
       {"#status-indicator-wrapper innerHTML status bg-primary-400 Recording"},
       {"[CopilotWS] Copilot session started"}},
      {Typed("stopped"), {}, {"[CopilotWS] Copilot session stopped"}},
      {error, {}, {"[CopilotWS] Copilot error: backend said\\nno"}},
      {speakers, {}, {"[CopilotWS] Max speakers updated to: 3"}},
      {chunk, {}, {}},
      {Typed("insight_complete"), {}, {}},
      {Typed(""), {}, {}},
      {noSegment, {}, {}},
      {Typed("speaker_merge"), {}, {}},  // no merge record
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.event.Type);
    base::LogCapture logs;
    CopilotState state;
    Recorder sink;
    HandleCopilotEvent(state, c.event, sink.Outlet());
    EXPECT_EQ(DescribeAll(sink.Take()), c.pushed);
    EXPECT_EQ(logs.Lines(), c.logged);
  }
}

// Prompt ids count up from 1 in arrival order, and the null element takes no id. The panel shows
// id 2 before id 1, and later the high-priority "Ask C" (id 3) leads.
TEST(CopilotEventsInsights, UpdatesInitsAndFullStates) {
  stream::StructuredInsight ab;
  ab.next_steps = {{Step("Ask A"), nullptr, Step("Ask B")}};
  ab.next_step = Step("Ask C");
  stream::StructuredInsight single;
  single.next_step = Step("Ask C", "high");
  stream::StructuredInsight alert;
  alert.alert =
      std::make_shared<const stream::InsightAlert>(stream::InsightAlert{"Slow down", "warning"});
  stream::StructuredInsight other;
  other.next_step = Step("Ask D", "low");
  stream::FullInsightState checklistOnly;
  checklistOnly.checklist = stream::Checklist{{"Budget", true}};

  // The cases also pin that an update with no alert keeps the old one, that Init(std::nullopt)
  // pushes nothing, and that a full state is ignored when the update is absent.
  const std::vector<Case> cases = {
      {"the list of next steps wins over the single one; null elements are skipped",
       nullptr,
       {Update(ab)},
       {Panel(false, "", "2:Ask: \"Ask B\",1:Ask: \"Ask A\"", "")},
       {}},
      {"the single step when there is no list; sorted by priority",
       nullptr,
       {Update(ab), Update(single)},
       {Panel(false, "", "2:Ask: \"Ask B\",1:Ask: \"Ask A\"", ""),
        Panel(false, "", "3:Ask: \"Ask C\",2:Ask: \"Ask B\",1:Ask: \"Ask A\"", "")},
       {}},
      {"an alert stays until a newer one replaces it",
       nullptr,
       {Update(alert), Update(other)},
       {Panel(false, "Slow down", "", ""), Panel(false, "Slow down", "1:Ask: \"Ask D\"", "")},
       {}},
      {"insight_init replaces the checklist; without one nothing happens; an empty one counts",
       nullptr,
       {Init(stream::Checklist{{"Budget", false}, {"Owner", true}}), Init(std::nullopt),
        Init(stream::Checklist{})},
       {Panel(false, "", "", "Budget-,Owner+"), Panel(false, "", "", "")},
       {}},
      {"an event without an update only pushes the panel, even with a full state",
       nullptr,
       {Init(stream::Checklist{{"Budget", false}}), Update(std::nullopt, checklistOnly)},
       {Panel(false, "", "", "Budget-"), Panel(false, "", "", "Budget-")},
       {}},
      {"a full state replaces the checklist",
       nullptr,
       {Init(stream::Checklist{{"Budget", false}}), Update(other, checklistOnly)},
       {Panel(false, "", "", "Budget-"), Panel(false, "", "1:Ask: \"Ask D\"", "Budget+")},
       {}},
      {"the banner shows in insight pushes while no You speaker is chosen",
       nullptr,
       {Final("S1", "hi"), Update(other)},
       {Entry("innerHTML", 1, "S1", 0, "hi"), kBanner, Ratio("0% accent-400:100%"),
        Panel(true, "", "1:Ask: \"Ask D\"", "")},
       {{"S1", 1}}},
      {"after the You speaker is chosen the banner is gone",
       [](CopilotState& s) { s.setYouSpeaker("S1"); },
       {Final("S1", "hi"), Update(std::nullopt)},
       {"#transcript-container innerHTML entry#1 S1 c0 [You] you=1 'hi' italic=0",
        Ratio("100% primary-400:100%"), Panel(false, "", "", "")},
       {{"S1", 1}}},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(CopilotEventsInsights, PromptsToRemoveAreRemovedAndCounted) {
  base::LogCapture logs;
  CopilotState state;
  Recorder sink;
  stream::StructuredInsight add;
  // Ids 1, 2 and 3 in this order, so only "Who signs?" with id 3 is expected to remain.
  add.next_steps = {
      {Step("Ask about budget", "low"), Step("Confirm timeline"), Step("Who signs?", "high")}};
  HandleCopilotEvent(state, Update(add), sink.Outlet());
  stream::StructuredInsight remove;
  // "budget" and "TIMELINE" are expected to take out the prompts whose actions contain those words
  // in any case. The third matches nothing, so two removals are counted.
  remove.prompts_to_remove = {{"budget", "TIMELINE", "nothing like it"}};
  HandleCopilotEvent(state, Update(remove), sink.Outlet());
  const auto sent = DescribeAll(sink.Take());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], Panel(false, "", "3:Ask: \"Who signs?\"", ""));
  EXPECT_TRUE(logs.Contains("[CopilotWS] Auto-removed 2 addressed prompts"));

  // Nothing removed: no line.
  logs.Clear();
  // Sending the same removals again finds nothing left, and then no count line is logged.
  HandleCopilotEvent(state, Update(remove), sink.Outlet());
  EXPECT_FALSE(logs.Contains("Auto-removed"));
}

TEST(CopilotEventsInsights, KeyPointsAppendOrAreReplacedByTheFullState) {
  CopilotState state;
  Recorder sink;
  stream::StructuredInsight points;
  points.key_points = stream::TextList{"a", "b"};
  // Each update appends its key points, so two updates give a, b, a, b.
  HandleCopilotEvent(state, Update(points), sink.Outlet());
  HandleCopilotEvent(state, Update(points), sink.Outlet());
  EXPECT_EQ(state.CopyInsights().KeyPoints, (std::vector<std::string>{"a", "b", "a", "b"}));

  stream::FullInsightState full;
  full.key_points = stream::TextList{"only"};
  // A full state replaces the held list with its own.
  HandleCopilotEvent(state, Update(points, full), sink.Outlet());
  EXPECT_EQ(state.CopyInsights().KeyPoints, (std::vector<std::string>{"only"}));

  // An absent list in the full state empties what is held.
  HandleCopilotEvent(state, Update(points, stream::FullInsightState{}), sink.Outlet());
  EXPECT_THAT(state.CopyInsights().KeyPoints, IsEmpty());
}

// One event reaches every page connection; ticking an item on one page must
// not show up on another, nor change the event.
TEST(CopilotEventsInsights, EachPageKeepsItsOwnChecklist) {
  // The same event is handled by two page states, as happens when one event reaches each
  // connection.
  const core::RealtimeEvent init = Init(stream::Checklist{{"Budget", false}, {"Owner", false}});
  CopilotState pageA;
  CopilotState pageB;
  Recorder sink;
  HandleCopilotEvent(pageA, init, sink.Outlet());
  HandleCopilotEvent(pageB, init, sink.Outlet());
  // Ticking item 0 on page A must leave both the event's checklist and page B's copy unticked.
  ASSERT_TRUE(pageA.ToggleChecklistItem(0));
  EXPECT_FALSE((*init.Checklist)[0].checked);
  EXPECT_FALSE(pageB.CopyInsights().Checklist[0].checked);
  sink.Take();
  HandleCopilotEvent(pageB, Update(std::nullopt), sink.Outlet());
  EXPECT_THAT(DescribeAll(sink.Take()), ElementsAre(Panel(false, "", "", "Budget-,Owner-")));
}

// Expected line for an entry drawn again in place (outerHTML). The label assumes ids of the form
// "S" and a number.
std::string Redraw(int turn, const std::string& speaker, int colour, const std::string& text,
                   bool you = false) {
  const std::string label = you ? "You" : "Speaker " + speaker.substr(1) + " (click to set as You)";
  return "#transcript-entry-" + std::to_string(turn) + " outerHTML entry#" + std::to_string(turn) +
         " " + speaker + " c" + std::to_string(colour) + " [" + label +
         "] you=" + (you ? "1" : "0") + " '" + text + "' italic=0";
}

TEST(CopilotEventsMerge, RemapsRedrawsAndMovesWords) {
  // The turns become 1 S1 "one", 2 S3, 3 S2 and 4 S3 (the partial opens a turn). The colours are
  // S1 0 (accent), S3 1 (amber) and S2 2 (rose). The words are S1 1, S2 2 and S3 3, since the
  // partial is not counted.
  const auto threeSpeakers =
      std::vector<core::RealtimeEvent>{Final("S1", "one"), Final("S3", "three words here"),
                                       Final("S2", "two two"), Partial("S3", "more")};
  struct MergeCase {
    const char* name;
    std::function<void(CopilotState&)> setup;
    std::optional<stream::MergeMap> merges;
    std::vector<std::string> pushed;
    std::map<std::string, int64_t> words;
  };
  // Only the entries a merge changes are drawn again; the others would be
  // sent as they already stand.
  const std::vector<MergeCase> cases = {
      {"S3 into S1: its entries take S1 and S1's colour, its words move",
       nullptr,
       stream::MergeMap{{"S3", "S1"}},
       {Redraw(2, "S1", 0, "three words here"), Redraw(4, "S1", 0, "more"),
        Ratio("0% accent-400:66% rose-400:33%")},
       {{"S1", 4}, {"S2", 2}}},
      {"the You speaker merged away is drawn as not You",
       [](CopilotState& s) { s.setYouSpeaker("S2"); },
       stream::MergeMap{{"S2", "S1"}},
       {Redraw(3, "S1", 0, "two two"), Ratio("0% accent-400:50% amber-400:50%")},
       {{"S1", 3}, {"S3", 3}}},
      {"merged into the You speaker: drawn as You",
       [](CopilotState& s) { s.setYouSpeaker("S1"); },
       stream::MergeMap{{"S2", "S1"}},
       {Redraw(3, "S1", 0, "two two", true), Ratio("50% primary-400:50% amber-400:50%")},
       {{"S1", 3}, {"S3", 3}}},
      {"into a new speaker: it gets the next colour",
       nullptr,
       stream::MergeMap{{"S2", "S7"}},
       {Redraw(3, "S7", 3, "two two"), Ratio("0% amber-400:50% violet-400:33% accent-400:16%")},
       {{"S1", 1}, {"S3", 3}, {"S7", 2}}},
      {"a self-merge changes nothing: words stay, no colour is used up",
       nullptr,
       stream::MergeMap{{"S3", "S3"}, {"S9", "S9"}},
       {Ratio("0% amber-400:50% rose-400:33% accent-400:16%")},
       {{"S1", 1}, {"S2", 2}, {"S3", 3}}},
      {"a chain is applied in the order of the merged ids",
       nullptr,
       stream::MergeMap{{"S2", "S3"}, {"S1", "S2"}},
       {Redraw(1, "S3", 1, "one"), Redraw(3, "S3", 1, "two two"), Ratio("0% amber-400:100%")},
       {{"S3", 6}}},
      {"a speaker merged away takes in another's entries: only those stay with it",
       nullptr,
       stream::MergeMap{{"S1", "S2"}, {"S3", "S1"}},
       {Redraw(1, "S2", 2, "one"), Redraw(2, "S1", 0, "three words here"),
        Redraw(4, "S1", 0, "more"), Ratio("0% accent-400:50% rose-400:50%")},
       {{"S1", 3}, {"S2", 3}}},
      {"entries moved away and back again are not sent",
       nullptr,
       stream::MergeMap{{"S1", "S2"}, {"S2", "S1"}},
       {Redraw(3, "S1", 0, "two two"), Ratio("0% accent-400:50% amber-400:50%")},
       {{"S1", 3}, {"S3", 3}}},
      {"a merge without a map changes and redraws nothing",
       nullptr,
       std::nullopt,
       {Ratio("0% amber-400:50% rose-400:33% accent-400:16%")},
       {{"S1", 1}, {"S2", 2}, {"S3", 3}}},
  };
  // The map is walked in key order. In the chain case, S1→S2 runs before S2→S3, so turns 1 and 3
  // both end with S3 and colour 1, and all 6 words move to S3.
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    CopilotState state;
    if (c.setup) c.setup(state);
    Recorder sink;
    for (const auto& e : threeSpeakers) HandleCopilotEvent(state, e, sink.Outlet());
    // Pushes from building the transcript are dropped, so only the merge's envelopes are compared.
    sink.Take();
    HandleCopilotEvent(state, Merge(c.merges), sink.Outlet());
    EXPECT_EQ(DescribeAll(sink.Take()), c.pushed);
    EXPECT_EQ(state.getSpeakingRatios(), c.words);
    // Each speaker's entries are found where the merge put them, in turn order.
    std::map<std::string, std::vector<int64_t>> scanned;
    {
      std::shared_lock lock(state.mu);
      for (const auto& entry : state.transcriptEntries)
        scanned[entry.SpeakerId].push_back(entry.TurnId);
    }
    // The per-speaker lookup must agree with a scan of all entries, so both have to be kept in
    // step by the merge.
    for (const std::string id : {"S1", "S2", "S3", "S7"}) {
      std::vector<int64_t> found;
      for (const auto& entry : state.getEntriesBySpeaker(id)) found.push_back(entry.TurnId);
      EXPECT_EQ(found, scanned[id]) << id;
    }
    // The You speaker and the turn being written are not touched.
    std::shared_lock lock(state.mu);
    // The current speaker stays S3 even in the cases where S3 is merged away.
    EXPECT_EQ(state.currentSpeakerId, "S3");
  }
}

// Merges of every shape against the plain reading of the rule (each pair
// in order relabels every entry of its merged speaker), on transcripts of
// a few speakers: the same speakers, colours and word counts, and exactly
// the entries that changed are drawn again.
TEST(CopilotEventsMerge, AgreesWithPairByPairRelabelling) {
  // A fixed seed makes each round repeat from run to run.
  std::mt19937 rng(20261213);
  auto pick = [&](int n) {
    return "S" + std::to_string(1 + static_cast<int>(rng() % static_cast<unsigned>(n)));
  };
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    CopilotState state;
    Recorder sink;
    // 1 to 12 finals from S1 to S4, each of one word.
    const int turns = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < turns; ++i)
      HandleCopilotEvent(state, Final(pick(4), "w" + std::to_string(i)), sink.Outlet());
    stream::MergeMap merges;
    // 0 to 4 pairs drawn over S1 to S6, so a pair may name an unseen speaker or a self-merge, and
    // a repeated key keeps only the last target.
    const int pairs = static_cast<int>(rng() % 5);
    for (int i = 0; i < pairs; ++i) merges[pick(6)] = pick(6);

    // The reference, on copies.
    std::vector<TranscriptEntryData> want;
    std::map<std::string, int64_t> colours;
    std::map<std::string, int64_t> words;
    {
      std::shared_lock lock(state.mu);
      want = state.transcriptEntries;
      colours = state.speakerMap;
      words = state.speakerWordCounts;
    }
    const std::vector<TranscriptEntryData> before = want;
    for (const auto& [from, to] : merges) {
      if (from == to) continue;
      // A new target takes the number of known colours modulo 5; with S1 to S3 known, S7 gets 3.
      if (colours.count(to) == 0) colours[to] = static_cast<int64_t>(colours.size()) % 5;
      for (auto& entry : want) {
        if (entry.SpeakerId == from) {
          entry.SpeakerId = to;
          entry.ColorIndex = colours[to];
        }
      }
      // Words move only when the merged speaker has a count; the merged id then leaves the counts.
      if (auto it = words.find(from); it != words.end()) {
        const int64_t n = it->second;
        words.erase(it);
        words[to] += n;
      }
    }
    // Only entries whose speaker or colour differs from before are expected to be drawn again, so
    // an entry moved away and back is not sent.
    std::vector<std::string> wantRedrawn;
    for (size_t i = 0; i < want.size(); ++i) {
      if (want[i].SpeakerId != before[i].SpeakerId || want[i].ColorIndex != before[i].ColorIndex) {
        wantRedrawn.push_back("#transcript-entry-" + std::to_string(want[i].TurnId) + " " +
                              want[i].SpeakerId);
      }
    }

    sink.Take();
    HandleCopilotEvent(state, Merge(merges), sink.Outlet());
    std::vector<std::string> redrawn;
    for (const auto& e : sink.Take()) {
      // Redraws are the outerHTML envelopes; the ratio card uses innerHTML and is skipped.
      if (e.Swap != "outerHTML") continue;
      redrawn.push_back(e.Target + " " +
                        Dom::Attr(Dom(e.Payload).ByClass("transcript-entry").at(0), "data-speaker")
                            .value_or("?"));
    }
    EXPECT_EQ(redrawn, wantRedrawn);
    EXPECT_EQ(state.getSpeakerColorMap(), colours);
    EXPECT_EQ(state.getSpeakingRatios(), words);
    std::map<std::string, std::vector<int64_t>> bySpeaker;
    {
      std::shared_lock lock(state.mu);
      ASSERT_EQ(state.transcriptEntries.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(state.transcriptEntries[i].SpeakerId, want[i].SpeakerId)
            << "turn " << want[i].TurnId;
        EXPECT_EQ(state.transcriptEntries[i].ColorIndex, want[i].ColorIndex)
            << "turn " << want[i].TurnId;
        bySpeaker[want[i].SpeakerId].push_back(want[i].TurnId);
      }
    }
    for (int k = 1; k <= 6; ++k) {
      const std::string id = "S" + std::to_string(k);
      std::vector<int64_t> found;
      for (const auto& entry : state.getEntriesBySpeaker(id)) found.push_back(entry.TurnId);
      EXPECT_EQ(found, bySpeaker[id]) << id;
    }
  }
}

// A self-merge of an unseen S5 must not take up a colour, so S2 still gets 1.
TEST(CopilotEventsMerge, SelfMergeLeavesTheNextColourFree) {
  CopilotState state;
  Recorder sink;
  HandleCopilotEvent(state, Final("S1", "one"), sink.Outlet());
  HandleCopilotEvent(state, Merge(stream::MergeMap{{"S5", "S5"}}), sink.Outlet());
  HandleCopilotEvent(state, Final("S2", "two"), sink.Outlet());
  EXPECT_EQ(state.getSpeakerColorMap(), (std::map<std::string, int64_t>{{"S1", 0}, {"S2", 1}}));
}

TEST(CopilotEventsMerge, LogsTheMapEscaped) {
  base::LogCapture logs;
  CopilotState state;
  Recorder sink;
  HandleCopilotEvent(state, Merge(stream::MergeMap{{"S3", "S1"}, {"S4\r\n", "S1"}}), sink.Outlet());
  // The map is logged in key order, with \r and \n escaped.
  EXPECT_THAT(logs.Lines(),
              ElementsAre("[CopilotWS] Speaker merge received: map[S3:S1 S4\\r\\n:S1]"));
  logs.Clear();
  stream::MergeMap huge;
  // A map of 5000 pairs must still give one line, under 1200 characters and ending in " ...]".
  for (int i = 0; i < 5000; ++i) huge["S" + std::to_string(i)] = "S1";
  HandleCopilotEvent(state, Merge(huge), sink.Outlet());
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_LT(logs.Lines()[0].size(), 1200u);
  EXPECT_THAT(logs.Lines()[0], EndsWith(" ...]"));
}

TEST(CopilotEventsFailures, RenderErrorsSendEmptyPayloads) {
  base::LogCapture logs;
  // A cancelled context makes every render fail, so each push of the first final goes out with an
  // empty payload.
  base::CancelableContext ctx = base::WithCancel(base::Context::Background());
  ctx.cancel();
  CopilotState state;
  Recorder sink(ctx.ctx);
  HandleCopilotEvent(state, Final("S1", "hi"), sink.Outlet());
  EXPECT_EQ(DescribeAll(sink.Take()),
            (std::vector<std::string>{"#transcript-container innerHTML (empty)",
                                      "#insights-container innerHTML (empty)",
                                      "#speaker-ratio-bar innerHTML (empty)"}));
  EXPECT_TRUE(logs.Contains("[CopilotWS] Failed to render component: context canceled"));
  // The state moved on all the same.
  EXPECT_TRUE(state.hasTranscripts());
}

TEST(CopilotEventsFailures, SendErrorsAreLoggedPerStepAndHandlingGoesOn) {
  base::LogCapture logs;
  CopilotState state;
  Recorder sink;
  sink.FailSends(true);
  // Each failed send is logged and handling carries on. The count is 3 for the first final (entry,
  // banner, ratio), 2 for the second (text, ratio), then 1 each for started, the update and the
  // init, and 2 for the merge (entry 1 and ratio), which makes 10.
  HandleCopilotEvent(state, Final("S1", "hi"), sink.Outlet());
  HandleCopilotEvent(state, Final("S1", "again"), sink.Outlet());
  HandleCopilotEvent(state, Typed("started"), sink.Outlet());
  HandleCopilotEvent(state, Update(std::nullopt), sink.Outlet());
  HandleCopilotEvent(state, Init(stream::Checklist{}), sink.Outlet());
  HandleCopilotEvent(state, Merge(stream::MergeMap{{"S1", "S2"}}), sink.Outlet());
  EXPECT_EQ(sink.Take().size(), 10u);
  std::vector<std::string> failures;
  for (const auto& line : logs.Lines()) {
    if (line.find("Failed") != std::string::npos) failures.push_back(line);
  }
  const std::string err = ": write: broken pipe";
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "[CopilotWS] Failed to send transcript" + err,
                          "[CopilotWS] Failed to send speaker selection prompt" + err,
                          "[CopilotWS] Failed to update ratio bar" + err,
                          "[CopilotWS] Failed to update transcript text" + err,
                          "[CopilotWS] Failed to update ratio bar" + err,
                          "[CopilotWS] Failed to send status" + err,
                          "[CopilotWS] Failed to send insight update" + err,
                          "[CopilotWS] Failed to send insight init" + err,
                          "[CopilotWS] Failed to update entry 1 after merge" + err,
                          "[CopilotWS] Failed to update ratio bar after merge" + err,
                      }));
}

}  // namespace
}  // namespace quendra::routes
