// The copilot page in the real window (WebKitGTK on a private X server), in
// both rendering paths: the live panel of a call, rendered as the program
// renders it, with entries and insight panels swapped in as the page's
// WebSocket extension swaps them.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "display_environment.h"
#include "gtk_pump.h"
#include "page_server.h"
#include "platform/window/rendering.h"
#include "platform/window/window.h"
#include "pointer.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quendra {
namespace {

namespace fs = std::filesystem;
namespace window = platform::window;
using nlohmann::json;
using testing::PumpUntil;
using testing::WaitFor;

[[maybe_unused]] auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new testing::DisplayEnvironment);

// The fixture pages as the program renders them, and the built assets.
std::map<std::string, std::string> Site(const fs::path& rendered) {
  testing::ChildProcess render({QUENDRA_RENDER_PAGES, QUENDRA_PAGES_FIXTURE, rendered.string()});
  const auto status = render.Wait(std::chrono::seconds(30));
  EXPECT_EQ(status, 0) << "render-pages failed";
  std::map<std::string, std::string> site;
  for (const auto& f : fs::directory_iterator(rendered)) {
    site["/pages/" + f.path().filename().string()] = testing::ReadFileText(f.path());
  }
  for (const auto& f : fs::directory_iterator(QUENDRA_STATIC_DIR)) {
    site["/static/" + f.path().filename().string()] = testing::ReadFileText(f.path());
  }
  return site;
}

