// Calls dashboard, home page and the out-of-band fragments.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dom.h"
#include "page_scripts.h"
#include "pages/dashboard.h"
#include "pages/home.h"
#include "render.h"

namespace quendra::pages {
namespace {

using ::quendra::testing::Dom;
using ::quendra::testing::kNow;
using ::quendra::testing::Node;
using ::quendra::testing::Render;
using ::quendra::testing::WebScript;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Every call starts three hours before kNow with type "discovery" and title "Call <id>"; the
// status defaults to "completed" so no spinner or polling appears unless a test asks for it.
Call MakeCall(std::string id, std::string status = "completed") {
  Call c;
  c.id = std::move(id);
  c.call_type = "discovery";
  c.title = "Call " + c.id;
  c.started_at = Time::FromUnix(kNow.UnixSeconds() - 3 * 3600);
  c.processing_status = std::move(status);
  return c;
}

// Elements with role="alert"; the home page tests use this to show the unavailable notice appears
// only when the list could not be fetched.
std::vector<Node> Alerts(const Dom& dom) {
  return dom.All([](Node n) { return Dom::Attr(n, "role") == "alert"; });
}

std::string Dashboard(const std::vector<Call>& calls) {
  return Render([&](html::Writer& w) { CallsDashboard(w, calls); });
}

// The singular form appears only for exactly one call ("0 calls", "1 call", "3 calls"), and each
// call yields one element with class "group", the card.
TEST(CallsDashboard, HeaderCountsCalls) {
  const struct {
    std::size_t n;
    const char* want;
  } cases[] = {{0, "0 calls"}, {1, "1 call"}, {3, "3 calls"}};
  for (const auto& c : cases) {
    std::vector<Call> calls;
    for (std::size_t i = 0; i < c.n; ++i) calls.push_back(MakeCall(std::to_string(i)));
    Dom dom(Dashboard(calls));
    EXPECT_EQ(Dom::Text(dom.ById("calls-count")), c.want);
    EXPECT_EQ(dom.ByClass("group").size(), c.n);
  }
  Dom dom(Dashboard({MakeCall("a")}));
  EXPECT_FALSE(dom.ByText("Past Calls").empty());
  Node new_call = dom.ByText("New Call").at(0);
  EXPECT_EQ(Dom::Attr(new_call, "href"), "/copilot");
  // The sticky header is pinned as three levels above the count paragraph, so changing the
  // header's nesting breaks this test even if the classes stay.
  Node header = Dom::Parent(Dom::Parent(Dom::Parent(dom.ById("calls-count"))));
  for (const char* c : {"sticky", "top-[65px]", "z-40", "backdrop-blur-md"}) {
    EXPECT_TRUE(Dom::HasClass(header, c)) << c;
  }
}

// A list cut for the page (a very long backend answer): the cards are the
// ones a walk shows, the count is the whole list's.
TEST(CallsDashboard, ACutListCountsTheWholeAndShowsWhatItWalks) {
  // The source calls visit for each item and stops as soon as visit returns false; the header must
  // show the 5 given here, while the number of cards must equal cut.size(), whatever the walk
  // produced.
  const auto cut = List<Call>::FromSource(2, 5, [](const std::function<bool(const Call&)>& visit) {
    for (const char* id : {"a", "b"}) {
      if (!visit(MakeCall(id))) return;
    }
  });
  Dom dom(Render([&](html::Writer& w) { CallsDashboard(w, cut); }));
  EXPECT_EQ(Dom::Text(dom.ById("calls-count")), "5 calls");
  EXPECT_EQ(dom.ByClass("group").size(), cut.size());
}

// Cards keep the input order; each is an a element with id "call-card-<id>", href "/calls/<id>"
// and "group" as its first class, and an empty title falls back to the capitalised type plus "
// Call".
TEST(CallsDashboard, CardsInOrderWithLinksAndDeleteData) {
  std::vector<Call> calls = {MakeCall("first"), MakeCall("second"), MakeCall("third")};
  calls[1].title = "";
  calls[1].call_type = "demo";
  Dom dom(Dashboard(calls));
  Node list = dom.ById("calls-dashboard");
  ASSERT_NE(list, nullptr);
  // The card list must be a direct child of main.
  EXPECT_EQ(Dom::Parent(list)->v.element.tag, GUMBO_TAG_MAIN);
  std::vector<std::string> ids;
  for (Node card : Dom::Children(list)) ids.push_back(Dom::Attr(card, "id").value_or(""));
  EXPECT_THAT(ids, ElementsAre("call-card-first", "call-card-second", "call-card-third"));

  Node card = dom.ById("call-card-second");
  EXPECT_EQ(Dom::Tag(card), "a");
  EXPECT_EQ(Dom::Attr(card, "href"), "/calls/second");
  EXPECT_EQ(Dom::Classes(card)[0], "group");
  EXPECT_EQ(Dom::Text(dom.ByTag("h3", card).at(0)), "Demo Call");
  Node del = dom.All([](Node n) { return Dom::Attr(n, "title") == "Delete call"; }, card).at(0);
  EXPECT_EQ(Dom::Tag(del), "button");
  // The delete button carries the call id and the title as shown (the fallback "Demo Call" here,
  // not the empty stored title) for the modal script to read.
  EXPECT_EQ(Dom::Attr(del, "data-call-id"), "second");
  EXPECT_EQ(Dom::Attr(del, "data-call-title"), "Demo Call");
  // The button sits inside the card's link, so preventDefault and stopPropagation keep the click
  // from following the card; the modal then reads the values from the dataset.
  EXPECT_EQ(Dom::Attr(del, "onclick"),
            "event.preventDefault(); event.stopPropagation(); "
            "window.showDeleteModal(this.dataset.callId, this.dataset.callTitle);");
  // Unknown call type: default title and the telephone icon.
  calls[2].title = "";
  calls[2].call_type = "webinar";
  // A fresh Dom is parsed because `dom` holds the HTML rendered before the type was changed.
  Dom other(Dashboard(calls));
  EXPECT_EQ(Dom::Text(other.ByTag("h3", other.ById("call-card-third")).at(0)), "Call");
}

// An id holding "/", ".." and "?" must stay one path segment in the href ("x/../y?z" becomes
// "/calls/x%2F..%2Fy%3Fz"), while the element id keeps the raw string.
TEST(CallsDashboard, MarkupInTitleAndIdIsEscapedAndIdStaysOneSegment) {
  Call c = MakeCall("x/../y?z");
  c.title = "<img src=x onerror=alert(1)> & \"quotes\"";
  const std::string html = Dashboard({c});
  // Checked on the raw string, since a parsed tree could hide whether the markup was escaped or
  // not.
  EXPECT_THAT(html, ::testing::Not(HasSubstr("<img src=x")));
  Dom dom(html);
  Node card = dom.ById("call-card-x/../y?z");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(Dom::Attr(card, "href"), "/calls/x%2F..%2Fy%3Fz");
  EXPECT_EQ(Dom::Text(dom.ByTag("h3", card).at(0)), c.title);
  // The same markup must also survive as plain text inside the data-call-title attribute.
  EXPECT_EQ(Dom::Attr(dom.ByAttr("data-call-title", card).at(0), "data-call-title"), c.title);
  EXPECT_TRUE(dom.ByTag("img", card).empty());
}

// Polling is on only when some call's status is exactly "processing" or "pending"; "Processing"
// with a capital letter, other statuses and an empty list do not poll.
TEST(CallsDashboard, PollsOnlyWhileACallIsProcessingOrPending) {
  const struct {
    std::vector<std::string> statuses;
    bool polls;
  } cases[] = {
      {{"completed", "failed"}, false},
      {{"completed", "processing"}, true},
      {{"pending"}, true},
      {{"Processing", "cancelled", "error"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::vector<Call> calls;
    // Each status doubles as the call id, so the cards in one case get distinct ids.
    for (const auto& s : c.statuses) calls.push_back(MakeCall(s, s));
    Dom dom(Dashboard(calls));
    Node list = dom.ById("calls-dashboard");
    // The helper and the rendered markup must agree for every case.
    EXPECT_EQ(hasProcessingCalls(calls), c.polls);
    if (c.polls) {
      // The attribute order is pinned: id and class first, then the hx- attributes in this order.
      EXPECT_THAT(Dom::AttrNames(list), ElementsAre("id", "class", "hx-get", "hx-trigger",
                                                    "hx-select", "hx-target", "hx-swap"));
      EXPECT_EQ(Dom::Attr(list, "hx-get"), "/");
      EXPECT_EQ(Dom::Attr(list, "hx-trigger"), "every 5s");
      EXPECT_EQ(Dom::Attr(list, "hx-select"), "#calls-dashboard");
      EXPECT_EQ(Dom::Attr(list, "hx-target"), "#calls-dashboard");
      // Every five seconds the page re-fetches "/", picks the #calls-dashboard element out of the
      // answer and swaps it in as a whole, so the new list decides for itself whether it still
      // polls.
      EXPECT_EQ(Dom::Attr(list, "hx-swap"), "outerHTML");
    } else {
      EXPECT_FALSE(Dom::Attr(list, "hx-get").has_value());
      EXPECT_FALSE(Dom::Attr(list, "hx-trigger").has_value());
    }
  }
}

// Processing shows the spinner, a "Processing" pill and the summary note; pending shows spinner
// and pill without the note. Only completed calls show an outcome badge, and only for the five
// exact lower-case tags: "Won" or an unknown tag gives none.
TEST(CallCard, ProcessingStateAndOutcome) {
  const struct {
    std::string status, outcome;
    bool spinner_and_pill;
    bool generating;
    std::string badge;  // text of the outcome pill, "" for none
  } cases[] = {
      {"processing", "won", true, true, ""},
      {"pending", "won", true, false, ""},
      {"completed", "won", false, false, "Won"},
      {"completed", "next_step", false, false, "Next Step"},
      {"completed", "lost", false, false, "Lost"},
      {"completed", "no_fit", false, false, "No Fit"},
      {"completed", "follow_up", false, false, "Follow Up"},
      {"completed", "Won", false, false, ""},
      {"completed", "unknown", false, false, ""},
      {"completed", "", false, false, ""},
  };
  for (const auto& c : cases) {
    Call call = MakeCall("c", c.status);
    call.outcome_tag = c.outcome;
    Dom dom(Render([&](html::Writer& w) { CallCard(w, call); }));
    const std::string text = Dom::Text(dom.ById("call-card-c"));
    EXPECT_EQ(!dom.ByClass("animate-spin").empty(), c.spinner_and_pill) << c.status;
    EXPECT_EQ(!dom.ByText("Processing").empty(), c.spinner_and_pill) << c.status;
    EXPECT_EQ(text.find("· Generating summary...") != std::string::npos, c.generating) << c.status;
    const auto pills = dom.ByClass("rounded-full", dom.ById("call-card-c"));
    bool badge_found = false;
    // A pill counts only when its text equals the expected label; an empty expected label never
    // matches.
    for (Node p : pills) badge_found = badge_found || (!c.badge.empty() && Dom::Text(p) == c.badge);
    EXPECT_EQ(badge_found, !c.badge.empty()) << c.outcome;
    // Any label other than the expected one must be absent from the whole card, not just from the
    // pills.
    for (const char* label : {"Won", "Next Step", "Lost", "No Fit", "Follow Up"}) {
      if (c.badge != label) {
        EXPECT_TRUE(dom.ByText(label).empty()) << c.outcome << " " << label;
      }
    }
  }
}

// Ages run through formatRelativeTime against kNow: 59 s is "Just now", 90 s rounds down to one
// minute, 47 h is still "Yesterday", and eight days falls back to a short date.
TEST(CallCard, RelativeStartTime) {
  const struct {
    int64_t age_seconds;
    const char* want;
  } cases[] = {{59, "Just now"},
               {90, "1 minute ago"},
               {47 * 3600, "Yesterday"},
               {8 * 24 * 3600, "Mar 2, 2026"}};
  for (const auto& c : cases) {
    Call call = MakeCall("c");
    call.started_at = Time::FromUnix(kNow.UnixSeconds() - c.age_seconds);
    Dom dom(Render([&](html::Writer& w) { CallCard(w, call); }));
    // The time is found by its "mt-0.5" class, which pins where the card places it.
    EXPECT_EQ(Dom::Text(dom.ByClass("mt-0.5").at(0)), c.want);
  }
}

// No tile when the score is missing or 0. Colour follows the label, not the score: 72 is green
// with "hot" but amber with "warm", and 10 with "cool" is orange. Labels other than the four exact
// lower-case ones, including "HOT" and "", get the neutral surface colours.
TEST(CallCard, ConfidenceTileFollowsScoreAndLabel) {
  const struct {
    std::optional<int64_t> score;
    std::string label;
    std::string colours;  // "" for no tile
  } cases[] = {
      {std::nullopt, "hot", ""},
      {0, "hot", ""},
      {72, "hot", "bg-green-500/15 border-green-500/30 text-green-300"},
      {72, "warm", "bg-amber-500/15 border-amber-500/30 text-amber-300"},
      {10, "cool", "bg-orange-500/15 border-orange-500/30 text-orange-300"},
      {5, "cold", "bg-red-500/15 border-red-500/30 text-red-300"},
      {72, "HOT", "bg-surface-700/50 border-surface-600/50 text-surface-400"},
      {99, "", "bg-surface-700/50 border-surface-600/50 text-surface-400"},
  };
  for (const auto& c : cases) {
    Call call = MakeCall("c");
    call.confidence_score = c.score;
    call.confidence_label = c.label;
    Dom dom(Render([&](html::Writer& w) { CallCard(w, call); }));
    const auto tiles = dom.All([](Node n) {
      // rfind with position 0 is a starts-with test on the title attribute.
      return Dom::Attr(n, "title").value_or("").rfind("Deal confidence: ", 0) == 0;
    });
    if (c.colours.empty()) {
      EXPECT_TRUE(tiles.empty()) << c.label;
      continue;
    }
    ASSERT_EQ(tiles.size(), 1u);
    EXPECT_EQ(Dom::Attr(tiles[0], "class"),
              "flex flex-col items-center justify-center w-12 h-12 rounded-xl border font-bold "
              "text-sm transition-all " +
                  c.colours);
    EXPECT_EQ(Dom::Attr(tiles[0], "title"),
              "Deal confidence: " + std::to_string(*c.score) + "/100 (" + c.label + ")");
    // The visible text is the score, then the label after a space only when there is one: "72 hot"
    // but "99".
    EXPECT_EQ(Dom::Text(tiles[0]),
              std::to_string(*c.score) + (c.label.empty() ? "" : " " + c.label));
  }
}

TEST(DeleteModal, DialogIdsAndScript) {
  const std::string html = Render([](html::Writer& w) { DeleteModal(w); });
  Dom dom(html);
  Node dialog = dom.ById("delete-modal");
  EXPECT_EQ(Dom::Tag(dialog), "dialog");
  EXPECT_EQ(Dom::Attr(dialog, "class"), "modal");
  EXPECT_FALSE(dom.ByText("Delete Call").empty());
  EXPECT_EQ(Dom::Tag(dom.ById("delete-modal-title")), "span");
  // RawText is used so that even white space inside the title span fails; the span is empty until
  // the script fills it.
  EXPECT_TRUE(Dom::RawText(dom.ById("delete-modal-title")).empty());
  // With the span empty, the sentence's text shows two adjacent quotes around it.
  EXPECT_FALSE(dom.ByText("Are you sure you want to delete \"\"? This cannot be undone.").empty());
  EXPECT_EQ(Dom::Text(dom.ById("delete-modal-confirm")), "Delete");
  const auto forms = dom.ByTag("form", dialog);
  ASSERT_EQ(forms.size(), 2u);
  // Both forms use method "dialog", which closes the dialog without sending a request: one is the
  // Cancel button, the other the "close" backdrop form.
  EXPECT_EQ(Dom::Attr(forms[0], "method"), "dialog");
  EXPECT_EQ(Dom::Text(forms[0]), "Cancel");
  EXPECT_EQ(Dom::Attr(forms[1], "method"), "dialog");
  EXPECT_EQ(Dom::Text(forms[1]), "close");
  // The dialog's scroll lock and the shared tooltips, then the script that
  // uses them.
  const auto scripts = dom.ByTag("script");
  ASSERT_GE(scripts.size(), 3u);
  // Before compares source offsets, so the scripts are placed after the dialog they look up.
  EXPECT_TRUE(Dom::Before(dialog, scripts[0]));
  EXPECT_EQ(Dom::RawText(scripts[0]), WebScript("dialog-lock.js"));
  EXPECT_EQ(Dom::RawText(scripts[1]), WebScript("tooltips.js"));
  EXPECT_EQ(Dom::RawText(scripts[2]), WebScript("calls-dashboard.js"));
}

// The banner appears only for a non-empty version and shows it with a "v" prefix; its download
// link opens in a new tab on an https address, and Dismiss removes the banner element.
TEST(Home, UpdateNoticeOnlyWithAVersion) {
  const std::vector<Call> calls = {MakeCall("a")};
  Dom with(Render([&](html::Writer& w) { Home(w, "Ada", "ada@x.io", "1.6.0", calls); }));
  Node banner = with.ById("update-banner");
  ASSERT_NE(banner, nullptr);
  EXPECT_THAT(Dom::Text(banner), HasSubstr("A new version of Sorvane is available (v1.6.0). "
                                           "Download from GitHub Releases"));
  Node download = with.ByText("Download from GitHub Releases").at(0);
  EXPECT_EQ(Dom::Attr(download, "target"), "_blank");
  EXPECT_THAT(Dom::Attr(download, "href").value_or(""), ::testing::StartsWith("https://"));
  Node dismiss = with.All([](Node n) { return Dom::Attr(n, "aria-label") == "Dismiss"; }).at(0);
  EXPECT_EQ(Dom::Attr(dismiss, "onclick"), "document.getElementById('update-banner').remove()");

  Dom without(Render([&](html::Writer& w) { Home(w, "Ada", "ada@x.io", "", calls); }));
  EXPECT_EQ(without.ById("update-banner"), nullptr);
}

// With no calls the page shows the hero inside main and neither the list nor the count; with one
// call it shows the list and no hero. Neither case shows an alert.
TEST(Home, HeroWhenNoCallsDashboardOtherwise) {
  Dom empty(Render([](html::Writer& w) { Home(w, "Ada", "ada@x.io", "", {}); }));
  EXPECT_EQ(empty.ById("calls-dashboard"), nullptr);
  EXPECT_EQ(empty.ById("calls-count"), nullptr);
  EXPECT_FALSE(empty.ByText("Stay focused during high-stakes calls").empty());
  EXPECT_EQ(Dom::Parent(empty.ByClass("hero").at(0))->v.element.tag, GUMBO_TAG_MAIN);
  EXPECT_TRUE(Alerts(empty).empty());

  Dom one(Render([](html::Writer& w) { Home(w, "Ada", "ada@x.io", "", {MakeCall("a")}); }));
  EXPECT_NE(one.ById("calls-dashboard"), nullptr);
  EXPECT_TRUE(one.ByClass("hero").empty());
  EXPECT_TRUE(Alerts(one).empty());
  // The single letter comes from the user name's initials in the navigation bar.
  EXPECT_FALSE(one.ByText("A").empty());  // initials in the navigation bar
}

// A list that could not be fetched is not an empty one: the dashboard's frame
// with a notice that says why, and a way to try again; never the welcome.
TEST(HomeCallsUnavailable, NoticeByReasonWithRetryAndNoWelcome) {
  using Reason = CallsUnavailable::Reason;
  // Each reason has its own message; the error-status reason also carries the code, which appears
  // in the text (503, 404).
  const struct {
    CallsUnavailable why;
    const char* message;
  } cases[] = {
      {{Reason::kUnreachable},
       "Sorvane could not reach its service. Check your internet connection and try again."},
      {{Reason::kTimedOut}, "The service took too long to answer. Try again in a moment."},
      {{Reason::kErrorStatus, 503},
       "The service answered with an error (status 503). Try again in a moment."},
      {{Reason::kErrorStatus, 404},
       "The service answered with an error (status 404). Try again in a moment."},
      {{Reason::kUnreadable},
       "The service sent an answer Sorvane could not read. Try again in a moment."},
  };
  for (const auto& c : cases) {
    // Labels any failure inside the loop with the case's message.
    SCOPED_TRACE(c.message);
    Dom dom(Render(
        [&](html::Writer& w) { HomeCallsUnavailable(w, "Ada", "ada@x.io", "1.6.0", c.why); }));
    const auto alerts = Alerts(dom);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(Dom::Text(dom.ByTag("h2", alerts[0]).at(0)), "Your calls could not be loaded");
    EXPECT_EQ(Dom::Text(dom.ByTag("p", alerts[0]).at(0)), c.message);
    // The notice sits two levels below main, in the same frame as the list would.
    EXPECT_EQ(Dom::Parent(Dom::Parent(alerts[0]))->v.element.tag, GUMBO_TAG_MAIN);

    // Exactly one retry, a plain link to "/home" that reloads the page.
    const auto retry = dom.ByText("Try again");
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_EQ(Dom::Tag(retry[0]), "a");
    EXPECT_EQ(Dom::Attr(retry[0], "href"), "/home");

    // The dashboard's frame: bar, update notice, header and its New Call.
    EXPECT_FALSE(dom.ByTag("header").empty());
    EXPECT_NE(dom.ById("update-banner"), nullptr);
    EXPECT_FALSE(dom.ByText("Past Calls").empty());
    EXPECT_EQ(Dom::Attr(dom.ByText("New Call").at(0), "href"), "/copilot");
    // Nothing of an account without calls.
    EXPECT_TRUE(dom.ByClass("hero").empty());
    // Searched in the raw HTML so that hidden or attribute copies of the welcome texts also fail.
    EXPECT_EQ(dom.html().find("Stay focused during high-stakes calls"), std::string::npos);
    EXPECT_EQ(dom.html().find("Start Sorvane"), std::string::npos);
    // No count it does not know, and no list a refresh could take for one.
    EXPECT_EQ(dom.ById("calls-count"), nullptr);
    EXPECT_EQ(dom.ById("calls-dashboard"), nullptr);
  }
}

// The name must appear escaped in the raw HTML and produce no b element once parsed.
TEST(Home, UserNameIsEscapedInTheNavigationBar) {
  const std::string html = Render([](html::Writer& w) { Home(w, "<b>Eve</b>", "e@x.io", "", {}); });
  EXPECT_THAT(html, HasSubstr("&lt;b&gt;Eve&lt;/b&gt;"));
  Dom dom(html);
  EXPECT_TRUE(dom.ByTag("b").empty());
}

// The hero carries "py-8", a tagline and three feature cards whose titles come in this order, plus
// a call to action linking to "/copilot".
TEST(WelcomeHero, CardsAndCallToAction) {
  Dom dom(Render([](html::Writer& w) { WelcomeHero(w); }));
  EXPECT_TRUE(Dom::HasClass(dom.ByClass("hero").at(0), "py-8"));
  EXPECT_FALSE(dom.ByText("Real-time call guidance").empty());
  EXPECT_FALSE(dom.ByText("Get light, real-time nudges to help you listen more, ask better "
                          "questions, and stay aligned to the goal of the call.")
                   .empty());
  std::vector<std::string> titles;
  for (Node h : dom.ByTag("h3")) titles.push_back(Dom::Text(h));
  EXPECT_THAT(titles, ElementsAre("Listen more than you talk", "Ask better follow-up questions",
                                  "Stay aligned to the goal"));
  Node cta = dom.ByText("Start Sorvane").at(0);
  EXPECT_EQ(Dom::Attr(cta, "href"), "/copilot");
  EXPECT_FALSE(dom.ByText("Set your call goal in under 10 seconds").empty());
  // The card titles' parent is centred.
  EXPECT_TRUE(Dom::HasClass(Dom::Parent(dom.ByTag("h3").at(0)), "text-center"));
}

TEST(FeatureCard, IconByNameAndEscapedTexts) {
  // Each known icon draws its own shape; any other name the lightning bolt.
  std::vector<std::string> paths;
  for (const char* icon : {"chat", "sparkles", "target", "other", ""}) {
    Dom dom(Render([&](html::Writer& w) { FeatureCard(w, icon, "T", "D"); }));
    paths.push_back(Dom::Attr(dom.ByTag("path").at(0), "d").value_or(""));
  }
  // Only the first path's "d" attribute is compared; "other" and "" must share the fallback shape.
  EXPECT_NE(paths[0], paths[1]);
  EXPECT_NE(paths[1], paths[2]);
  EXPECT_NE(paths[0], paths[3]);
  EXPECT_EQ(paths[3], paths[4]);
  // Both the title and the description are escaped.
  const std::string html = Render([](html::Writer& w) { FeatureCard(w, "chat", "A&B", "<i>"); });
  EXPECT_THAT(html, HasSubstr("A&amp;B"));
  EXPECT_THAT(html, HasSubstr("&lt;i&gt;"));
}

TEST(OutOfBand, CountAndEmptyState) {
  // The exact string pins the attribute order and the plural rule; hx-swap-oob="true" lets a
  // response replace the element with the same id already on the page.
  EXPECT_EQ(Render([](html::Writer& w) { CallsCountOOB(w, 1); }),
            "<p id=\"calls-count\" hx-swap-oob=\"true\" class=\"text-surface-400\">1 call</p>");
  EXPECT_EQ(Render([](html::Writer& w) { CallsCountOOB(w, 0); }),
            "<p id=\"calls-count\" hx-swap-oob=\"true\" class=\"text-surface-400\">0 calls</p>");
  Dom dom(Render([](html::Writer& w) { EmptyStateOOB(w); }));
  // The empty state takes the list's own id, so an out-of-band swap replaces the whole list with
  // the hero.
  Node root = dom.ById("calls-dashboard");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Dom::Attr(root, "hx-swap-oob"), "true");
  EXPECT_FALSE(dom.ByClass("hero", root).empty());
}

}  // namespace
}  // namespace quendra::pages
