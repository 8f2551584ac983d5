// Decoding of the backend's call list, call detail and playbooks: strict
// types, null as missing, the backend's order, and embedded objects whose
// faults cost only their own part.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_capture.h"

#include "routes/calls.h"

namespace quendra::routes {
namespace {

TEST(DecodeCallListTest, CopiesEveryFieldInOrder) {
  const std::string body = R"({"calls":[
    {"id":"a","callType":"demo","outcomeTag":"won","title":"T","summaryText":"S",
     "startedAt":"2026-03-03T14:05:00+02:00","endedAt":"2026-03-03T15:00:00Z",
     "processingStatus":"completed","confidenceScore":72,"confidenceLabel":"hot","extra":[1,2]},
    {"id":"b","endedAt":null,"confidenceScore":null}]})";
  std::string err;
  auto decoded = DecodeCallList(body, &err);
  ASSERT_TRUE(decoded) << err;
  const std::vector<pages::Call> calls = decoded->ToVector();
  ASSERT_EQ(decoded->size(), 2u);
  ASSERT_EQ(calls.size(), 2u);
  const pages::Call& a = calls[0];
  EXPECT_EQ(a.id, "a");
  EXPECT_EQ(a.call_type, "demo");
  EXPECT_EQ(a.outcome_tag, "won");
  EXPECT_EQ(a.title, "T");
  EXPECT_EQ(a.summary_text, "S");
  EXPECT_EQ(a.started_at.OffsetSeconds(), 7200);
  EXPECT_EQ(a.started_at.ToCivil().hour, 14);
  ASSERT_TRUE(a.ended_at);
  EXPECT_EQ(a.processing_status, "completed");
  EXPECT_EQ(a.confidence_score, 72);
  EXPECT_EQ(a.confidence_label, "hot");
  const pages::Call& b = calls[1];
  EXPECT_EQ(b.id, "b");
  EXPECT_TRUE(b.started_at.IsZero());
  EXPECT_FALSE(b.ended_at);
  EXPECT_FALSE(b.confidence_score);
}

TEST(DecodeCallListTest, EmptyAndFailingAnswers) {
  struct Case {
    const char* body;
    bool ok;
    size_t count;
  } cases[] = {
      {R"({"calls":[]})", true, 0},
      {R"({})", true, 0},
      {R"({"calls":null})", true, 0},
      {R"({"calls":[{"confidenceScore":0}]})", true, 1},
      {R"({"calls":[{"confidenceScore":72.5}]})", false, 0},  // fractional score
      {R"({"calls":[{"confidenceScore":72.0}]})", false, 0},
      {R"({"calls":[{"confidenceScore":"72"}]})", false, 0},
      {R"({"calls":[{"id":7}]})", false, 0},
      {R"({"calls":[{"id":"a"},{"id":"b"},{"id":7}]})", false, 0},  // a fault after good calls
      {R"({"calls":[{"id":"a","x":[[1],{"y":2}]}],"more":{"calls":7}})", true, 1},
      {R"({"calls":[{"startedAt":"yesterday"}]})", false, 0},
      {R"({"calls":{}})", false, 0},
      {R"([])", false, 0},
      {"not json", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    std::string err;
    auto calls = DecodeCallList(c.body, &err);
    EXPECT_EQ(calls.has_value(), c.ok) << c.body;
    if (calls) {
      EXPECT_EQ(calls->size(), c.count) << c.body;
    } else {
      EXPECT_FALSE(err.empty()) << c.body;
    }
  }
}

TEST(DecodeCallDetailTest, FullAnswer) {
  const std::string body = R"({"id":"c1","callType":"discovery","title":"","summaryText":"## Hi",
    "startedAt":"2026-12-10T15:00:00Z","endedAt":"2026-12-10T15:32:10Z","talkRatioUser":0.42,
    "processingStatus":"completed","transcriptionStatus":"completed","analysisStatus":"completed",
    "confidenceScore":72,
    "analysisJson":{"summary":{"overview":"o","keyPoints":["k1","k2"],"outcome":"x"},
                    "actionItems":[{"description":"d","owner":"you"}]},
    "confidenceJson":{"score":72,"label":"warm","buyingSignals":["b"],"stallingSignals":[],
                      "objectionCount":1,"nextStepAgreed":true,"keyRisks":["r"],
                      "recommendation":"go","reasoning":"why","engagementLevel":"high"},
    "segments":[{"speakerLabel":"you","textRaw":"hi","textClean":"Hi.","startMs":0,"endMs":900},
                {"speakerLabel":"spk_1","textRaw":"hello","startMs":1000,"endMs":2000}]})";
  std::string err;
  auto d = DecodeCallDetail(body, &err);
  ASSERT_TRUE(d) << err;
  EXPECT_TRUE(d->analysis_error.empty());
  EXPECT_TRUE(d->confidence_error.empty());
  const pages::CallDetail& c = d->detail;
  EXPECT_EQ(c.id, "c1");
  EXPECT_EQ(c.summary_text, "## Hi");
  ASSERT_TRUE(c.talk_ratio_user);
  EXPECT_DOUBLE_EQ(*c.talk_ratio_user, 0.42);
  EXPECT_EQ(c.confidence_score, 72);
  ASSERT_TRUE(c.analysis && c.analysis->summary);
  EXPECT_EQ(c.analysis->summary->key_points.ToVector(), (std::vector<std::string>{"k1", "k2"}));
  ASSERT_EQ(c.analysis->action_items.size(), 1u);
  EXPECT_EQ(c.analysis->action_items.ToVector().at(0).owner, "you");
  ASSERT_TRUE(c.confidence_data);
  EXPECT_EQ(c.confidence_data->label, "warm");
  EXPECT_TRUE(c.confidence_data->next_step_agreed);
  EXPECT_EQ(c.confidence_data->objection_count, 1);
  EXPECT_EQ(c.confidence_data->recommendation, "go");
  ASSERT_EQ(c.transcript_segments.size(), 2u);
  const auto segments = c.transcript_segments.ToVector();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].text_clean, "Hi.");
  EXPECT_EQ(segments[1].speaker_label, "spk_1");
  EXPECT_EQ(segments[1].start_ms, 1000);
  EXPECT_EQ(segments[1].end_ms, 2000);
}