// What the tests do in the page. Entries and panels are swapped in one task
// each, as the extension swaps each message of the socket.
constexpr char kHelpers[] = R"JS(
window.__t = (() => {
  const box = () => document.getElementById('transcript-container');
  const source = () => document.getElementById('active-panel');
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const task = () => new Promise((r) => setTimeout(r, 0));
  const words = 'so the main thing for us this quarter is getting the rollout plan agreed with finance before the ' +
    'budget review and making sure the security questions are answered early enough that procurement does not stall';
  const entry = (turn) => {
    const speaker = 'S' + ((turn % 3) + 1);
    const text = 'turn ' + turn + ' ' + words.split(' ').slice(0, 6 + ((turn * 7) % 30)).join(' ');
    return '<div id="transcript-entry-' + turn + '" class="transcript-entry p-3 rounded-xl border transition-all ' +
      'bg-amber-500/10 border-amber-500/30" data-speaker="' + speaker + '" data-turn="' + turn + '" data-color-index="1">' +
      '<div class="flex items-center gap-2 mb-1 speaker-header"><div class="w-2 h-2 rounded-full bg-amber-400"></div>' +
      '<button class="text-xs font-semibold hover:underline cursor-pointer text-amber-400" hx-ws-send ' +
      'hx-vals="{&#34;action&#34;:&#34;set-you&#34;,&#34;speaker&#34;:&#34;' + speaker + '&#34;}">Speaker ' +
      speaker.slice(1) + ' <span class="opacity-60">(click to set as You)</span></button> </div>' +
      '<div id="transcript-text-' + turn + '" class="transcript-text text-sm leading-relaxed text-surface-200">' +
      text + '</div></div>';
  };
  const swap = (target, how, text) =>
    htmx.swap({ sourceElement: source(), target, swap: how, text, transition: false });
  // The entry at the top of the view and how far its top stands below the
  // view's top edge.
  const top = () => {
    const b = box();
    const view = b.getBoundingClientRect().top + b.clientTop;
    for (const e of b.querySelectorAll('.transcript-entry')) {
      const r = e.getBoundingClientRect();
      if (r.bottom > view) return { turn: Number(e.dataset.turn), offset: Math.round(r.top - view) };
    }
    return null;
  };
  const button = (title, action, id) =>
    '<button class="p-1 rounded hover:bg-red-500/20 transition-colors text-surface-400" title="' + title +
    '" hx-ws-send hx-vals="{&#34;action&#34;:&#34;' + action + '&#34;,&#34;prompt-id&#34;:' + id + '}">' +
    '<svg class="w-4 h-4" fill="none" stroke="currentColor" viewBox="0 0 24 24" aria-hidden="true">' +
    '<path d="M6 18L18 6M6 6l12 12"></path></svg></button>';
  const card = ({ id, action, pinned }) =>
    '<div class="' + (pinned ? 'border-2 rounded-xl ring-1 ring-cyan-500/20' : 'border rounded-xl') +
    ' animate-slide-in bg-cyan-500/10 border-cyan-500/30"><div class="p-4"><div class="flex items-start gap-3">' +
    '<div class="flex-1 min-w-0"><p class="text-sm text-surface-100"><span class="font-medium text-cyan-300">Ask: </span> ' +
    '<span>"' + action + '"</span></p></div><div class="flex items-center gap-1 flex-shrink-0">' +
    (pinned ? '<span class="text-xs text-cyan-400 font-medium px-1.5 py-0.5 bg-cyan-500/10 rounded">Pinned</span>' +
      button('Unpin', 'unpin-prompt', id) : button('Pin this prompt', 'pin-prompt', id)) +
    button('Dismiss', 'delete-prompt', id) + '</div></div></div></div>';
  return {
    entry,
    // An insight panel of prompt cards and a checklist of one item.
    insights: (cards, ticked) =>
      '<div class="h-full flex flex-col"><div class="space-y-3 mb-4 flex-shrink-0">' + cards.map(card).join('') +
      '</div><div class="flex-1"></div><ul><li>' + (ticked ? 'Budget [x]' : 'Budget [ ]') + '</li></ul></div>',
    // Each card by its text, with the animations it plays.
    motion: () => Object.fromEntries([...document.querySelectorAll('#insights-container .animate-slide-in')]
      .map((c) => [c.querySelector('p span:last-child').textContent, c.getAnimations().map((a) => a.animationName)])),
    // The centre of the first element matching `selector` in the view, once
    // it is the element there.
    centre(selector) {
      const e = document.querySelector(selector);
      if (!e) return null;
      const r = e.getBoundingClientRect();
      const x = r.left + r.width / 2, y = r.top + r.height / 2;
      const at = document.elementFromPoint(x, y);
      return at && e.contains(at) ? [x, y] : null;
    },
    tips: () => [...document.querySelectorAll('[role="tooltip"]')].map((t) => t.textContent),
    entry,
    // A message as the WebSocket extension applies it: it asks first (the
    // page may take the message itself), then swaps.
    push(target, how, payload) {
      const asked = new CustomEvent('htmx:before:ws:message',
        { bubbles: true, cancelable: true, detail: { envelope: { target, swap: how, payload } } });
      if (source().dispatchEvent(asked)) swap(document.querySelector(target), how, payload);
    },
    async add(from, to) {
      for (let turn = from; turn <= to; turn++) {
        swap(box(), turn === 1 ? 'innerHTML' : 'beforeend', entry(turn));
        await task();
      }
      await frame();
      await frame();
      return true;
    },
    async panel(cards, ticked) {
      swap(document.getElementById('insights-container'), 'innerHTML', this.insights(cards, ticked));
      await frame();
      await frame();
      return this.motion();
    },
    // Waits until every block the script drew for a new width is skipped
    // again when off screen, then a few frames more.
    async settle() {
      for (let i = 0; i < 600; i++) {
        await frame();
        if (![...box().querySelectorAll('.transcript-block')].some((b) => b.style.contentVisibility === 'visible')) break;
      }
      for (let i = 0; i < 5; i++) await frame();
      const b = box();
      return { gap: b.scrollHeight - b.scrollTop - b.clientHeight, top: top(), width: b.clientWidth };
    },
    // The reader scrolls, as the wheel does, until `turn` is at the top.
    async scrollTo(turn) {
      const b = box();
      for (let i = 0; i < 20; i++) {
        const e = document.getElementById('transcript-entry-' + turn);
        const delta = e.getBoundingClientRect().top - (b.getBoundingClientRect().top + b.clientTop) - 8;
        if (Math.abs(delta) < 1) break;
        b.scrollTop += delta;
        await frame();
      }
      await frame();
      return top();
    },
  };
})();
true
)JS";

