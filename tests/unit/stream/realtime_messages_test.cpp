// JSON rules of the realtime message model.

#include <gtest/gtest.h>

#include "base/json.h"
#include "stream/realtime_messages.h"

namespace quendra::stream {
namespace {

// Encodes through base::Marshal so the checks cover key order and escaping exactly as written.
std::string Encode(const OrderedJson& j) { return base::Marshal(j); }

// A decode failure is reported with its error text; the test then goes on with whatever m holds.
RealtimeMessage Decode(std::string_view text) {
  RealtimeMessage m;
  std::string err;
  EXPECT_TRUE(DecodeRealtimeMessage(text, &m, &err)) << err;
  return m;
}

TEST(RealtimeMessagesTest, WrittenInRecordOrderWithOmitRules) {
  struct Case {
    const char* name;
    OrderedJson json;
    const char* want;
  };
  // The step has an empty reason, so reason is omitted from the encoded step.
  auto step = std::make_shared<InsightNextStep>(InsightNextStep{"Ask about budget", "", "high"});
  StructuredInsight full_update;
  full_update.alert = std::make_shared<InsightAlert>(InsightAlert{"Competitor named", "warning"});
  full_update.next_step = step;
  full_update.next_steps = std::vector<std::shared_ptr<const InsightNextStep>>{step};
  full_update.key_points = TextList{"k1"};
  full_update.checklist = Checklist{{"intro", true}};
  full_update.prompts_to_remove = TextList{"old"};
  RealtimeMessage msg;
  msg.type = "speaker_merge";
  // spk_2 is inserted first, yet the expected encoding lists "a" first, so keys come out in sorted
  // order.
  msg.merge_map = MergeMap{{"spk_2", "spk_1"}, {"a", "b"}};
  msg.reasoning = "same voice";
  msg.max_speakers = 3;
  const std::vector<Case> cases = {
      {"segment without speaker, zero times", ToJson(TranscriptSegment{"hi", "", 0, 0, false}),
       R"({"text":"hi","start_time":0,"end_time":0,"is_final":false})"},
      {"segment", ToJson(TranscriptSegment{"a<b", "spk_0", 1.5, 2.25, true}),
       R"({"text":"a\u003cb","speaker":"spk_0","start_time":1.5,"end_time":2.25,"is_final":true})"},
      {"step without reason", ToJson(*step), R"({"action":"Ask about budget","priority":"high"})"},
      {"empty step", ToJson(InsightNextStep{}), R"({"action":""})"},
      {"alert", ToJson(InsightAlert{}), R"({"message":"","severity":""})"},
      {"checklist item", ToJson(InsightChecklistItem{"x", false}),
       R"({"item":"x","checked":false})"},
      {"empty update", ToJson(StructuredInsight{}), "{}"},
      {"update with empty lists",
       ToJson(StructuredInsight{nullptr, nullptr, {}, TextList{}, Checklist{}, TextList{}}), "{}"},
      {"full update", ToJson(full_update),
       R"({"alert":{"message":"Competitor named","severity":"warning"},)"
       R"("nextStep":{"action":"Ask about budget","priority":"high"},)"
       R"("nextSteps":[{"action":"Ask about budget","priority":"high"}],"keyPoints":["k1"],)"
       R"("checklist":[{"item":"intro","checked":true}],"promptsToRemove":["old"]})"},
      {"full state, nothing", ToJson(FullInsightState{}), R"({"keyPoints":null,"checklist":null})"},
      {"full state, empty lists", ToJson(FullInsightState{TextList{}, Checklist{}}),
       R"({"keyPoints":[],"checklist":[]})"},
      {"merge, nothing", ToJson(SpeakerMergeEvent{}), R"({"mergeMap":null,"reasoning":""})"},
      {"merge",
       ToJson(SpeakerMergeEvent{MergeMap{{"b", "a"}}, "r",
                                std::vector<TranscriptSegment>{{"t", "a", 0, 1, true}}}),
       R"({"mergeMap":{"b":"a"},"reasoning":"r","correctedSegments":[{"text":"t","speaker":"a","start_time":0,"end_time":1,"is_final":true}]})"},
      {"message, only type", ToJson(RealtimeMessage{}), R"({"type":""})"},
      {"message", ToJson(msg),
       R"({"type":"speaker_merge","mergeMap":{"a":"b","spk_2":"spk_1"},"reasoning":"same voice","maxSpeakers":3})"},
  };
  // Each case names itself so a mismatch shows which rule broke.
  for (const auto& tc : cases) {
    EXPECT_EQ(Encode(tc.json), tc.want) << tc.name;
  }
}

TEST(RealtimeMessagesTest, DecodesEveryField) {
  // "wav" decodes into debug_wav, and the unknown field is ignored rather than refused.
  RealtimeMessage m = Decode(R"({"type":"insight_update","message":"m","chunk":"c","insight":"i",
    "segment":{"text":"t","speaker":"s","start_time":1,"end_time":2.5,"is_final":true},
    "update":{"alert":{"message":"am","severity":"error"},"nextStep":{"action":"a","reason":"r","priority":"low"},
              "nextSteps":[{"action":"x"}],"keyPoints":["k"],"checklist":[{"item":"c1","checked":true}],
              "promptsToRemove":["p"]},
    "fullState":{"keyPoints":["fk"],"checklist":[]},
    "checklist":[{"item":"i1"}],"mergeMap":{"b":"a"},"reasoning":"why",
    "correctedSegments":[{"text":"ct"}],"maxSpeakers":4,"wav":"UklGRg==","unknown":{"x":1}})");
  EXPECT_EQ(m.type, "insight_update");
  EXPECT_EQ(m.message, "m");
  EXPECT_EQ(m.chunk, "c");
  EXPECT_EQ(m.insight, "i");
  ASSERT_TRUE(m.segment);
  EXPECT_EQ(m.segment->speaker, "s");
  EXPECT_DOUBLE_EQ(m.segment->end_time, 2.5);
  EXPECT_TRUE(m.segment->is_final);
  ASSERT_TRUE(m.update);
  ASSERT_TRUE(m.update->alert);
  EXPECT_EQ(m.update->alert->severity, "error");
  ASSERT_TRUE(m.update->next_step);
  EXPECT_EQ(m.update->next_step->priority, "low");
  ASSERT_TRUE(m.update->next_steps);
  ASSERT_EQ(m.update->next_steps->size(), 1u);
  EXPECT_EQ(m.update->next_steps->at(0)->action, "x");
  EXPECT_EQ(m.update->key_points, TextList{"k"});
  ASSERT_TRUE(m.update->checklist);
  EXPECT_TRUE(m.update->checklist->at(0).checked);
  EXPECT_EQ(m.update->prompts_to_remove, TextList{"p"});
  ASSERT_TRUE(m.full_state);
  EXPECT_EQ(m.full_state->key_points, TextList{"fk"});
  ASSERT_TRUE(m.full_state->checklist);
  // An empty checklist inside fullState is kept as present but empty.
  EXPECT_TRUE(m.full_state->checklist->empty());
  ASSERT_TRUE(m.checklist);
  EXPECT_EQ(m.checklist->at(0).item, "i1");
  EXPECT_EQ(m.merge_map, (MergeMap{{"b", "a"}}));
  EXPECT_EQ(m.reasoning, "why");
  ASSERT_TRUE(m.corrected_segments);
  EXPECT_EQ(m.corrected_segments->at(0).text, "ct");
  EXPECT_EQ(m.max_speakers, 4);
  EXPECT_EQ(m.debug_wav, "UklGRg==");
}

// An absent list and a null list both leave the optional unset; only [] gives a present, empty
// list.
TEST(RealtimeMessagesTest, AbsentListsStayApartFromEmptyOnes) {
  RealtimeMessage absent = Decode(R"({"type":"insight_init"})");
  EXPECT_EQ(absent.type, "insight_init");
  EXPECT_FALSE(absent.checklist.has_value());
  RealtimeMessage null_list = Decode(R"({"type":"insight_init","checklist":null})");
  EXPECT_FALSE(null_list.checklist.has_value());
  RealtimeMessage empty = Decode(R"({"type":"insight_init","checklist":[]})");
  ASSERT_TRUE(empty.checklist.has_value());
  EXPECT_TRUE(empty.checklist->empty());
  RealtimeMessage state = Decode(R"({"type":"insight_update","fullState":{"checklist":[]}})");
  ASSERT_TRUE(state.full_state);
  EXPECT_FALSE(state.full_state->key_points.has_value());
  EXPECT_TRUE(state.full_state->checklist.has_value());
}

// Null entries in nextSteps are dropped and the rest keep their order, so no null pointer reaches
// callers.
TEST(RealtimeMessagesTest, NullNextStepsAreDropped) {
  RealtimeMessage m =
      Decode(R"({"type":"insight_update","update":{"nextSteps":[null,{"action":"a"},null]}})");
  ASSERT_TRUE(m.update && m.update->next_steps);
  ASSERT_EQ(m.update->next_steps->size(), 1u);
  ASSERT_TRUE(m.update->next_steps->at(0));
  EXPECT_EQ(m.update->next_steps->at(0)->action, "a");
}

// Null scalars and objects decode as their defaults: an empty type, null pointers and a zero
// maxSpeakers.
TEST(RealtimeMessagesTest, MissingTypeAndNullsDecodeEmpty) {
  EXPECT_EQ(Decode("{}").type, "");
  RealtimeMessage m = Decode(R"({"type":null,"segment":null,"update":null,"maxSpeakers":null})");
  EXPECT_EQ(m.type, "");
  EXPECT_FALSE(m.segment);
  EXPECT_FALSE(m.update);
  EXPECT_EQ(m.max_speakers, 0);
}

// Each input must both return false and fill err. The cases are unparsable text, a truncated
// object, a top level that is not an object, and fields of the wrong kind, such as a fractional or
// quoted maxSpeakers, a numeric is_final, a non-string merge value and an object where a list
// belongs.
TEST(RealtimeMessagesTest, RefusesBadJsonAndWrongTypes) {
  const std::vector<std::string> bad = {
      "not json",
      R"({"type":"x")",
      R"([1,2])",
      R"("text")",
      R"({"type":5})",
      R"({"maxSpeakers":2.5})",
      R"({"maxSpeakers":"3"})",
      R"({"segment":"x"})",
      R"({"segment":{"start_time":"0"}})",
      R"({"segment":{"is_final":1}})",
      R"({"update":{"nextSteps":[1]}})",
      R"({"update":{"keyPoints":"k"}})",
      R"({"mergeMap":{"a":1}})",
      R"({"checklist":{"item":"x"}})",
  };
  for (const auto& text : bad) {
    RealtimeMessage m;
    std::string err;
    EXPECT_FALSE(DecodeRealtimeMessage(text, &m, &err)) << text;
    EXPECT_FALSE(err.empty()) << text;
  }
}

}  // namespace
}  // namespace quendra::stream