TEST(DecodeCallDetailTest, EmbeddedObjectsFailOnTheirOwn) {
  struct Case {
    const char* name;
    const char* members;
    bool analysis;
    bool analysis_error;
    bool confidence;
    bool confidence_error;
  } cases[] = {
      {"both null", R"("analysisJson":null,"confidenceJson":null)", false, false, false, false},
      {"both missing", R"("x":1)", false, false, false, false},
      {"both objects", R"("analysisJson":{},"confidenceJson":{})", true, false, true, false},
      {"analysis as text", R"("analysisJson":"{\"summary\":{}}")", false, true, false, false},
      {"key points wrong", R"("analysisJson":{"summary":{"keyPoints":"k"}})", false, true, false,
       false},
      {"a key point wrong after good ones",
       R"("analysisJson":{"summary":{"keyPoints":["a","b",7]}})", false, true, false, false},
      {"an action item wrong", R"("analysisJson":{"actionItems":[{"owner":"x"},{"owner":1}]})",
       false, true, false, false},
      {"a risk wrong", R"("confidenceJson":{"keyRisks":["a",{}]})", false, false, false, true},
      {"fractional confidence", R"("confidenceJson":{"score":7.5},"analysisJson":{})", true, false,
       false, true},
      {"next step as text", R"("confidenceJson":{"nextStepAgreed":"yes"})", false, false, false,
       true},
  };
  for (const Case& c : cases) {
    std::string err;
    auto d = DecodeCallDetail(std::string("{\"id\":\"x\",") + c.members + "}", &err);
    ASSERT_TRUE(d) << c.name << ": " << err;
    EXPECT_EQ(d->detail.analysis.has_value(), c.analysis) << c.name;
    EXPECT_EQ(!d->analysis_error.empty(), c.analysis_error) << c.name;
    EXPECT_EQ(d->detail.confidence_data.has_value(), c.confidence) << c.name;
    EXPECT_EQ(!d->confidence_error.empty(), c.confidence_error) << c.name;
  }
}

TEST(DecodeCallDetailTest, OuterFaultsFailTheWholeAnswer) {
  const char* bodies[] = {
      "",
      "[]",
      R"({"startedAt":"2026-13-45"})",
      R"({"talkRatioUser":"half"})",
      R"({"segments":[{"startMs":1.5}]})",
      R"({"segments":[{"startMs":1},{"startMs":2},{"textRaw":3}]})",
      R"({"segments":{}})",
      R"({"confidenceScore":true})",
  };
  for (const char* body : bodies) {
    std::string err;
    EXPECT_FALSE(DecodeCallDetail(body, &err)) << body;
    EXPECT_FALSE(err.empty()) << body;
  }
  // Missing start: the zero time, and the answer still decodes.
  auto d = DecodeCallDetail(R"({"id":"x"})", nullptr);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->detail.started_at.IsZero());
}

