// Call detail page, call content and the deal-confidence card.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dom.h"
#include "page_scripts.h"
#include "pages/call_detail.h"
#include "pages/internal.h"
#include "render.h"

namespace quendra::pages {
namespace {

using ::quendra::testing::Dom;
using ::quendra::testing::Node;
using ::quendra::testing::Render;
using ::quendra::testing::WebScript;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a segment that ends one second after it starts. raw defaults to "raw", so tests can tell
// whether the clean text or the raw text was shown.
TranscriptSegment Seg(std::string label, int64_t start_ms, std::string clean,
                      std::string raw = "raw") {
  return {std::move(label), std::move(raw), std::move(clean), start_ms, start_ms + 1000};
}

// A finished call: every status is "completed", and it has a title, a markdown summary and two
// segments. It runs from 14:05:00 to 15:40:07, which gives the "95m 7s" duration in Metrics. Each
// test changes only the fields it checks.
CallDetail Completed() {
  CallDetail d;
  d.id = "call-1";
  d.call_type = "discovery";
  d.title = "Acme intro";
  d.summary_text = "## Overview\n- one\n- two";
  d.started_at = *Time::ParseRFC3339("2026-03-03T14:05:00Z");
  d.ended_at = *Time::ParseRFC3339("2026-03-03T15:40:07Z");
  d.talk_ratio_user = 0.42;
  d.processing_status = "completed";
  d.transcription_status = "completed";
  d.analysis_status = "completed";
  d.outcome_tag = "won";
  d.transcript_segments = {Seg("you", 5000, "Hello there"), Seg("S1", 9000, "Hi!")};
  return d;
}

// Renders only the content partial, without the page around it.
std::string Content(const CallDetail& d) {
  return Render([&](html::Writer& w) { CallContentPartial(w, d); });
}

// Renders the full page around the content.
std::string Page(const CallDetail& d) {
  return Render([&](html::Writer& w) { CallDetailPage(w, d, "Ada", "ada@x.io"); });
}

// The date line is started_at written as weekday, day, month name, year and 24-hour time.
// Attribute values come back decoded from Dom, which is why the onclick compares against plain
// quotes.
TEST(CallDetailPage, HeadingDateDeleteAndDialog) {
  CallDetail d = Completed();
  Dom dom(Page(d));
  Node main = dom.ByTag("main").at(0);
  EXPECT_EQ(Dom::Attr(main, "class"), "container mx-auto px-6 py-8 max-w-4xl");
  Node back = dom.ByText("Back to calls").at(0);
  EXPECT_EQ(Dom::Attr(back, "href"), "/home");
  EXPECT_EQ(Dom::Text(dom.ByTag("h1").at(0)), "Acme intro");
  EXPECT_FALSE(dom.ByText("Tuesday, 3 March 2026 at 14:05").empty());
  Node del =
      dom.All([](Node n) { return Dom::Tag(n) == "button" && Dom::Text(n) == "Delete"; }).at(0);
  EXPECT_EQ(Dom::Attr(del, "onclick"), "__templ_showDeleteModalDetail_6759(\"call-1\")");
  EXPECT_NE(dom.ById("call-content"), nullptr);
  // The dialog follows the content block in document order.
  EXPECT_TRUE(Dom::Before(dom.ById("call-content"), dom.ById("delete-modal-detail")));

  Node dialog = dom.ById("delete-modal-detail");
  EXPECT_EQ(Dom::Attr(dialog, "class"), "modal");
  EXPECT_FALSE(
      dom.ByText("Are you sure you want to delete this call? This cannot be undone.").empty());
  EXPECT_EQ(Dom::Text(dom.ById("delete-modal-detail-confirm")), "Delete");
  const auto forms = dom.ByTag("form", dialog);
  // The dialog holds two forms, the second of which is the backdrop.
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_EQ(Dom::Attr(forms[1], "class"), "modal-backdrop");

  // Styles and the page scripts follow the body content: the dialog's
  // scroll lock and the shared tooltips, then the script that uses them.
  const auto styles = dom.ByTag("style");
  EXPECT_THAT(Dom::RawText(styles.back()), HasSubstr(".prose-dark h1"));
  // The last three scripts must be, in this order, the dialog lock, the tooltips and the page
  // script. Each is compared whole with the text WebScript gives for that file.
  const auto scripts = dom.ByTag("script");
  ASSERT_GE(scripts.size(), 3u);
  EXPECT_EQ(Dom::RawText(scripts[scripts.size() - 3]), WebScript("dialog-lock.js"));
  EXPECT_EQ(Dom::RawText(scripts[scripts.size() - 2]), WebScript("tooltips.js"));
  EXPECT_EQ(Dom::RawText(scripts.back()), WebScript("call-detail.js"));
}

// Checked on the raw HTML. The definition script must sit directly before a button, and the first
// and last positions of the function text must match, so it is defined exactly once in the page.
TEST(CallDetailPage, DeleteScriptDefinedOnceJustBeforeItsButton) {
  const std::string html = Page(Completed());
  const std::string def =
      "<script>function __templ_showDeleteModalDetail_6759(callID){"
      "window.showDeleteModalDetail(callID);\n}</script><button";
  EXPECT_THAT(html, HasSubstr(def));
  EXPECT_EQ(html.find("function __templ_showDeleteModalDetail_6759"),
            html.rfind("function __templ_showDeleteModalDetail_6759"));
}

// Without a title, the heading is the call type with its first letter capitalised and " Call"
// appended. An empty type leaves only " Call", read with RawText, which keeps the leading space.
TEST(CallDetailPage, DefaultHeadingFromCallType) {
  const struct {
    std::string type, want;
  } cases[] = {{"pricing", "Pricing Call"}, {"discovery", "Discovery Call"}, {"", " Call"}};
  for (const auto& c : cases) {
    CallDetail d = Completed();
    d.title = "";
    d.call_type = c.type;
    Dom dom(Page(d));
    EXPECT_EQ(Dom::RawText(dom.ByTag("h1").at(0)), c.want);
  }
}

// The date is shown in the offset stored with the time, not converted: 23:30 at -05:00 stays 23:30
// on the 3rd instead of 04:30 on the 4th. A default Time shows as the first day of year 1.
TEST(CallDetailPage, DateInTheStoredOffset) {
  CallDetail d = Completed();
  d.started_at = *Time::ParseRFC3339("2026-03-03T23:30:00-05:00");
  EXPECT_FALSE(Dom(Page(d)).ByText("Tuesday, 3 March 2026 at 23:30").empty());
  d.started_at = Time();
  EXPECT_FALSE(Dom(Page(d)).ByText("Monday, 1 January 0001 at 00:00").empty());
}

// Each helper returns a ScriptCall bound to its own Script. Written out, it gives the function
// name with the id JSON-encoded and then HTML-escaped. Its script's text forwards callID to the
// window function of the same base name.
TEST(ScriptComponents, ClickExpressionsAndDefinitions) {
  const struct {
    html::ScriptCall call;
    std::string name, window_fn;
  } cases[] = {
      {showDeleteModalDetail("a\"b"), "__templ_showDeleteModalDetail_6759",
       "showDeleteModalDetail"},
      {cancelProcessing("a\"b"), "__templ_cancelProcessing_118c", "cancelProcessing"},
      {reprocessCall("a\"b"), "__templ_reprocessCall_fe74", "reprocessCall"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render([&](html::Writer& w) { w << c.call; }), c.name + "(&#34;a\\&#34;b&#34;)");
    EXPECT_EQ(c.call.script().text(),
              "function " + c.name + "(callID){window." + c.window_fn + "(callID);\n}");
  }
}

// What the content shows for a combination of statuses.
struct ContentCase {
  // processing and analysis are the two statuses set on the call. summary replaces summary_text,
  // and segments false empties the transcript.
  std::string processing, analysis;
  bool segments;
  std::string summary;
  // polls is the expected CallContentPolls result, which also decides whether the root carries the
  // polling attributes.
  bool polls;
  std::string banner;         // "processing", "analysing", the failure text, or ""
  std::string summary_state;  // "generating", "text", "none"
};

// The failed/processing row shows that unfinished analysis outranks a failed processing status:
// the banner says analysing and polling continues. The empty and "Completed" rows show that status
// matching is exact and case-sensitive, so both count as unfinished analysis. The "error" row
// shows that an unlisted processing status still gets "Processing failed".
TEST(CallContent, PollingAndBannerRules) {
  const ContentCase cases[] = {
      {"processing", "completed", true, "", true, "processing", "generating"},
      {"completed", "pending", true, "", true, "analysing", "generating"},
      {"completed", "completed", true, "", false, "", "none"},
      {"failed", "processing", true, "", true, "analysing", "generating"},
      {"completed", "skipped", true, "", false, "Analysis was skipped", "none"},
      {"completed", "failed", true, "x", false, "Analysis failed", "text"},
      {"error", "completed", true, "x", false, "Processing failed", "text"},
      {"failed", "completed", false, "", false, "Processing failed", "none"},
      {"cancelled", "pending", false, "", false, "Processing was cancelled", "none"},
      {"completed", "completed", false, "", false, "", "none"},
      {"completed", "", true, "", true, "analysing", "generating"},
      {"completed", "Completed", true, "", true, "analysing", "generating"},
      {"pending", "processing", false, "x", true, "analysing", "text"},
  };
  // Every row starts from the completed call, so only the listed fields differ.
  for (const auto& c : cases) {
    CallDetail d = Completed();
    d.processing_status = c.processing;
    d.analysis_status = c.analysis;
    d.summary_text = c.summary;
    if (!c.segments) d.transcript_segments = {};
    const std::string where = c.processing + "/" + c.analysis;
    Dom dom(Content(d));
    Node root = dom.ById("call-content");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(CallContentPolls(d), c.polls) << where;
    if (c.polls) {
      // ElementsAre checks the order of the attributes as well as the set: id and class first,
      // then the five hx- attributes.
      EXPECT_THAT(Dom::AttrNames(root), ElementsAre("id", "class", "hx-get", "hx-trigger",
                                                    "hx-select", "hx-target", "hx-swap"));
      EXPECT_EQ(Dom::Attr(root, "hx-get"), "/calls/call-1");
      EXPECT_EQ(Dom::Attr(root, "hx-trigger"), "every 3s");
      EXPECT_EQ(Dom::Attr(root, "hx-select"), "#call-content");
      EXPECT_EQ(Dom::Attr(root, "hx-target"), "#call-content");
      EXPECT_EQ(Dom::Attr(root, "hx-swap"), "outerHTML");
    } else {
      EXPECT_FALSE(Dom::Attr(root, "hx-get").has_value()) << where;
    }
    // Banners are found by exact text. Each failure text is checked against the banner column, so
    // no other failure banner may appear beside the expected one.
    const bool processing = !dom.ByText("Processing call...").empty();
    const bool analysing = !dom.ByText("Analyzing call...").empty();
    EXPECT_EQ(processing, c.banner == "processing") << where;
    EXPECT_EQ(analysing, c.banner == "analysing") << where;
    for (const char* failure : {"Processing failed", "Processing was cancelled", "Analysis failed",
                                "Analysis was skipped"}) {
      EXPECT_EQ(!dom.ByText(failure).empty(), c.banner == failure) << where << " " << failure;
    }
    // Retry Processing appears only with a failure or skipped banner, never with either progress
    // banner.
    EXPECT_EQ(!dom.ByText("Retry Processing").empty(),
              !c.banner.empty() && c.banner != "processing" && c.banner != "analysing")
        << where;
    // In the completed/failed row a summary is still shown after analysis failed. A summary
    // present while work continues shows as text, not as the placeholder.
    EXPECT_EQ(!dom.ByText("Generating summary...").empty(), c.summary_state == "generating")
        << where;
    EXPECT_EQ(dom.ById("summary-text") != nullptr, c.summary_state == "text") << where;
    EXPECT_EQ(dom.ById("copy-summary-section-btn") != nullptr, c.summary_state == "text") << where;
    EXPECT_EQ(!dom.ByText("No summary available for this call.").empty(), c.summary_state == "none")
        << where;
  }
}

// While processing, the banner shows one chip per status. The Cancel button's definition script is
// written immediately before the button.
TEST(CallContent, ProcessingBannerChipsAndCancel) {
  CallDetail d = Completed();
  d.processing_status = "processing";
  d.transcription_status = "processing";
  d.analysis_status = "pending";
  d.transcript_segments = {};
  const std::string html = Content(d);
  Dom dom(html);
  EXPECT_FALSE(dom.ByText("Transcription: processing").empty());
  EXPECT_FALSE(dom.ByText("Analysis: pending").empty());
  Node cancel = dom.ByText("Cancel").at(0);
  EXPECT_EQ(Dom::Attr(cancel, "onclick"), "__templ_cancelProcessing_118c(\"call-1\")");
  EXPECT_THAT(html, HasSubstr("<script>function __templ_cancelProcessing_118c(callID){"
                              "window.cancelProcessing(callID);\n}</script><button"));
  // No segments while processing: the transcript card waits.
  EXPECT_FALSE(dom.ByText("Processing transcript...").empty());
  EXPECT_EQ(dom.ById("transcript-content"), nullptr);
}

// The Retry button in the analysing banner is found by its title, and it calls the reprocess
// script, not cancel.
TEST(CallContent, AnalysingBannerRetryCallsReprocess) {
  CallDetail d = Completed();
  d.summary_text = "";
  d.analysis_status = "pending";
  Dom dom(Content(d));
  Node retry =
      dom.All([](Node n) { return Dom::Attr(n, "title") == "Click if analysis seems stuck"; })
          .at(0);
  EXPECT_EQ(Dom::Text(retry), "Retry");
  EXPECT_EQ(Dom::Attr(retry, "onclick"), "__templ_reprocessCall_fe74(\"call-1\")");
}

TEST(CallContent, ContentCarriesItsOwnScriptDefinitions) {
  // Polled alone, the content still defines what its buttons call, once.
  CallDetail d = Completed();
  d.processing_status = "failed";
  const std::string html = Content(d);
  EXPECT_THAT(html, HasSubstr("<script>function __templ_reprocessCall_fe74(callID){"));
  EXPECT_EQ(html.find("function __templ_reprocessCall_fe74"),
            html.rfind("function __templ_reprocessCall_fe74"));
  // The partial is a fragment: no html element is written around it.
  EXPECT_THAT(html, ::testing::Not(HasSubstr("<html")));
}

// A ratio of 0.125 shows as 12%, not 13%. A missing ratio and a missing end time each show "—".
// Outcome tags match exactly, so "Won" with a capital gives Unknown. Each tag has its own colour
// pair; no_fit and unknown are both grey but use different text shades.
TEST(CallContent, Metrics) {
  const struct {
    std::optional<double> ratio;
    bool ended;
    std::string outcome;
    std::string want_ratio, want_duration, want_outcome, want_outcome_colours;
  } cases[] = {
      {0.42, true, "won", "42%", "95m 7s", "Won", "bg-green-500/20 text-green-300"},
      {0.5, false, "next_step", "50%", "—", "Next step", "bg-primary-500/20 text-primary-300"},
      {std::nullopt, true, "Won", "—", "95m 7s", "Unknown", "bg-surface-700 text-surface-500"},
      {0.125, true, "follow_up", "12%", "95m 7s", "Follow up", "bg-yellow-500/20 text-yellow-300"},
      {0, true, "no_fit", "0%", "95m 7s", "No fit", "bg-surface-700 text-surface-400"},
      {1, true, "lost", "100%", "95m 7s", "Lost", "bg-red-500/20 text-red-300"},
  };
  for (const auto& c : cases) {
    CallDetail d = Completed();
    d.talk_ratio_user = c.ratio;
    if (!c.ended) d.ended_at.reset();
    d.outcome_tag = c.outcome;
    Dom dom(Content(d));
    // Reads the second child of the caption's parent. Each metric tile must therefore hold its
    // caption first and its value second.
    auto tile_value = [&](const char* caption) {
      Node cap = dom.ByText(caption).at(0);
      return Dom::Text(Dom::Children(Dom::Parent(cap)).at(1));
    };
    EXPECT_EQ(tile_value("Your talk ratio"), c.want_ratio);
    EXPECT_EQ(tile_value("Duration"), c.want_duration);
    EXPECT_EQ(tile_value("Outcome"), c.want_outcome);
    // The outcome value is a chip with the badge's fixed classes and the colours placed between
    // them. It uses the larger size, px-3 py-1.5 text-sm.
    Node chip = Dom::Children(Dom::Parent(dom.ByText("Outcome").at(0))).at(1);
    EXPECT_EQ(Dom::Attr(chip, "class"), "inline-block rounded-md font-medium " +
                                            c.want_outcome_colours + " px-3 py-1.5 text-sm");
  }
}

// The markdown reaches the page only as an HTML-escaped attribute, which the DOM decodes back to
// the exact summary text. The element itself has no children. The raw HTML also shows the copy
// button's single quotes escaped as &#39;.
TEST(CallContent, SummaryIsCarriedEscapedInItsAttribute) {
  CallDetail d = Completed();
  d.summary_text = "<script>alert(\"x\")</script> & 'y'";
  const std::string html = Content(d);
  EXPECT_THAT(html,
              HasSubstr("data-markdown-content=\"&lt;script&gt;alert(&#34;x&#34;)&lt;/script&gt;"
                        " &amp; &#39;y&#39;\""));
  Dom dom(html);
  Node summary = dom.ById("summary-text");
  EXPECT_EQ(Dom::Attr(summary, "data-markdown-content"), d.summary_text);
  EXPECT_EQ(Dom::Attr(summary, "class"), "prose-dark text-[0.9375rem]");
  EXPECT_TRUE(Dom::Children(summary).empty());
  Node copy = dom.ById("copy-summary-section-btn");
  EXPECT_EQ(Dom::Attr(copy, "onclick"), "copySection('summary-text', 'copy-summary-section-btn')");
  EXPECT_EQ(Dom::Attr(copy, "title"), "Copy to clipboard");
  EXPECT_THAT(html, HasSubstr("onclick=\"copySection(&#39;summary-text&#39;, "
                              "&#39;copy-summary-section-btn&#39;)\""));
}

// Action items and key points are shown independently: each list and its copy button appear only
// when its own vector is non-empty. An item with an owner renders as "text (owner)"; with an empty
// owner it renders as the text alone.
TEST(CallContent, KeyPointsAndActionItemsAreIndependent) {
  CallDetail d = Completed();
  d.analysis = CallAnalysis{};
  d.analysis->action_items = {{"Send pricing", "Ada"}, {"Book demo", ""}};
  Dom dom(Content(d));
  EXPECT_EQ(dom.ById("key-points-list"), nullptr);
  Node actions = dom.ById("action-items-list");
  ASSERT_NE(actions, nullptr);
  const auto items = Dom::Children(actions);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(Dom::Text(items[0]), "Send pricing (Ada)");
  EXPECT_EQ(Dom::Text(items[1]), "Book demo");
  EXPECT_NE(dom.ById("copy-actions-btn"), nullptr);

  // Key points come from the summary's list field. Its first field, "not shown", appears nowhere
  // on the page.
  d.analysis->summary = AnalysisSummary{"not shown", {"Budget approved", "Q3 <start>"}, "nope"};
  d.analysis->action_items = {};
  Dom dom2(Content(d));
  Node points = dom2.ById("key-points-list");
  ASSERT_NE(points, nullptr);
  std::vector<std::string> texts;
  for (Node li : Dom::Children(points)) texts.push_back(Dom::Text(li));
  EXPECT_THAT(texts, ElementsAre("Budget approved", "Q3 <start>"));
  EXPECT_NE(dom2.ById("copy-keypoints-btn"), nullptr);
  EXPECT_EQ(dom2.ById("action-items-list"), nullptr);
  EXPECT_TRUE(dom2.ByText("not shown").empty());

  // Without any analysis, neither list is rendered.
  d.analysis.reset();
  Dom dom3(Content(d));
  EXPECT_EQ(dom3.ById("key-points-list"), nullptr);
  EXPECT_EQ(dom3.ById("action-items-list"), nullptr);
}

// Segments keep the given order. Only the exact label "you" marks the user; "You" and other labels
// show as "Other". An empty clean text falls back to raw. Times are minutes:seconds with no hour
// part, so 62*60000+5000 = 3725000 ms gives 62:05. Ids come from start_ms alone, so the first and
// last rows both get segment-5000.
TEST(CallContent, TranscriptSegments) {
  CallDetail d = Completed();
  d.transcript_segments = {Seg("you", 5000, "Hello <there>"), Seg("You", 9000, "", "raw text"),
                           Seg("S1", 62 * 60000 + 5000, "Bye"), Seg("S1", 5000, "Same start")};
  Dom dom(Content(d));
  Node list = dom.ById("transcript-content");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Dom::Attr(list, "class"), "space-y-5 transcript-content");
  EXPECT_NE(dom.ById("copy-transcript-btn"), nullptr);
  const auto segs = Dom::Children(list);
  ASSERT_EQ(segs.size(), 4u);
  const struct {
    const char* id;
    const char* speaker;
    const char* time;
    const char* text;
    const char* dot;
  } want[] = {
      {"segment-5000", "You", "0:05", "Hello <there>", "bg-primary-400"},
      {"segment-9000", "Other", "0:09", "raw text", "bg-accent-400"},
      {"segment-3725000", "Other", "62:05", "Bye", "bg-accent-400"},
      {"segment-5000", "Other", "0:05", "Same start", "bg-accent-400"},
  };
  for (std::size_t i = 0; i < segs.size(); ++i) {
    EXPECT_EQ(Dom::Attr(segs[i], "id"), want[i].id);
    EXPECT_EQ(Dom::Attr(segs[i], "data-transcript-segment"), "true");
    Node speaker = dom.ByAttr("data-speaker", segs[i]).at(0);
    EXPECT_EQ(Dom::Attr(speaker, "data-speaker"), want[i].speaker);
    EXPECT_EQ(Dom::Text(speaker), want[i].speaker);
    Node time = dom.ByAttr("data-time", segs[i]).at(0);
    EXPECT_EQ(Dom::Attr(time, "data-time"), want[i].time);
    EXPECT_EQ(Dom::Text(time), want[i].time);
    Node text = dom.ByAttr("data-text", segs[i]).at(0);
    EXPECT_EQ(Dom::Tag(text), "p");
    EXPECT_EQ(Dom::Text(text), want[i].text);
    // The user's segments use a primary dot and a primary row background; all others use the
    // accent colour.
    EXPECT_FALSE(dom.ByClass(want[i].dot, segs[i]).empty());
  }
  EXPECT_TRUE(Dom::HasClass(segs[0], "bg-primary-500/10"));
  EXPECT_TRUE(Dom::HasClass(segs[1], "bg-accent-500/10"));
}

// Once processing is done, a call without segments gets no transcript card and does not poll.
// While processing, it shows the "Processing transcript..." placeholder instead.
TEST(CallContent, NoTranscriptCardWithoutSegmentsWhenDone) {
  CallDetail d = Completed();
  d.transcript_segments = {};
  d.summary_text.clear();
  Dom dom(Content(d));
  EXPECT_TRUE(dom.ByText("Transcript").empty());
  EXPECT_FALSE(Dom::Attr(dom.ById("call-content"), "hx-get").has_value());
}

// The id is percent-encoded as a single path segment: "/" becomes %2F and "?" becomes %3F. It
// therefore cannot leave /calls/ or start a query string; dots are left as they are.
TEST(CallContent, CallIdStaysOnePathSegmentInThePollingPath) {
  CallDetail d = Completed();
  d.id = "../x?y";
  d.processing_status = "processing";
  Dom dom(Content(d));
  EXPECT_EQ(Dom::Attr(dom.ById("call-content"), "hx-get"), "/calls/..%2Fx%3Fy");
}

// The empty status shares the grey used for pending and cancelled. The output is "Label: status",
// with the status text written as given.
TEST(StatusBadge, ColoursByStatus) {
  const struct {
    std::string status, colours;
  } cases[] = {
      {"pending", "bg-surface-700 text-surface-400"},
      {"processing", "bg-primary-500/20 text-primary-300"},
      {"completed", "bg-green-500/20 text-green-300"},
      {"failed", "bg-red-500/20 text-red-300"},
      {"skipped", "bg-yellow-500/20 text-yellow-300"},
      {"cancelled", "bg-surface-700 text-surface-400"},
      {"", "bg-surface-700 text-surface-400"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render([&](html::Writer& w) { statusBadge(w, c.status, "Analysis"); }),
              "<span class=\"px-2 py-0.5 rounded text-xs font-medium " + c.colours +
                  "\">Analysis: " + c.status + "</span>");
  }
}

// Passing false gives the small padding and text size, px-2 py-1 text-xs.
TEST(CallOutcomeBadge, SmallSize) {
  EXPECT_EQ(Render([](html::Writer& w) { callOutcomeBadge(w, "won", false); }),
            "<span class=\"inline-block rounded-md font-medium bg-green-500/20 text-green-300 px-2 "
            "py-1 text-xs\">Won</span>");
}

// Fills every field. The fields the card must not show get distinct marker strings, such as 987654
// for objection_count, so a text search can prove they are absent.
DealConfidenceData Confidence(std::string label, int64_t score) {
  DealConfidenceData c;
  c.label = std::move(label);
  c.score = score;
  c.next_step_agreed = true;
  c.buying_signals = {"Asked for pricing", "Mentioned <budget>"};
  c.stalling_signals = {"Needs sign-off"};
  c.recommendation = "Send the proposal";
  c.engagement_level = "ENGAGEMENT";
  c.key_risks = {"RISK"};
  c.reasoning = "REASONING";
  c.objection_count = 987654;
  return c;
}

std::string Card(const DealConfidenceData& c) {
  return Render([&](html::Writer& w) { dealConfidenceCard(w, c); });
}

// Colours depend only on the label, matched exactly and case-sensitively: "Warm" and "" fall back
// to the neutral surface classes. The bar uses a two-colour gradient for hot, warm and cool, and a
// solid colour for cold and the neutral case.
TEST(DealConfidenceCard, ColoursFollowTheLabelOnly) {
  const struct {
    std::string label, border, icon_bg, icon, block, bar, rec;
  } cases[] = {
      {"hot", "border-green-500/25", "bg-green-500/15", "text-green-400",
       "bg-green-500/15 border-green-500/40 text-green-300",
       "bg-gradient-to-r from-amber-500 to-green-500", "bg-green-500/8 border border-green-500/15"},
      {"warm", "border-amber-500/25", "bg-amber-500/15", "text-amber-400",
       "bg-amber-500/15 border-amber-500/40 text-amber-300",
       "bg-gradient-to-r from-orange-500 to-amber-400",
       "bg-amber-500/8 border border-amber-500/15"},
      {"cool", "border-orange-500/25", "bg-orange-500/15", "text-orange-400",
       "bg-orange-500/15 border-orange-500/40 text-orange-300",
       "bg-gradient-to-r from-red-500 to-orange-400",
       "bg-orange-500/8 border border-orange-500/15"},
      {"cold", "border-red-500/25", "bg-red-500/15", "text-red-400",
       "bg-red-500/15 border-red-500/40 text-red-300", "bg-red-500",
       "bg-red-500/8 border border-red-500/15"},
      {"Warm", "border-surface-700/50", "bg-surface-700/50", "text-surface-400",
       "bg-surface-700/50 border-surface-600/50 text-surface-400", "bg-surface-600",
       "bg-surface-800/50 border border-surface-700/50"},
      {"", "border-surface-700/50", "bg-surface-700/50", "text-surface-400",
       "bg-surface-700/50 border-surface-600/50 text-surface-400", "bg-surface-600",
       "bg-surface-800/50 border border-surface-700/50"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(confidenceCardBorderClass(c.label), c.border);
    EXPECT_EQ(confidenceIconBgClass(c.label), c.icon_bg);
    EXPECT_EQ(confidenceIconColorClass(c.label), c.icon);
    EXPECT_EQ(confidenceScoreBlockClass(c.label), c.block);
    EXPECT_EQ(confidenceBarGradient(c.label), c.bar);
    EXPECT_EQ(confidenceRecommendationBgClass(c.label), c.rec);
    // The rendered card uses the same columns, for any score.
    Dom dom(Card(Confidence(c.label, 85)));
    // The first div is the card itself, with the border class appended to its fixed classes.
    Node card = dom.ByTag("div").at(0);
    EXPECT_EQ(Dom::Attr(card, "class"),
              "bg-surface-900/50 border rounded-2xl p-6 mb-6 shadow-lg " + c.border);
    // Each class helper's value must appear on exactly one element of the rendered card.
    EXPECT_EQ(
        dom.All([&](Node n) {
             return Dom::Attr(n, "class") ==
                    "flex flex-col items-center justify-center w-16 h-16 rounded-2xl border-2 "
                    "font-extrabold " +
                        c.block;
           })
            .size(),
        1u)
        << c.label;
    EXPECT_EQ(dom.All([&](Node n) {
                   return Dom::Attr(n, "class") == "h-full rounded-full transition-all " + c.bar;
                 })
                  .size(),
              1u)
        << c.label;
    EXPECT_EQ(
        dom.All([&](Node n) { return Dom::Attr(n, "class") == "rounded-xl p-4 " + c.rec; }).size(),
        1u)
        << c.label;
  }
}

// The score block's text reads "85hot" because the score and label are separate children. The
// first element with a style attribute is the bar fill. Its width comes straight from the score
// through the style rule: 85 gives "width: 85%;".
TEST(DealConfidenceCard, ScoreBarSignalsAndRecommendation) {
  Dom dom(Card(Confidence("hot", 85)));
  EXPECT_FALSE(dom.ByText("Deal Confidence").empty());
  EXPECT_FALSE(dom.ByText("Next step agreed").empty());
  Node block = dom.ByClass("w-16").at(0);
  EXPECT_EQ(Dom::Text(block), "85hot");
  EXPECT_EQ(Dom::Text(Dom::Children(block).at(1)), "hot");
  Node fill = dom.ByAttr("style").at(0);
  EXPECT_EQ(Dom::Attr(fill, "style"), "width: 85%;");
  std::vector<std::string> scale;
  // The scale labels are siblings, in order from Cold to Hot.
  for (Node s : Dom::Children(Dom::Parent(dom.ByText("Cold").at(0)))) scale.push_back(Dom::Text(s));
  EXPECT_THAT(scale, ElementsAre("Cold", "Cool", "Warm", "Hot"));
  Node buying = Dom::Parent(dom.ByText("Buying signals").at(0));
  std::vector<std::string> signals;
  for (Node li : dom.ByTag("li", buying)) signals.push_back(Dom::Text(li));
  EXPECT_THAT(signals, ElementsAre("Asked for pricing", "Mentioned <budget>"));
  // Buying signals carry a green dot, and watch points (the stalling signals) an amber one.
  EXPECT_FALSE(dom.ByClass("bg-green-400", buying).empty());
  Node watch = Dom::Parent(dom.ByText("Watch points").at(0));
  EXPECT_EQ(Dom::Text(dom.ByTag("li", watch).at(0)), "Needs sign-off");
  EXPECT_FALSE(dom.ByClass("bg-amber-400", watch).empty());
  EXPECT_FALSE(dom.ByText("Recommended next action").empty());
  EXPECT_FALSE(dom.ByText("Send the proposal").empty());
  // Carried but not shown.
  const std::string all = Dom::Text(dom.root());
  // The card's whole text is searched, so none of these markers may appear anywhere in it.
  for (const char* hidden : {"ENGAGEMENT", "RISK", "REASONING", "987654"}) {
    EXPECT_EQ(all.find(hidden), std::string::npos) << hidden;
  }
}

// An empty label adds no text, so the block shows only "0". Without signals the grid has no
// children. Without a recommendation or an agreed next step, those sections are left out.
TEST(DealConfidenceCard, EdgeValues) {
  DealConfidenceData c = Confidence("", 0);
  c.next_step_agreed = false;
  c.buying_signals = {};
  c.stalling_signals = {};
  c.recommendation.clear();
  Dom dom(Card(c));
  EXPECT_EQ(Dom::Attr(dom.ByAttr("style").at(0), "style"), "width: 0%;");
  EXPECT_EQ(Dom::Text(dom.ByClass("w-16").at(0)), "0");
  EXPECT_TRUE(dom.ByText("Next step agreed").empty());
  Node grid = dom.ByClass("grid").at(0);
  EXPECT_TRUE(Dom::Children(grid).empty());
  EXPECT_TRUE(dom.ByText("Recommended next action").empty());

  // The score is not clamped: 130 gives a 130% bar width and "130" in the block.
  c.score = 130;
  Dom wide(Card(c));
  EXPECT_EQ(Dom::Attr(wide.ByAttr("style").at(0), "style"), "width: 130%;");
  EXPECT_EQ(Dom::Text(Dom::Children(wide.ByClass("w-16").at(0)).at(0)), "130");

  // With only the stalling list filled, the grid holds one box, the watch points box; no empty
  // buying box is written.
  c.stalling_signals = {"Only this"};
  Dom one(Card(c));
  const auto boxes = Dom::Children(one.ByClass("grid").at(0));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_FALSE(one.ByText("Watch points", boxes[0]).empty());
}

// Setting confidence_score alone shows no card. Once confidence_data is set, the card appears
// after the metric tiles and before the summary.
TEST(CallContent, ConfidenceCardOnlyWithData) {
  CallDetail d = Completed();
  d.confidence_score = 80;  // the card reads the data, not this
  EXPECT_TRUE(Dom(Content(d)).ByText("Deal Confidence").empty());
  d.confidence_data = Confidence("warm", 55);
  Dom dom(Content(d));
  Node card_heading = dom.ByText("Deal Confidence").at(0);
  EXPECT_TRUE(Dom::Before(dom.ByText("Duration").at(0), card_heading));
  EXPECT_TRUE(Dom::Before(card_heading, dom.ById("summary-text")));
}

}  // namespace
}  // namespace quendra::pages