struct PathCase {
  const char* name;
  const char* acceleration;
};

class CopilotWindowTest : public ::testing::TestWithParam<PathCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok());
    setenv(window::kAccelerationVariable, GetParam().acceleration, 1);
    w_ = window::Window::Create(/*debug=*/true);
    ASSERT_NE(w_, nullptr);
    w_->SetTitle("Sorvane");
    Resize(1024, 900);
  }
  void TearDown() override {
    if (w_) w_->Destroy();
    setenv(window::kAccelerationVariable, "auto", 1);
  }

  void Show(const std::string& page) {
    std::optional<std::string> error;
    w_->SetLoadHandler([&](const std::string&, const std::string& e) { error = e; });
    w_->Navigate(server_.Url("/pages/" + page));
    ASSERT_TRUE(PumpUntil([&] { return error.has_value(); })) << "page never finished loading";
    w_->SetLoadHandler(nullptr);
    ASSERT_EQ(*error, "");
    ASSERT_EQ(Eval(kHelpers), "true");
  }

  std::string Eval(const std::string& script) {
    std::optional<std::pair<bool, std::string>> result;
    w_->EvaluateScript(script, [&](bool ok, const std::string& v) { result.emplace(ok, v); });
    if (!PumpUntil([&] { return result.has_value(); })) return "<no answer>";
    EXPECT_TRUE(result->first) << result->second << " in " << script.substr(0, 200);
    return result->second;
  }

  // Runs an async expression in the page and answers its value as JSON.
  json Await(const std::string& expression) {
    Eval("window.__r = undefined; Promise.resolve().then(() => " + expression +
         ").then((v) => { window.__r = JSON.stringify(v === undefined ? null : v); },"
         " (e) => { window.__r = JSON.stringify({ error: String(e) }); }); true");
    std::string got;
    EXPECT_TRUE(WaitFor([&] {
      got = Eval("window.__r === undefined ? '' : window.__r");
      return !got.empty();
    })) << expression;
    json v = json::parse(got, nullptr, false);
    EXPECT_FALSE(v.is_object() && v.contains("error")) << expression << ": " << got;
    return v;
  }

  // Resizes the window the way the user does, and waits until the page has
  // its new width.
  void Resize(int width, int height) {
    w_->SetSize(width, height);
    if (w_->Uri().empty()) return;
    ASSERT_TRUE(WaitFor([&] { return Eval("String(window.innerWidth)") == std::to_string(width); }))
        << "the page never became " << width << " px wide";
  }

  testing::TempDir rendered_{"quendra-window-pages"};
  testing::PageServer server_{Site(rendered_.path())};
  std::unique_ptr<window::Window> w_;
};

// ---------------------------------------------------------------- transcript

// A reader following the call stays at its newest entry through any resize,
// and entries arriving afterwards keep coming into view.
TEST_P(CopilotWindowTest, FollowingSurvivesResizes) {
  Show("copilot-live.html");
  ASSERT_EQ(Await("__t.add(1, 460)"), true);
  json s = Await("__t.settle()");
  ASSERT_LE(s["gap"].get<double>(), 1) << s.dump();
  int next = 461;
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{
           {700, 900}, {1024, 900}, {1380, 900}, {700, 900}, {1024, 600}, {1024, 900}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    Resize(width, height);
    s = Await("__t.settle()");
    EXPECT_LE(s["gap"].get<double>(), 1) << "right after the resize: " << s.dump();
    Await("__t.add(" + std::to_string(next) + ", " + std::to_string(next + 2) + ")");
    next += 3;
    s = Await("__t.settle()");
    EXPECT_LE(s["gap"].get<double>(), 1) << "after new entries: " << s.dump();
    EXPECT_EQ(s["top"].is_object() ? 0 : 1, 0);
  }
}

