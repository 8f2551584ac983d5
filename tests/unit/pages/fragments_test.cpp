// Live fragments: transcript entries, insight panel, talk ratio, status.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dom.h"
#include "pages/fragments/insights.h"
#include "pages/fragments/talk_ratio.h"
#include "pages/fragments/transcript.h"
#include "render.h"

namespace quendra::pages::fragments {
namespace {

using ::quendra::testing::Dom;
using ::quendra::testing::Node;
using ::quendra::testing::Render;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- transcript entries ----

TEST(TranscriptEntry, ExactMarkupForAnotherSpeaker) {
  // Pins the full markup for an ordinary speaker. Colour index 1 gives the amber classes, and the
  // label reads "Speaker 2" with a click hint. In the text, <, >, & and double quotes become
  // entities, with quotes written as &#34;.
  EXPECT_EQ(
      Render([](html::Writer& w) {
        // The turn number 12 feeds the entry id, the text id and data-turn alike.
        TranscriptEntry(w, 12, "S2", "We need <SSO> & \"audit\"", 1, false, false);
      }),
      "<div id=\"transcript-entry-12\" class=\"transcript-entry p-3 rounded-xl border transition-all "
      "bg-amber-500/10 border-amber-500/30\" data-speaker=\"S2\" data-turn=\"12\" "
      "data-color-index=\"1\"><div class=\"flex items-center gap-2 mb-1 speaker-header\"><div "
      "class=\"w-2 h-2 rounded-full bg-amber-400\"></div><button class=\"text-xs font-semibold "
      "hover:underline cursor-pointer text-amber-400\" hx-ws-send "
      "hx-vals=\"{&#34;action&#34;:&#34;set-you&#34;,&#34;speaker&#34;:&#34;S2&#34;}\">Speaker 2 "
      "<span class=\"opacity-60\">(click to set as You)</span></button> </div><div "
      "id=\"transcript-text-12\" class=\"transcript-text text-sm leading-relaxed "
      "text-surface-200\">We need &lt;SSO&gt; &amp; &#34;audit&#34;</div></div>");
}

// With both flags set, the entry takes the primary colours whatever the index (4 here). The button
// reads "You" and gains a "You" badge, and the text sits inside a dim italic span.
TEST(TranscriptEntry, ExactMarkupForYouWithPartialText) {
  EXPECT_EQ(
      Render([](html::Writer& w) { TranscriptEntry(w, 3, "S1", "so <the>", 4, true, true); }),
      "<div id=\"transcript-entry-3\" class=\"transcript-entry p-3 rounded-xl border transition-all "
      "bg-primary-500/10 border-primary-500/30\" data-speaker=\"S1\" data-turn=\"3\" "
      "data-color-index=\"4\"><div class=\"flex items-center gap-2 mb-1 speaker-header\"><div "
      "class=\"w-2 h-2 rounded-full bg-primary-400\"></div><button class=\"text-xs font-semibold "
      "hover:underline cursor-pointer text-primary-400\" hx-ws-send "
      "hx-vals=\"{&#34;action&#34;:&#34;set-you&#34;,&#34;speaker&#34;:&#34;S1&#34;}\">You "
      "</button> <span class=\"ml-1 px-1.5 py-0.5 text-[10px] font-medium bg-primary-500/20 "
      "text-primary-300 rounded\">You</span></div><div id=\"transcript-text-3\" "
      "class=\"transcript-text text-sm leading-relaxed text-surface-200\"><span class=\"opacity-60 "
      "italic\">so &lt;the&gt;</span></div></div>");
}

TEST(TranscriptEntry, SpeakerIdIsJsonInHxVals) {
  const std::string id = "S\"1</x>";
  Dom dom(Render([&](html::Writer& w) { TranscriptEntry(w, 1, id, "t", 0, false, false); }));
  Node button = dom.ByTag("button").at(0);
  EXPECT_EQ(Dom::Attr(button, "hx-vals"),
            "{\"action\":\"set-you\",\"speaker\":\"S\\\"1\\u003c/x\\u003e\"}");
  EXPECT_TRUE(Dom::Attr(button, "hx-ws-send").has_value());
  EXPECT_EQ(Dom::Attr(dom.ById("transcript-entry-1"), "data-speaker"), id);
}

// Being "you" overrides the index. Otherwise the hue is the index mod 5 over accent, amber, rose,
// violet and cyan, so index 5 wraps to accent and index 7 lands on rose.
TEST(GetSpeakerColors, YouWinsElseIndexModFive) {
  const struct {
    int64_t index;
    bool you;
    const char* dot;
  } cases[] = {
      {0, false, "bg-accent-400"}, {1, false, "bg-amber-400"},  {2, false, "bg-rose-400"},
      {3, false, "bg-violet-400"}, {4, false, "bg-cyan-400"},   {5, false, "bg-accent-400"},
      {7, false, "bg-rose-400"},   {0, true, "bg-primary-400"}, {3, true, "bg-primary-400"}};
  for (const auto& c : cases) {
    const SpeakerColors colors = GetSpeakerColors(c.index, c.you);
    EXPECT_EQ(colors.dot, c.dot) << c.index;
    // The hue is taken by stripping "bg-" and "-400". For "bg-rose-400", substr(3, 11 - 7) gives
    // "rose", and the entry and label classes must both follow from that one hue.
    const std::string hue = std::string(c.dot).substr(3, std::string(c.dot).size() - 7);
    EXPECT_EQ(colors.entry, "bg-" + hue + "-500/10 border-" + hue + "-500/30");
    EXPECT_EQ(colors.label, "text-" + hue + "-400");
  }
}

// Only an upper-case S followed by at least one more character becomes "Speaker <rest>". A lone
// "S", a lower-case "s4" and the empty id pass through unchanged, and you=true always gives "You",
// even for an empty id.
TEST(FormatSpeakerLabel, Table) {
  const struct {
    const char* id;
    bool you;
    const char* want;
  } cases[] = {{"S1", false, "Speaker 1"},
               {"SA", false, "Speaker A"},
               {"S10", false, "Speaker 10"},
               {"S", false, "S"},
               {"A", false, "A"},
               {"s4", false, "s4"},
               {"", false, ""},
               {"S2", true, "You"},
               {"", true, "You"}};
  for (const auto& c : cases) EXPECT_EQ(FormatSpeakerLabel(c.id, c.you), c.want) << c.id;
}

// ---- insight panel ----

stream::NextStepEntry Entry(int64_t id, std::string action, std::string priority, bool pinned) {
  // The step's own priority is fixed at "high" while the entry gets the priority passed in, so the
  // colour tests show which of the two fields is read.
  auto step = std::make_shared<stream::InsightNextStep>();
  step->action = std::move(action);
  step->priority = "high";  // never used for colours: the entry's own priority is
  // A marker reason, so a test can check that the reason text never reaches the card.
  step->reason = "REASON";
  // Aggregate order is id, step, pinned flag, then the entry priority.
  return {id, step, pinned, std::move(priority)};
}

// Pins a whole unpinned "medium" card: cyan colours, the "Ask: " label and the action quoted and
// escaped. Both the pin and dismiss buttons send id 12 as a JSON number, not a string.
TEST(InsightNextStepCard, ExactMarkupUnpinned) {
  EXPECT_EQ(
      Render([](html::Writer& w) {
        InsightNextStepCard(w, Entry(12, "Ask about \"budget\" <now>", "medium", false));
      }),
      "<div class=\"border rounded-xl animate-slide-in bg-cyan-500/10 border-cyan-500/30\"><div "
      "class=\"p-4\"><div class=\"flex items-start gap-3\"><div class=\"w-8 h-8 rounded-full flex "
      "items-center justify-center flex-shrink-0 bg-cyan-500/20 border border-cyan-500/30\"><svg "
      "class=\"w-4 h-4 text-cyan-400\" fill=\"none\" stroke=\"currentColor\" viewBox=\"0 0 24 24\" "
      "aria-hidden=\"true\"><path stroke-linecap=\"round\" stroke-linejoin=\"round\" "
      "stroke-width=\"2\" d=\"M13 16h-1v-4h-1m1-4h.01M21 12a9 9 0 11-18 0 9 9 0 0118 0z\"></path>"
      "</svg></div><div class=\"flex-1 min-w-0\"><p class=\"text-sm text-surface-100\"><span "
      "class=\"font-medium text-cyan-300\">Ask: </span> <span>\"Ask about &#34;budget&#34; "
      "&lt;now&gt;\"</span></p></div><div class=\"flex items-center gap-1 flex-shrink-0\"><button "
      "class=\"p-1 rounded hover:bg-cyan-500/20 transition-colors text-surface-500 "
      "hover:text-cyan-400\" title=\"Pin this prompt\" hx-ws-send "
      "hx-vals=\"{&#34;action&#34;:&#34;pin-prompt&#34;,&#34;prompt-id&#34;:12}\"><svg class=\"w-4 "
      "h-4\" fill=\"none\" stroke=\"currentColor\" viewBox=\"0 0 24 24\" aria-hidden=\"true\"><path "
      "stroke-linecap=\"round\" stroke-linejoin=\"round\" stroke-width=\"2\" d=\"M16 12V4h1V2H7v2h1v8l-2 "
      "2v2h5.2v6h1.6v-6H18v-2l-2-2z\"></path></svg></button><button class=\"p-1 rounded "
      "hover:bg-red-500/20 transition-colors text-surface-400 hover:text-red-400\" "
      "title=\"Dismiss\" hx-ws-send "
      "hx-vals=\"{&#34;action&#34;:&#34;delete-prompt&#34;,&#34;prompt-id&#34;:12}\"><svg "
      "class=\"w-4 h-4\" fill=\"none\" stroke=\"currentColor\" viewBox=\"0 0 24 24\" "
      "aria-hidden=\"true\"><path stroke-linecap=\"round\" stroke-linejoin=\"round\" "
      "stroke-width=\"2\" d=\"M6 18L18 6M6 6l12 12\"></path></svg></button></div></div></div></div>");
}

// A pinned card switches to a double border with a ring, shows "Pinned" and swaps Pin for Unpin.
// Its box colour still follows the entry priority, so "high" gives rose.
TEST(InsightNextStepCard, PinnedFormAndColoursByEntryPriority) {
  Dom dom(Render([](html::Writer& w) { InsightNextStepCard(w, Entry(7, "x", "high", true)); }));
  Node card = dom.ByTag("div").at(0);
  EXPECT_EQ(Dom::Attr(card, "class"),
            "border-2 rounded-xl ring-1 ring-cyan-500/20 animate-slide-in bg-rose-500/10 "
            "border-rose-500/30");
  EXPECT_FALSE(dom.ByText("Pinned").empty());
  std::vector<std::string> buttons;
  for (Node b : dom.ByTag("button"))
    buttons.push_back(*Dom::Attr(b, "title") + " " + *Dom::Attr(b, "hx-vals"));
  EXPECT_THAT(buttons, ElementsAre("Unpin {\"action\":\"unpin-prompt\",\"prompt-id\":7}",
                                   "Dismiss {\"action\":\"delete-prompt\",\"prompt-id\":7}"));
  // The unpin icon is filled rather than stroked: its svg fill is currentColor and its path has no
  // stroke-width.
  Node unpin_svg = dom.ByTag("svg", dom.ByTag("button").at(0)).at(0);
  EXPECT_EQ(Dom::Attr(unpin_svg, "fill"), "currentColor");
  Node unpin_path = dom.ByTag("path", unpin_svg).at(0);
  EXPECT_FALSE(Dom::Attr(unpin_path, "stroke-width").has_value());
  // The step's reason text is not rendered on the card.
  EXPECT_TRUE(dom.ByText("REASON").empty());

  // Priority matching is case-sensitive. Only exact "high" and "low" change the colours; "medium",
  // the empty string and "High" all fall back to cyan. The rendered card class must agree with
  // getPromptColors for each case.
  const struct {
    const char* priority;
    const char* card;
  } cases[] = {{"high", "bg-rose-500/10 border-rose-500/30"},
               {"low", "bg-surface-700/50 border-surface-600"},
               {"medium", "bg-cyan-500/10 border-cyan-500/30"},
               {"", "bg-cyan-500/10 border-cyan-500/30"},
               {"High", "bg-cyan-500/10 border-cyan-500/30"}};
  for (const auto& c : cases) {
    EXPECT_EQ(getPromptColors(c.priority).card, c.card);
    Dom d(
        Render([&](html::Writer& w) { InsightNextStepCard(w, Entry(1, "x", c.priority, false)); }));
    EXPECT_EQ(Dom::Attr(d.ByTag("div").at(0), "class"),
              std::string("border rounded-xl animate-slide-in ") + c.card);
  }
  // "low" uses neutral surface tones for bubble, icon and label. "high" uses rose, with a lighter
  // 300 shade for the label than for the icon.
  const PromptColors low = getPromptColors("low");
  EXPECT_EQ(low.icon_bubble, "bg-surface-700 border border-surface-600");
  EXPECT_EQ(low.icon, "text-surface-400");
  EXPECT_EQ(low.label, "text-surface-400");
  const PromptColors high = getPromptColors("high");
  EXPECT_EQ(high.icon_bubble, "bg-rose-500/20 border border-rose-500/30");
  EXPECT_EQ(high.icon, "text-rose-400");
  EXPECT_EQ(high.label, "text-rose-300");
}

// Severity picks colour and icon by separate rules. "success" is primary with kCheck and "error"
// is red with kBang. Every other value is amber, with kTriangle only for "warning" or an empty
// severity and kBang for others such as "info" or "Error".
TEST(InsightAlert, ColourAndIconRules) {
  constexpr const char* kTriangle =
      "M12 9v2m0 4h.01m-6.938 4h13.856c1.54 0 2.502-1.667 1.732-3L13.732 4c-.77-1.333-2.694-1.333-3.464 0L3.34 16c-.77 1.333.192 3 1.732 3z";
  constexpr const char* kCheck = "M9 12l2 2 4-4m6 2a9 9 0 11-18 0 9 9 0 0118 0z";
  constexpr const char* kBang = "M12 8v4m0 4h.01M21 12a9 9 0 11-18 0 9 9 0 0118 0z";
  const struct {
    const char* severity;
    const char* box;
    const char* icon_colour;
    const char* path;
  } cases[] = {
      {"success", "bg-primary-500/10 border-primary-500/30", "text-primary-400", kCheck},
      {"error", "bg-red-500/10 border-red-500/30", "text-red-400", kBang},
      {"warning", "bg-amber-500/10 border-amber-500/30", "text-amber-400", kTriangle},
      {"", "bg-amber-500/10 border-amber-500/30", "text-amber-400", kTriangle},
      {"info", "bg-amber-500/10 border-amber-500/30", "text-amber-400", kBang},
      {"Error", "bg-amber-500/10 border-amber-500/30", "text-amber-400", kBang},
  };
  for (const auto& c : cases) {
    // The message holds markup characters. After parsing, the <p> text must equal the message, and
    // the raw HTML must carry it escaped.
    stream::InsightAlert alert{"Pricing <objection> & more", c.severity};
    const std::string html = Render([&](html::Writer& w) { InsightAlert(w, alert); });
    Dom dom(html);
    Node box = dom.ByTag("div").at(0);
    EXPECT_EQ(Dom::Attr(box, "class"),
              std::string("rounded-xl border p-4 flex items-start gap-3 flex-shrink-0 ") + c.box);
    EXPECT_EQ(Dom::Attr(dom.ByTag("svg").at(0), "class"), std::string("w-4 h-4 ") + c.icon_colour);
    EXPECT_EQ(Dom::Attr(dom.ByTag("path").at(0), "d"), c.path) << c.severity;
    EXPECT_EQ(Dom::Text(dom.ByTag("p").at(0)), alert.message);
    EXPECT_THAT(html, HasSubstr("Pricing &lt;objection&gt; &amp; more"));
  }
}

// A ticked item gets a filled primary box with an svg. An unticked one gets an empty bordered box
// with a hover state and a dimmer label. Each button sends toggle-checklist with the item's
// zero-based position in the vector, so the third item sends index 2.
TEST(InsightChecklist, ExactItemMarkupAndIndexes) {
  const std::vector<stream::InsightChecklistItem> items = {
      {"Budget", true}, {"Timeline", false}, {"Decision <maker>", false}};
  const std::string html = Render([&](html::Writer& w) { InsightChecklist(w, items); });
  EXPECT_THAT(
      html, HasSubstr("<li class=\"flex items-center gap-3\"><button class=\"flex-shrink-0 w-7 h-7 "
                      "rounded-md bg-primary-500 flex items-center justify-center transition-all "
                      "duration-200 focus:outline-none\" hx-ws-send "
                      "hx-vals=\"{&#34;action&#34;:&#34;toggle-checklist&#34;,&#34;index&#34;:0}\">"
                      "<svg class=\"w-4 h-4 text-white\" fill=\"none\" stroke=\"currentColor\" "
                      "viewBox=\"0 0 24 24\" aria-hidden=\"true\"><path stroke-linecap=\"round\" "
                      "stroke-linejoin=\"round\" stroke-width=\"3\" d=\"M5 13l4 4L19 7\"></path>"
                      "</svg></button> <span class=\"text-sm text-surface-100 font-medium\">Budget"
                      "</span></li>"));
  EXPECT_THAT(
      html, HasSubstr("<li class=\"flex items-center gap-3\"><button class=\"flex-shrink-0 w-7 h-7 "
                      "rounded-md border-2 border-surface-600 bg-surface-800 flex items-center "
                      "justify-center transition-all duration-200 focus:outline-none "
                      "hover:border-surface-500\" hx-ws-send "
                      "hx-vals=\"{&#34;action&#34;:&#34;toggle-checklist&#34;,&#34;index&#34;:2}\">"
                      "</button> <span class=\"text-sm text-surface-300\">Decision &lt;maker&gt;"
                      "</span></li>"));
  Dom dom(html);
  EXPECT_EQ(Dom::Text(dom.ByTag("h3").at(0)), "Goal Progress");
  EXPECT_EQ(dom.ByTag("li").size(), 3u);
  EXPECT_EQ(dom.ByTag("svg").size(), 1u);  // only the ticked box
}

// Forwards every argument unchanged to InsightsPanelWithSpeakerState and parses the result for
// querying.
Dom Panel(const stream::InsightAlert* alert, const std::vector<stream::NextStepEntry>& steps,
          const std::vector<std::string>& points,
          const std::vector<stream::InsightChecklistItem>& checklist, bool selected, bool has) {
  return Dom(Render([&](html::Writer& w) {
    InsightsPanelWithSpeakerState(w, alert, steps, points, checklist, selected, has);
  }));
}

// The column's children, named.
std::vector<std::string> Parts(const Dom& dom) {
  std::vector<std::string> out;
  // The first element with class h-full is taken as the column, and its class must match exactly.
  Node column = dom.ByClass("h-full").at(0);
  EXPECT_EQ(Dom::Attr(column, "class"), "h-full flex flex-col");
  // Each direct child is named by its class or its leading text. A flex-1 child that holds text
  // becomes "?", so content leaking into the spacer fails the match. Unrecognised children appear
  // as "?" plus their text.
  for (Node n : Dom::Children(column)) {
    const std::string text = Dom::Text(n);
    if (Dom::Attr(n, "class") == "flex-1") {
      out.push_back(text.empty() ? "spacer" : "?");
    } else if (text.find("Tap your name") == 0) {
      out.push_back("banner");
    } else if (text.find("Insights will appear as the conversation progresses...") == 0) {
      out.push_back("placeholder");
    } else if (text.find("Goal Progress") == 0) {
      out.push_back("checklist");
    } else if (Dom::Attr(n, "class") == "mb-4 flex-shrink-0") {
      out.push_back("alert");
    } else if (Dom::Attr(n, "class") == "space-y-3 mb-4 flex-shrink-0") {
      // "prompts:N" counts the cards inside the prompt list.
      out.push_back("prompts:" + std::to_string(Dom::Children(n).size()));
    } else {
      out.push_back("?" + text);
    }
  }
  return out;
}

// The expected lists show the rendering order: alert, then prompts, then the spacer, then the
// checklist, with the banner first when shown. The placeholder comes after the spacer, only when
// nothing else is present.
TEST(InsightsPanel, Composition) {
  const stream::InsightAlert alert{"Watch out", "warning"};
  const std::vector<stream::NextStepEntry> steps = {Entry(2, "a", "", false),
                                                    Entry(5, "b", "", true)};
  const std::vector<stream::InsightChecklistItem> checklist = {{"x", false}};
  EXPECT_THAT(Parts(Panel(nullptr, {}, {}, {}, true, false)), ElementsAre("spacer", "placeholder"));
  // Key points alone suppress the placeholder yet add no child of their own to the column.
  EXPECT_THAT(Parts(Panel(nullptr, {}, {"key point"}, {}, true, false)), ElementsAre("spacer"));
  EXPECT_THAT(Parts(Panel(&alert, steps, {}, checklist, true, false)),
              ElementsAre("alert", "prompts:2", "spacer", "checklist"));
  // The banner needs selected false and has true. The (false, false) and (true, true) cases below
  // both leave it out.
  EXPECT_THAT(Parts(Panel(nullptr, {}, {}, checklist, false, true)),
              ElementsAre("banner", "spacer", "checklist"));
  EXPECT_THAT(Parts(Panel(nullptr, {}, {}, {}, false, false)),
              ElementsAre("spacer", "placeholder"));
  EXPECT_THAT(Parts(Panel(nullptr, {}, {}, {}, true, true)), ElementsAre("spacer", "placeholder"));
  // The panel without speaker state never shows the banner.
  Dom plain(Render([&](html::Writer& w) { InsightsPanel(w, nullptr, steps, {}, {}); }));
  EXPECT_THAT(Parts(plain), ElementsAre("prompts:2", "spacer"));
  // Prompts keep their order and their own ids.
  Dom dom = Panel(nullptr, steps, {}, {}, true, false);
  std::vector<std::string> vals;
  for (Node b : dom.All([](Node n) { return Dom::Attr(n, "title") == "Dismiss"; })) {
    vals.push_back(*Dom::Attr(b, "hx-vals"));
  }
  EXPECT_THAT(vals, ElementsAre("{\"action\":\"delete-prompt\",\"prompt-id\":2}",
                                "{\"action\":\"delete-prompt\",\"prompt-id\":5}"));
  // No element in the panel carries an id attribute.
  EXPECT_TRUE(dom.ByAttr("id").empty());
}

// The banner's paragraph holds the full sentence, with its first words set apart in a font-medium
// span, next to an amber icon.
TEST(SpeakerSelectionBanner, Markup) {
  Dom dom(Render([](html::Writer& w) { SpeakerSelectionBanner(w); }));
  EXPECT_EQ(Dom::Text(dom.ByTag("p").at(0)),
            "Tap your name in the transcript for personalized coaching");
  EXPECT_EQ(Dom::Text(dom.ByClass("font-medium").at(0)), "Tap your name");
  EXPECT_EQ(Dom::Attr(dom.ByTag("svg").at(0), "class"), "w-4 h-4 text-amber-400 flex-shrink-0");
}

// ---- talk ratio ----

using Counts = std::map<std::string, int64_t>;

// Flattens each ratio into "id:label:percentage:[you:]colour" so a whole result compares in one
// line.
std::vector<std::string> Summary(const std::vector<SpeakerRatio>& ratios) {
  std::vector<std::string> out;
  for (const auto& r : ratios) {
    out.push_back(r.speaker_id + ":" + r.label + ":" + std::to_string(r.percentage) + ":" +
                  (r.is_you ? "you:" : "") + r.color_name);
  }
  return out;
}

// The percentage is count * 100 / total, truncated, so 2 of 3 gives 66. You is listed first even
// with the smaller share (30 before 70) and coloured primary-400. Others take their colour from
// the index map.
TEST(CalculateRatios, SharesOrderAndColours) {
  EXPECT_THAT(Summary(calculateRatios({{"S1", 7}, {"S2", 3}}, "S2", 10, {{"S1", 0}, {"S2", 1}})),
              ElementsAre("S2:You:30:you:primary-400", "S1:Speaker 1:70:accent-400"));
  // Equal shares in byte order: S10 before S2; a speaker missing from the
  // colour map gets the first colour; index 7 is rose.
  EXPECT_THAT(
      Summary(calculateRatios({{"S2", 1}, {"S10", 1}, {"S3", 1}}, "", 3, {{"S2", 7}, {"S10", 3}})),
      ElementsAre("S10:Speaker 10:33:violet-400", "S2:Speaker 2:33:rose-400",
                  "S3:Speaker 3:33:accent-400"));
  EXPECT_THAT(Summary(calculateRatios({{"A", 2}, {"s1", 1}}, "", 3, {})),
              ElementsAre("A:A:66:accent-400", "s1:s1:33:accent-400"));
  // No counts gives no ratios, even with a non-zero total.
  EXPECT_TRUE(calculateRatios({}, "S1", 5, {}).empty());
  // getYouPercentage gives 0 when the You id is absent from the counts. With 3 of 4 turns it gives
  // 75.
  EXPECT_EQ(getYouPercentage(calculateRatios({{"S1", 1}}, "S9", 1, {})), 0);
  EXPECT_EQ(getYouPercentage(calculateRatios({{"S1", 1}, {"S9", 3}}, "S9", 4, {})), 75);
  // A zero total from a direct caller gives zero shares, not a fault.
  EXPECT_THAT(Summary(calculateRatios({{"S1", 4}}, "", 0, {})),
              ElementsAre("S1:Speaker 1:0:accent-400"));
}

// The feedback bands are 0–40, 41–50, 51–60 and above 60, each checked on both sides of its edges.
TEST(TalkRatioFeedback, Boundaries) {
  const struct {
    int64_t p;
    const char* want;
  } cases[] = {{0, "You're listening well. Keep it up."},
               {40, "You're listening well. Keep it up."},
               {41, "Good balance of talking and listening."},
               {50, "Good balance of talking and listening."},
               {51, "Try to listen a bit more."},
               {60, "Try to listen a bit more."},
               {61, "Consider asking more questions."},
               {100, "Consider asking more questions."}};
  for (const auto& c : cases) EXPECT_EQ(getTalkRatioFeedback(c.p), c.want) << c.p;
}

// For the 7/3 split with S2 as You, the header shows You's 30%. The segments follow ratio order,
// You in primary then S1 in accent at 70%. The feedback comes from the 0–40 band, with its
// apostrophe written as &#39;.
TEST(SpeakerRatioBar, ExactMarkup) {
  EXPECT_EQ(
      Render([](html::Writer& w) {
        SpeakerRatioBar(w, {{"S1", 7}, {"S2", 3}}, "S2", 10, {{"S1", 0}, {"S2", 1}});
      }),
      "<div class=\"bg-surface-800/80 border border-surface-700 rounded-xl p-4\"><!-- Header "
      "with title and percentage --><div class=\"flex items-center justify-between mb-3\"><h3 "
      "class=\"text-base font-semibold text-surface-100\">Talk Ratio</h3><span class=\"text-xl "
      "font-bold text-primary-400\">30%</span></div><!-- Progress bar --><div class=\"flex h-2 "
      "rounded-full overflow-hidden bg-surface-700 mb-2\"><div class=\"bg-primary-400 h-full "
      "transition-all duration-500\" style=\"width: 30%;\"></div><div class=\"bg-accent-400 "
      "h-full transition-all duration-500\" style=\"width: 70%;\"></div></div><!-- Feedback "
      "message --><p class=\"text-xs text-surface-500\">You&#39;re listening well. Keep it up.</p></div>");
}

// A zero total gives the waiting message even when counts exist, so the total, not the map,
// chooses this branch.
TEST(SpeakerRatioBar, WaitingAndEmpty) {
  const std::string waiting =
      "<div class=\"flex items-center justify-center h-full text-xs text-surface-500\">Waiting for "
      "conversation...</div>";
  EXPECT_EQ(Render([](html::Writer& w) {
              SpeakerRatioBar(w, {{"S1", 5}}, "S1", 0, {{"S1", 0}});
            }),
            waiting);
  EXPECT_EQ(Render([](html::Writer& w) { SpeakerRatioBar(w, {}, "", 0, {}); }), waiting);

  // Empty counts with a non-zero total still draw the card: 0%, a bar with no segments and the
  // lowest feedback band.
  Dom empty(Render([](html::Writer& w) { SpeakerRatioBar(w, {}, "S1", 4, {}); }));
  EXPECT_EQ(Dom::Text(empty.ByClass("text-xl").at(0)), "0%");
  EXPECT_TRUE(Dom::Children(empty.ByClass("h-2").at(0)).empty());
  EXPECT_EQ(Dom::Text(empty.ByTag("p").at(0)), "You're listening well. Keep it up.");

  // With no You id, the header shows 0% and no primary segment is drawn.
  Dom no_you(Render([](html::Writer& w) {
    SpeakerRatioBar(w, {{"S1", 2}, {"S2", 2}}, "", 4, {});
  }));
  EXPECT_EQ(Dom::Text(no_you.ByClass("text-xl").at(0)), "0%");
  EXPECT_TRUE(no_you.ByClass("bg-primary-400").empty());
}

// Pins the "recording" markup, where both the pinging halo and the solid dot use primary.
// "connecting" is amber and "error" red. Matching is case-sensitive, so "Recording" and the empty
// string fall to surface-500.
TEST(StatusIndicator, ExactMarkupAndDotColours) {
  EXPECT_EQ(Render([](html::Writer& w) { StatusIndicator(w, "recording", "Recording"); }),
            "<div class=\"flex items-center gap-2\"><div id=\"status-indicator\" class=\"relative "
            "flex h-2.5 w-2.5\"><span class=\"animate-ping absolute inline-flex h-full w-full "
            "rounded-full opacity-75 bg-primary-400\"></span> <span class=\"relative inline-flex "
            "rounded-full h-2.5 w-2.5 bg-primary-400\"></span></div><span id=\"status-text\" "
            "class=\"font-semibold text-sm text-surface-100\">Recording</span></div>");
  const struct {
    const char* status;
    const char* dot;
  } cases[] = {{"connecting", "bg-amber-400"},
               {"error", "bg-red-400"},
               {"Recording", "bg-surface-500"},
               {"", "bg-surface-500"}};
  for (const auto& c : cases) {
    Dom dom(Render([&](html::Writer& w) { StatusIndicator(w, c.status, "<b>x</b>"); }));
    // The halo and the dot both carry the colour class, hence two matches. The label is escaped,
    // so its parsed text equals the raw input.
    EXPECT_EQ(dom.ByClass(c.dot).size(), 2u) << c.status;
    EXPECT_EQ(Dom::Text(dom.ById("status-text")), "<b>x</b>");
  }
}

}  // namespace
}  // namespace quendra::pages::fragments
