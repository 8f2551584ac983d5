// The copilot page.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dom.h"
#include "page_scripts.h"
#include "pages/copilot.h"
#include "render.h"

namespace quendra::pages {
namespace {

using ::quendra::testing::Dom;
using ::quendra::testing::Node;
using ::quendra::testing::Render;
using ::quendra::testing::WebScript;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds three playbooks covering the card variants: a template with a 0.35 talk-ratio target, a
// custom one whose name and checklist carry HTML-special characters and "|", and a non-template
// with no checklist items and a zero ratio.
std::vector<Playbook> Playbooks() {
  return {
      {"default-discovery",
       "Discovery Call",
       "discovery",
       true,
       {"Understand their current situation", "Identify pain points"},
       0.35},
      {"mine", "My <own> & \"best\"", "custom", false, {"a & b", "c|d", "<e>"}, 0},
      {"empty", "Empty", "pricing", false, {}, 0},
  };
}

// Renders the whole copilot page for a fixed user, so each test only varies the session flag, the
// playbooks and the audio devices; the defaults give the standard three playbooks and no devices.
std::string Page(bool active, const std::vector<Playbook>& playbooks = Playbooks(),
                 const std::vector<AudioDevice>& devices = {}) {
  return Render(
      [&](html::Writer& w) { Copilot(w, "Ada", "ada@x.io", active, playbooks, devices); });
}

// The session flag decides which panel carries the "hidden" class, and the same flag is echoed on
// main as a "true" or "false" string.
TEST(Copilot, ExactlyOnePanelVisible) {
  for (bool active : {false, true}) {
    Dom dom(Page(active));
    Node main = dom.ByTag("main").at(0);
    EXPECT_EQ(Dom::Attr(main, "data-active-session"), active ? "true" : "false");
    Node setup = dom.ById("setup-panel");
    Node live = dom.ById("active-panel");
    EXPECT_EQ(Dom::HasClass(setup, "hidden"), active);
    EXPECT_EQ(Dom::HasClass(live, "hidden"), !active);
    EXPECT_TRUE(Dom::HasClass(setup, "flex-1"));
    EXPECT_TRUE(Dom::HasClass(setup, "overflow-y-auto"));
    for (const char* c : {"flex-1", "min-h-0", "flex", "flex-col"})
      EXPECT_TRUE(Dom::HasClass(live, c));
    // The live panel keeps its websocket attribute in both states, so it is present even while
    // hidden.
    EXPECT_EQ(Dom::Attr(live, "hx-ws-connect"), "/api/copilot/ws");
    EXPECT_TRUE(dom.Contains(dom.ById("copilot-root"), main));
  }
}

TEST(Copilot, NavigationBarWithBackLinkHome) {
  Dom dom(Page(false));
  // The back link is looked up only inside the first child of the first header, not anywhere on
  // the page.
  Node start = Dom::Children(dom.ByTag("header").at(0)).at(0);
  EXPECT_EQ(Dom::Attr(dom.ByTag("a", start).at(0), "href"), "/");
}

// Checks the idle setup panel as first rendered, before any script has run.
TEST(Copilot, SetupPanelControls) {
  Dom dom(Page(false));
  EXPECT_FALSE(dom.ByText("Start a Call").empty());
  EXPECT_FALSE(dom.ByText("Choose a playbook or just start — AI will figure it out").empty());
  EXPECT_THAT(Dom::Text(dom.ById("yolo-start-btn")), HasSubstr("Just Start"));
  EXPECT_THAT(Dom::Text(dom.ById("yolo-start-btn")), HasSubstr("— AI infers everything"));
  EXPECT_EQ(Dom::Attr(dom.ById("setup-speakers-decrease"), "onclick"), "updateSetupSpeakers(-1)");
  EXPECT_EQ(Dom::Attr(dom.ById("setup-speakers-increase"), "onclick"), "updateSetupSpeakers(1)");
  // The speaker counter starts at 4; the buttons pass -1 and 1 to the page script instead of
  // changing this text in markup.
  EXPECT_EQ(Dom::Text(dom.ById("setup-speaker-count")), "4");
  EXPECT_FALSE(dom.ByText("or choose a playbook").empty());

  // The context section starts hidden, transparent and shifted up by 20px.
  Node context = dom.ById("context-section");
  EXPECT_TRUE(Dom::HasClass(context, "hidden"));
  EXPECT_TRUE(Dom::HasClass(context, "opacity-0"));
  EXPECT_EQ(Dom::Attr(context, "style"), "transform: translateY(-20px)");
  Node area = dom.ById("call-context");
  EXPECT_EQ(Dom::Tag(area), "textarea");
  EXPECT_EQ(Dom::Attr(area, "name"), "context");
  EXPECT_EQ(Dom::Attr(area, "rows"), "4");
  EXPECT_EQ(Dom::Attr(area, "placeholder"),
            "Add details about this call to help me give better advice... Who are you talking to? "
            "What's the goal? Any important context?");
  EXPECT_THAT(Dom::Text(dom.ById("start-copilot-btn")), HasSubstr("Start Call"));

  // Hidden form fields start with call-type set to "discovery" and the other two empty.
  for (const auto& [id, value] : std::vector<std::pair<std::string, std::string>>{
           {"call-type", "discovery"}, {"call-nature", ""}, {"help-required", ""}}) {
    Node input = dom.ById(id);
    EXPECT_EQ(Dom::Attr(input, "type"), "hidden");
    EXPECT_EQ(Dom::Attr(input, "value"), value);
  }
}

// The microphone list always starts with a default entry whose value is empty, and is checked
// first with no devices and then with two.
TEST(Copilot, AudioFooterDevicesAndMeters) {
  Dom none(Page(false, Playbooks(), {}));
  const auto mic_options = none.ByTag("option", none.ById("mic-select"));
  ASSERT_EQ(mic_options.size(), 1u);
  EXPECT_EQ(Dom::Attr(mic_options[0], "value"), "");
  EXPECT_EQ(Dom::Text(mic_options[0]), "Default Microphone");

  Dom dom(Page(false, Playbooks(), {{"uid-1", "Built-in"}, {"uid\"2", "USB <Mic>"}}));
  std::vector<std::string> options;
  for (Node o : dom.ByTag("option", dom.ById("mic-select"))) {
    // value_or("?") keeps an option with no value attribute distinct from one with an empty value.
    options.push_back(Dom::Attr(o, "value").value_or("?") + "=" + Dom::Text(o));
  }
  // Devices follow the default entry in the order given, and a quote or angle brackets in an id or
  // name read back unchanged.
  EXPECT_THAT(options, ElementsAre("=Default Microphone", "uid-1=Built-in", "uid\"2=USB <Mic>"));
  std::vector<std::string> system;
  for (Node o : dom.ByTag("option", dom.ById("system-audio-select"))) {
    system.push_back(Dom::Attr(o, "value").value_or("?") + "=" + Dom::Text(o));
  }
  // The system-audio choice is fixed at two options whatever devices are passed.
  EXPECT_THAT(system, ElementsAre("true=System Audio", "false=None"));
  for (const char* id : {"mic-level-text", "system-level-text"})
    EXPECT_EQ(Dom::Text(dom.ById(id)), "-- dB");
  for (const char* id : {"mic-meter-bar", "system-meter-bar"}) {
    EXPECT_EQ(Dom::Attr(dom.ById(id), "style"), "width: 0%");
  }
  EXPECT_TRUE(dom.Contains(dom.ById("setup-panel"), dom.ById("audio-footer")));
}

// One label per playbook in the given order, each wrapping a visually hidden radio whose data
// attributes carry the playbook's call type, ratio and checklist.
TEST(Copilot, PlaybookCards) {
  Dom dom(Page(false));
  const auto options = Dom::Children(dom.ById("playbook-list"));
  ASSERT_EQ(options.size(), 3u);
  // Expected values per card; the checklist is the items joined with "|", and the badge says
  // whether "Template" text appears.
  const struct {
    std::string id, type, ratio, checklist, name, line;
    bool badge;
    std::string icon_bg;
  } want[] = {
      {"default-discovery", "discovery", "0.35",
       "Understand their current situation|Identify pain points", "Discovery Call",
       "Target: Talk 35% or less", true, "bg-blue-500/10"},
      {"mine", "custom", "0", "a & b|c|d|<e>", "My <own> & \"best\"", "3 checklist items", false,
       "bg-surface-800"},
      {"empty", "pricing", "0", "", "Empty", "0 checklist items", false, "bg-green-500/10"},
  };
  for (std::size_t i = 0; i < options.size(); ++i) {
    Node label = options[i];
    EXPECT_EQ(Dom::Tag(label), "label");
    EXPECT_TRUE(Dom::HasClass(label, "playbook-option"));
    EXPECT_EQ(Dom::Attr(label, "data-playbook-id"), want[i].id);
    Node radio = dom.ByTag("input", label).at(0);
    EXPECT_EQ(Dom::Attr(radio, "type"), "radio");
    EXPECT_EQ(Dom::Attr(radio, "name"), "playbook");
    EXPECT_EQ(Dom::Attr(radio, "value"), want[i].id);
    EXPECT_TRUE(Dom::HasClass(radio, "sr-only"));
    EXPECT_TRUE(Dom::HasClass(radio, "playbook-radio"));
    EXPECT_EQ(Dom::Attr(radio, "data-call-type"), want[i].type);
    EXPECT_EQ(Dom::Attr(radio, "data-talk-ratio"), want[i].ratio);
    EXPECT_EQ(Dom::Attr(radio, "data-checklist"), want[i].checklist);
    EXPECT_EQ(dom.ByClass("playbook-card", label).size(), 1u);
    EXPECT_EQ(Dom::Text(dom.ByTag("h3", label).at(0)), want[i].name);
    // Only the first playbook, whose fourth field is true, shows the "Template" text.
    EXPECT_EQ(!dom.ByText("Template", label).empty(), want[i].badge);
    // A nonzero ratio shows as a percentage target, 0.35 giving "Target: Talk 35% or less"; a zero
    // ratio shows the item count instead, "3 checklist items" or "0 checklist items".
    EXPECT_FALSE(dom.ByText(want[i].line, label).empty()) << want[i].line;
    // The icon tile's background follows the call type: discovery blue, pricing green, and custom
    // the surface colour.
    Node tile = dom.ByClass("w-12", label).at(0);
    EXPECT_EQ(Dom::Attr(tile, "class"),
              "w-12 h-12 rounded-xl flex items-center justify-center shrink-0 border "
              "transition-all duration-200 " +
                  want[i].icon_bg);
  }
  // The raw markup escapes what the browser then reads back unchanged.
  const std::string html = Page(false);
  EXPECT_THAT(html, HasSubstr("data-checklist=\"a &amp; b|c|d|&lt;e&gt;\""));
  // The double quote is escaped as the numeric entity &#34; rather than &quot;.
  EXPECT_THAT(html, HasSubstr("My &lt;own&gt; &amp; &#34;best&#34;"));
}

// A ratio of 0.5 shows as "0.50" in the data attribute, while the zero ratio above shows as "0",
// and the visible target reads 50%.
TEST(Copilot, TalkRatioTargetOfHalf) {
  Dom dom(Page(false, {{"p", "P", "demo", true, {"x"}, 0.5}}));
  EXPECT_EQ(Dom::Attr(dom.ByTag("input", dom.ById("playbook-list")).at(0), "data-talk-ratio"),
            "0.50");
  EXPECT_FALSE(dom.ByText("Target: Talk 50% or less").empty());
}

// Icon colour is chosen by exact, case-sensitive call type, so "Demo" and unknown types both fall
// back to the surface colour.
TEST(PlaybookIcon, ColourByCallType) {
  const struct {
    std::string type, colour;
  } cases[] = {{"demo", "text-purple-400"},
               {"pricing", "text-green-400"},
               {"discovery", "text-blue-400"},
               {"other", "text-surface-400"},
               {"Demo", "text-surface-400"}};
  for (const auto& c : cases) {
    Dom dom(Render([&](html::Writer& w) { playbookIcon(w, c.type); }));
    Node svg = dom.ByTag("svg").at(0);
    EXPECT_EQ(Dom::Attr(svg, "class"), "w-5 h-5 " + c.colour);
    EXPECT_EQ(Dom::Attr(svg, "viewbox"), "0 0 24 24");
    EXPECT_EQ(Dom::Attr(dom.ByTag("path").at(0), "stroke-width"), "2");
  }
}

// With a session active, the live panel starts with placeholder texts and a zeroed "00:00" timer.
TEST(Copilot, LivePanelTargets) {
  Dom dom(Page(true));
  Node wrapper = dom.ById("status-indicator-wrapper");
  EXPECT_TRUE(dom.Contains(wrapper, dom.ById("status-indicator")));
  EXPECT_EQ(Dom::Text(dom.ById("status-text")), "Recording");
  EXPECT_EQ(Dom::Text(dom.ById("duration-text")), "00:00");
  EXPECT_THAT(Dom::Text(dom.ById("stop-copilot-btn")), HasSubstr("End Call"));
  EXPECT_EQ(Dom::Text(dom.ById("speaker-ratio-bar")), "Waiting for conversation...");
  EXPECT_EQ(Dom::Text(dom.ById("transcript-container")), "Waiting for transcription...");
  EXPECT_EQ(Dom::Text(dom.ById("insights-container")), "Insights will appear as you talk...");
  EXPECT_FALSE(dom.ByText("Live").empty());
  EXPECT_FALSE(dom.ByText("Transcript").empty());
}

// Collects, in document order, each script that comes after main and is not inside it, naming
// inline ones "inline".
TEST(Copilot, ScriptsAfterMain) {
  Dom dom(Page(false));
  Node main = dom.ByTag("main").at(0);
  std::vector<std::string> after;
  for (Node s : dom.ByTag("script")) {
    if (Dom::Before(main, s) && !dom.Contains(main, s)) {
      after.push_back(Dom::Attr(s, "src").value_or("inline"));
    }
  }
  // The shared tooltips go before the page script that uses them.
  EXPECT_THAT(after, ElementsAre("/static/htmx.min.js", "/static/hx-ws.min.js", "inline",
                                 "/static/copilot-htmx.js?v=13", "inline"));
  const auto scripts = dom.ByTag("script");
  // The last five scripts are the ones collected above, so the third from last is the inline
  // tooltips script and the last is the inline setup script; both must match the shared script
  // files exactly.
  EXPECT_EQ(Dom::RawText(scripts[scripts.size() - 3]), WebScript("tooltips.js"));
  EXPECT_EQ(Dom::RawText(scripts.back()), WebScript("copilot-setup.js"));
}

}  // namespace
}  // namespace quendra::pages