// A reader scrolled up keeps the entry they read at the top of the view
// through any resize, and new entries leave them there.
TEST_P(CopilotWindowTest, AReadersPlaceSurvivesResizes) {
  Show("copilot-live.html");
  ASSERT_EQ(Await("__t.add(1, 460)"), true);
  Await("__t.settle()");
  const json at = Await("__t.scrollTo(300)");
  ASSERT_EQ(at["turn"], 300) << at.dump();
  int next = 461;
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{
           {700, 900}, {1380, 900}, {1024, 900}, {700, 600}, {1380, 900}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    Resize(width, height);
    json s = Await("__t.settle()");
    EXPECT_EQ(s["top"]["turn"], 300) << s.dump();
    EXPECT_NEAR(s["top"]["offset"].get<double>(), at["offset"].get<double>(), 2) << s.dump();
    EXPECT_GT(s["gap"].get<double>(), 100) << s.dump();
    Await("__t.add(" + std::to_string(next) + ", " + std::to_string(next + 2) + ")");
    next += 3;
    s = Await("__t.settle()");
    EXPECT_EQ(s["top"]["turn"], 300) << "after new entries: " << s.dump();
  }
}

// ---------------------------------------------------------------- htmx

// Each swap parks what it preserves in a hidden element that htmx puts right
// after <body> and takes out again. Were <body> the last element, it would
// stop and start being ":last-child" with every swap, and WebKit would
// restyle the whole transcript twice a swap: the page keeps an element of
// its own after <body>, so it never is.
TEST_P(CopilotWindowTest, ASwapParksAfterABodyThatIsNeverLast) {
  Show("copilot-live.html");
  Eval(R"JS(
    window.__afterBody = [];
    new MutationObserver((records) => {
      for (const r of records) {
        for (const [how, nodes] of [['added', r.addedNodes], ['removed', r.removedNodes]]) {
          for (const n of nodes) {
            window.__afterBody.push({ how, afterBody: r.previousSibling === document.body, last: r.nextSibling === null,
                                      hidden: n.nodeType === 1 && (n.hidden || n.style.display === 'none') });
          }
        }
      }
    }).observe(document.documentElement, { childList: true });
    true)JS");
  ASSERT_EQ(Await("__t.add(1, 2)"), true);
  const json parked =
      json::parse(R"({"how": "added", "afterBody": true, "last": false, "hidden": true})");
  const json unparked =
      json::parse(R"({"how": "removed", "afterBody": true, "last": false, "hidden": true})");
  EXPECT_EQ(Await("window.__afterBody"), json::array({parked, unparked, parked, unparked}));
  EXPECT_EQ(Eval("String(document.body.matches(':last-child'))"), "false");
}

// The page puts a pushed entry and a turn's new text in place itself; the
// entry's speaker button is wired as a swapped-in one is, and text for a
// turn not on the page goes nowhere.
TEST_P(CopilotWindowTest, ThePagePutsPushedEntriesAndTextInPlace) {
  Show("copilot-live.html");
  const json got = Await(R"JS((async () => {
    __t.push('#transcript-container', 'innerHTML', __t.entry(1));
    __t.push('#transcript-container', 'beforeend', __t.entry(2));
    __t.push('#transcript-text-2', 'innerHTML', 'new <span class="opacity-60 italic">text</span>');
    __t.push('#transcript-text-99', 'innerHTML', 'nowhere');
    await new Promise((r) => setTimeout(r, 0));
    const button = document.querySelector('#transcript-entry-2 button');
    return {
      ids: [...document.querySelectorAll('#transcript-container .transcript-entry')].map((e) => e.id),
      text: document.getElementById('transcript-text-2').innerHTML,
      wired: Boolean(button && button._htmx && button._htmx.wsSendInitialized),
      panel: document.getElementById('active-panel').textContent.includes('nowhere'),
    };
  })())JS");
  EXPECT_EQ(got["ids"], json::array({"transcript-entry-1", "transcript-entry-2"})) << got.dump();
  EXPECT_EQ(got["text"], R"(new <span class="opacity-60 italic">text</span>)");
  EXPECT_EQ(got["wired"], true);
  EXPECT_EQ(got["panel"], false);
}