TEST(DecodePlaybooksTest, TemplatesFirstAlwaysTemplates) {
  auto decoded = DecodePlaybooks(R"({"playbooks":[{"id":"p","name":"Mine","callType":"pricing",
      "checklistItems":["a"]}],
    "templates":[{"id":"t1","isTemplate":false,"nudgeRules":{"maxTalkRatio":0.4}},
                 {"id":"t2","isTemplate":true,"checklistItems":["x","y"]}]})",
                                 nullptr);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 3u);
  const auto list = decoded->ToVector();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "t1");
  EXPECT_TRUE(list[0].is_template);
  EXPECT_DOUBLE_EQ(list[0].max_talk_ratio, 0.4);
  EXPECT_EQ(list[1].id, "t2");
  EXPECT_TRUE(list[1].is_template);
  EXPECT_EQ(list[1].checklist_items.ToVector(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(list[2].id, "p");
  EXPECT_FALSE(list[2].is_template);
  EXPECT_EQ(list[2].max_talk_ratio, 0);

  EXPECT_FALSE(
      DecodePlaybooks(R"({"templates":[{"nudgeRules":{"nudgeIntervalSeconds":1.5}}]})", nullptr));
  EXPECT_FALSE(DecodePlaybooks(R"({"templates":{}})", nullptr));
  EXPECT_FALSE(DecodePlaybooks(
      R"({"playbooks":[{"id":"a","checklistItems":["x"]},{"id":"b","checklistItems":["y",2]}]})",
      nullptr));
  EXPECT_FALSE(DecodePlaybooks(R"({"templates":[{"nudgeRules":{"questions":["q",3]}}]})", nullptr));
  auto none = DecodePlaybooks(R"({"templates":[],"playbooks":[]})", nullptr);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// `n` copies of `item` joined by commas, then `last`.
std::string Many(int n, const std::string& item, const std::string& last) {
  std::string out;
  for (int i = 0; i < n; ++i) out += item + ",";
  return out + last;
}

// Long lists are not kept but decoded again as a page walks them: a fault in
// their last element still fails what it fails in a short list, before any
// page is written.
TEST(DecodeLongListsTest, AFaultAnywhereCountsAsInAShortList) {
  constexpr int kLong = 2000;
  std::string err;
  const std::string calls = R"({"calls":[)" + Many(kLong, R"({"id":"a"})", R"({"id":"b"}]})");
  auto list = DecodeCallList(calls, &err);
  ASSERT_TRUE(list) << err;
  EXPECT_EQ(list->size(), kLong + 1u);
  EXPECT_EQ(list->ToVector().back().id, "b");
  EXPECT_FALSE(
      DecodeCallList(R"({"calls":[)" + Many(kLong, R"({"id":"a"})", R"({"id":7}]})"), &err));
  EXPECT_EQ(err, R"(cannot decode "id": want string, got number)");

  EXPECT_FALSE(DecodeCallDetail(
      R"({"segments":[)" + Many(kLong, R"({"startMs":1})", R"({"endMs":0.5}]})"), &err));
  EXPECT_EQ(err, R"(cannot decode "endMs": want integer, got number)");

  auto d = DecodeCallDetail(
      R"({"analysisJson":{"summary":{"keyPoints":[)" + Many(kLong, R"("k")", "null,1]}}}"), &err);
  ASSERT_TRUE(d) << err;
  EXPECT_FALSE(d->detail.analysis);
  EXPECT_EQ(d->analysis_error, R"(cannot decode "keyPoints": want string, got number)");

  // A long list inside an element of another long list.
  const std::string checklist = R"("checklistItems":[)" + Many(kLong, R"("x")", R"("y"])");
  auto playbooks = DecodePlaybooks(
      R"({"playbooks":[)" + Many(kLong, R"({"id":"p"})", R"({"id":"q",)" + checklist + "}]}"),
      &err);
  ASSERT_TRUE(playbooks) << err;
  const auto last = playbooks->ToVector().back();
  EXPECT_EQ(last.id, "q");
  EXPECT_EQ(last.checklist_items.size(), kLong + 1u);
  EXPECT_EQ(last.checklist_items.ToVector().back(), "y");
  const std::string bad_checklist = R"("checklistItems":[)" + Many(kLong, R"("x")", "false]");
  EXPECT_FALSE(DecodePlaybooks(
      R"({"playbooks":[)" + Many(kLong, R"({"id":"p"})", "{" + bad_checklist + "}]}"), &err));
  EXPECT_EQ(err, R"(cannot decode "checklistItems": want string, got boolean)");
}

// Past a generous number, a page shows the first items of a list and the log
// says how many were left out; size() tells what a walk shows, total() the
// whole, and an item past the shown ones is still checked.
TEST(DecodeLongListsTest, PagesShowAGenerousNumberOfItems) {
  constexpr int kShown = 10000;
  std::string err;
  base::LogCapture logs;
  auto list =
      DecodeCallList(R"({"calls":[)" + Many(kShown + 4, R"({"id":"a"})", R"({"id":"b"}]})"), &err);
  ASSERT_TRUE(list) << err;
  EXPECT_EQ(list->size(), static_cast<size_t>(kShown));
  EXPECT_EQ(list->total(), kShown + 5u);
  const auto shown = list->ToVector();
  EXPECT_EQ(shown.size(), list->size());
  EXPECT_EQ(shown.back().id, "a");
  EXPECT_TRUE(logs.Contains(
      "[backend] \"calls\" holds 10005 items: pages show the first 10000, 5 left out"));
  EXPECT_EQ(logs.Lines().size(), 1u);
  EXPECT_FALSE(
      DecodeCallList(R"({"calls":[)" + Many(kShown + 4, R"({"id":"a"})", R"({"id":7}]})"), &err));
  // At the limit nothing is left out or logged.
  base::LogCapture quiet;
  auto full =
      DecodeCallList(R"({"calls":[)" + Many(kShown - 1, R"({"id":"a"})", R"({"id":"b"}]})"), &err);
  ASSERT_TRUE(full) << err;
  EXPECT_EQ(full->ToVector().back().id, "b");
  EXPECT_TRUE(quiet.Lines().empty());
}

// What a walk hands out and what size() says agree, for every list a
// page walks: shorter than the shown limit, cut at it, and the templates
// and own playbooks walked one after the other, each cut on its own.
TEST(DecodeLongListsTest, SizeIsWhatAWalkShowsAndTotalTheWhole) {
  constexpr size_t kShown = 10000;
  std::string err;
  base::LogCapture logs;
  const auto many = [](size_t n, const std::string& item) {
    return Many(static_cast<int>(n) - 1, item, item);
  };
  struct Case {
    const char* what;
    std::string body;
    size_t size, total;
  } cases[] = {
      {"templates only", R"({"templates":[)" + many(kShown + 3, R"({"id":"t"})") + "]}", kShown,
       kShown + 3},
      {"own only", R"({"playbooks":[)" + many(kShown + 3, R"({"id":"p"})") + "]}", kShown,
       kShown + 3},
      {"both, templates cut",
       R"({"templates":[)" + many(kShown + 3, R"({"id":"t"})") +
           R"(],"playbooks":[{"id":"p"},{"id":"q"}]})",
       kShown + 2, kShown + 5},
      {"both, both cut",
       R"({"templates":[)" + many(kShown + 1, R"({"id":"t"})") + R"(],"playbooks":[)" +
           many(kShown + 2, R"({"id":"p"})") + "]}",
       2 * kShown, 2 * kShown + 3},
      {"both short", R"({"templates":[{"id":"t"}],"playbooks":[{"id":"p"},{"id":"q"}]})", 3, 3},
  };
  for (const Case& c : cases) {
    auto list = DecodePlaybooks(c.body, &err);
    ASSERT_TRUE(list) << c.what << ": " << err;
    EXPECT_EQ(list->size(), c.size) << c.what;
    EXPECT_EQ(list->total(), c.total) << c.what;
    EXPECT_EQ(list->ToVector().size(), list->size()) << c.what;
  }
  const std::string checklist =
      R"({"playbooks":[{"id":"p","checklistItems":[)" + many(kShown + 7, R"("x")") + "]}]}";
  auto with_checklist = DecodePlaybooks(checklist, &err);
  ASSERT_TRUE(with_checklist) << err;
  const pages::List<std::string> items = with_checklist->ToVector().front().checklist_items;
  EXPECT_EQ(items.size(), kShown);
  EXPECT_EQ(items.total(), kShown + 7);
  EXPECT_EQ(items.ToVector().size(), items.size());
}

TEST(DefaultPlaybooksTest, ThreeBuiltInsAndFreshCopies) {
  auto list = defaultPlaybooks();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "default-discovery");
  EXPECT_EQ(list[0].name, "Discovery Call");
  EXPECT_DOUBLE_EQ(list[0].max_talk_ratio, 0.35);
  EXPECT_EQ(list[0].checklist_items.size(), 6u);
  EXPECT_EQ(list[1].id, "default-demo");
  EXPECT_DOUBLE_EQ(list[1].max_talk_ratio, 0.6);
  EXPECT_EQ(list[2].id, "default-pricing");
  EXPECT_EQ(list[2].checklist_items.ToVector().back(), "Get commitment");
  for (const auto& p : list) EXPECT_TRUE(p.is_template) << p.id;
  list[0].checklist_items = {};
  EXPECT_EQ(defaultPlaybooks()[0].checklist_items.size(), 6u);
}

}  // namespace
}  // namespace quendra::routes