// ---------------------------------------------------------------- insights

// A card already in the panel stays still when the panel comes again (a
// tick, a pin); a new one slides in.
TEST_P(CopilotWindowTest, OnlyANewPromptCardSlidesIn) {
  Show("copilot-live.html");
  const std::string budget = R"({id: 1, action: 'Ask about the budget'})";
  const std::string timeline = R"({id: 2, action: 'Ask about the timeline'})";
  EXPECT_EQ(Await("__t.panel([" + budget + "], false)"),
            json::parse(R"({"\"Ask about the budget\"": ["slide-in"]})"));
  EXPECT_EQ(Await("__t.panel([" + budget + ", " + timeline + "], false)"),
            json::parse(
                R"({"\"Ask about the budget\"": [], "\"Ask about the timeline\"": ["slide-in"]})"));
  EXPECT_EQ(Await("__t.panel([{...(" + budget + "), pinned: true}, " + timeline + "], true)"),
            json::parse(R"({"\"Ask about the budget\"": [], "\"Ask about the timeline\"": []})"));
}

// The tooltips on screen: the toolkit's own (from a title) and the page's.
std::vector<std::string> NativeTooltips() {
  std::vector<std::string> texts;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l != nullptr; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (std::string(G_OBJECT_TYPE_NAME(w)) != "GtkTooltipWindow" || !gtk_widget_get_mapped(w))
      continue;
    std::function<void(GtkWidget*)> labels = [&](GtkWidget* widget) {
      if (GTK_IS_LABEL(widget)) {
        const gchar* text = gtk_label_get_text(GTK_LABEL(widget));
        if (text != nullptr && *text != '\0' && gtk_widget_get_visible(widget))
          texts.emplace_back(text);
      }
      if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(
            GTK_CONTAINER(widget),
            [](GtkWidget* child, gpointer f) {
              (*static_cast<std::function<void(GtkWidget*)>*>(f))(child);
            },
            &labels);
      }
    };
    labels(w);
  }
  g_list_free(windows);
  return texts;
}

class TooltipTest : public CopilotWindowTest {
 protected:
  std::vector<std::string> Shown() {
    std::vector<std::string> all = NativeTooltips();
    for (const auto& t : Await("__t.tips()")) all.push_back(t.get<std::string>());
    return all;
  }

  // Rests the pointer on the element `selector` names, coming from the
  // page's corner, and waits until a tooltip saying `text` is on screen.
  void Hover(const std::string& selector, const std::string& text) {
    const auto [ox, oy] = testing::ScreenOrigin(GTK_WIDGET(w_->NativeWebView()));
    json at;
    ASSERT_TRUE(WaitFor([&] {
      at = json::parse(Eval("JSON.stringify(__t.centre(" + json(selector).dump() + "))"), nullptr,
                       false);
      return at.is_array();
    })) << selector;
    testing::MoveTo(ox + 2, oy + 2);
    const std::string query = "document.querySelector(" + json(selector).dump() + ")";
    ASSERT_TRUE(
        WaitFor([&] { return Eval("String(" + query + ".matches(':hover'))") == "false"; }));
    testing::MoveTo(ox + static_cast<int>(at[0].get<double>()),
                    oy + static_cast<int>(at[1].get<double>()));
    ASSERT_TRUE(WaitFor([&] { return Shown() == std::vector<std::string>{text}; }))
        << text << " never shown; on screen: " << json(Shown()).dump();
  }

  // Waits two frames of the page, and what the toolkit does in between.
  void Frames() {
    Await("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
  }
};

// The pointer rests on a prompt's button while the panel comes again: a
// tooltip on screen goes with the button it belonged to, whether the card
// was drawn anew (a tick) or taken out.
TEST_P(TooltipTest, APromptButtonsTooltipGoesWithIt) {
  Show("copilot-live.html");
  const std::string cards =
      R"([{id: 1, action: 'Ask about the budget'}, {id: 2, action: 'Ask about the timeline'}])";
  Await("__t.panel(" + cards + ", false)");
  const std::string dismiss =
      R"(#insights-container .animate-slide-in button[hx-vals*="delete-prompt"])";

  Hover(dismiss, "Dismiss");
  Await("__t.panel(" + cards + ", true)");
  Frames();
  EXPECT_EQ(Shown(), std::vector<std::string>{}) << "after the card was drawn anew";

  Hover(dismiss, "Dismiss");
  Await("__t.panel(" + cards + ".slice(1), true)");
  Frames();
  EXPECT_EQ(Shown(), std::vector<std::string>{}) << "after the card was taken out";
}

// The same for "Delete call" on the calls list: refreshed while a call is in
// processing, or its card removed by a deletion.
TEST_P(TooltipTest, DeleteCallsTooltipGoesWithIt) {
  Show("home-two.html");
  const std::string button = "#call-card-c-2 button[data-call-id]";
  // The list as the program sends it, for a refresh.
  Eval("window.freshList = document.getElementById('calls-dashboard').outerHTML; true");
  Hover(button, "Delete call");
  Eval("document.getElementById('calls-dashboard').outerHTML = window.freshList; true");
  Frames();
  EXPECT_EQ(Shown(), std::vector<std::string>{}) << "after the list was refreshed";

  Hover(button, "Delete call");
  Eval("document.getElementById('call-card-c-2').remove(); true");
  Frames();
  EXPECT_EQ(Shown(), std::vector<std::string>{}) << "after the card was removed";
}

// The same for the titled buttons of a call's content ("Click if analysis
// seems stuck", "Copy to clipboard"), which its polling brings anew every
// few seconds while the call is analysed, and once more when it is done.
TEST_P(TooltipTest, CallContentTooltipsGoWithTheirButtons) {
  Show("call-detail.html");
  // The content as a poll answers it, in place of what is there.
  const auto poll = [&](const std::string& file) {
    ASSERT_EQ(Await("fetch('/pages/" + file +
                    "').then((r) => r.text()).then((t) => {"
                    " document.getElementById('call-content').outerHTML = t; return true; })"),
              true);
    Frames();
  };
  poll("call-content-analysing.html");
  const std::string retry = R"(#call-content button[title="Click if analysis seems stuck"])";
  Hover(retry, "Click if analysis seems stuck");
  poll("call-content-analysing.html");
  EXPECT_EQ(Shown(), std::vector<std::string>{}) << "after the content came again";

  const std::string copy = R"(#call-content button[title="Copy to clipboard"])";
  Eval("document.querySelector(" + json(copy).dump() + ").scrollIntoView({block: 'center'}); true");
  Hover(copy, "Copy to clipboard");
  poll("call-content-done.html");
  EXPECT_EQ(Shown(), std::vector<std::string>{}) << "after the finished content came";
}

INSTANTIATE_TEST_SUITE_P(Window, TooltipTest,
                         ::testing::Values(PathCase{"CpuPainted", "off"},
                                           PathCase{"Composited", "on"}),
                         [](const auto& p) { return std::string(p.param.name); });

INSTANTIATE_TEST_SUITE_P(Window, CopilotWindowTest,
                         ::testing::Values(PathCase{"CpuPainted", "off"},
                                           PathCase{"Composited", "on"}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quendra
