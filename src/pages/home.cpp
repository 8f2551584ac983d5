/*
 * Renders the home page and the out-of-band fragments that patch it. Home and HomeCallsUnavailable
 * both go through HomeFrame, which wraps a content callback in the layout, the navbar and an
 * optional update banner. Home shows the welcome hero when the list is empty and the calls
 * dashboard otherwise. WelcomeHero is built from three FeatureCard calls and is reused by
 * EmptyStateOOB, which, like CallsCountOOB, carries hx-swap-oob so htmx swaps it in by element id.
 */
#include "pages/home.h"

#include "pages/dashboard.h"
#include "pages/format.h"
#include "pages/icons.h"
#include "pages/layout.h"
#include "pages/site.h"

namespace quendra::pages {

void FeatureCard(html::Writer& w, std::string_view icon, std::string_view title,
                 std::string_view description) {
  if (!w.Enter()) return;
  // Any name not matched below, including an empty one, keeps kLightning. "sparkles" maps to
  // kLightBulb and "target" to kShieldCheck.
  html::Lit path = icons::kLightning;
  if (icon == "chat") {
    path = icons::kChat;
  } else if (icon == "sparkles") {
    path = icons::kLightBulb;
  } else if (icon == "target") {
    path = icons::kShieldCheck;
  }
  w << "<div class=\"rounded-2xl border border-surface-800 bg-surface-900/60 p-6 text-center "
       "transition-all duration-200 hover:border-surface-700 hover:shadow-lg "
       "hover:shadow-black/20\"><div class=\"mx-auto mb-4 w-12 h-12 rounded-full bg-primary-500/10 "
       "border border-primary-500/20 flex items-center justify-center\">";
  icons::Outline(w, "w-6 h-6 text-primary-400", path);
  w << "</div><h3 class=\"font-semibold text-surface-100 mb-2\">" << html::Text(title)
    << "</h3><p class=\"text-sm text-surface-400 leading-relaxed\">" << html::Text(description)
    << "</p></div>";
}

void WelcomeHero(html::Writer& w) {
  if (!w.Enter()) return;
  w << "<div class=\"hero py-8\"><div class=\"hero-content text-center flex-col max-w-3xl\">"
       "<span class=\"inline-flex items-center gap-2 px-3 py-1 rounded-full bg-primary-500/10 "
       "border border-primary-500/20 text-xs font-medium text-primary-300\"><span class=\"relative "
       "flex h-2 w-2\"><span class=\"animate-ping absolute inline-flex h-full w-full rounded-full "
       "bg-primary-400 opacity-75\"></span><span class=\"relative inline-flex rounded-full h-2 w-2 "
       "bg-primary-400\"></span></span> Real-time call guidance</span>"
       "<h1 class=\"mt-6 text-4xl font-bold tracking-tight text-surface-100\">Stay focused during "
       "high-stakes calls</h1><p class=\"mt-4 text-lg text-surface-400 max-w-2xl mx-auto "
       "leading-relaxed\">Get light, real-time nudges to help you listen more, ask better "
       "questions, and stay aligned to the goal of the call.</p>"
       "<div class=\"mt-10 grid grid-cols-1 md:grid-cols-3 gap-4 w-full text-left\">";
  // Each icon name here must be one FeatureCard matches, or the card silently shows the fallback
  // icon.
  FeatureCard(w, "chat", "Listen more than you talk",
              "Track speaking time and get subtle nudges if you start dominating the "
              "conversation.");
  FeatureCard(w, "sparkles", "Ask better follow-up questions",
              "Context-aware prompts help you explore pain, impact, and priorities as the "
              "conversation unfolds.");
  FeatureCard(w, "target", "Stay aligned to the goal",
              "Set a clear objective for the call and see how close you are to achieving it.");
  w << "</div><div class=\"mt-10 flex flex-col items-center gap-3\"><a href=\"/copilot\" "
       "class=\"btn btn-primary btn-lg gap-2 rounded-xl px-8 shadow-lg shadow-primary-500/20\">";
  icons::PhoneSolid(w, "w-5 h-5");
  w << " Start Sorvane</a><p class=\"text-sm text-surface-500\">Set your call goal in under 10 "
       "seconds</p></div></div></div>";
}

namespace {

// This runs only when updateVersion is non-empty and makes no Enter() check of its own. The label
// is the version prefixed with "v". The dismiss button's inline script removes the element by the
// id written here, so the two must stay equal.
void UpdateBanner(html::Writer& w, std::string_view version) {
  std::string label = "v";
  label += version;
  w << "<div id=\"update-banner\" class=\"bg-primary-500/10 border-b border-primary-500/20\">"
       "<div class=\"container mx-auto max-w-4xl px-6 py-2 flex items-center gap-3 text-sm "
       "text-surface-200\"><span aria-hidden=\"true\">⬆️</span><p class=\"flex-1\">A new version "
       "of Sorvane is available <span class=\"font-semibold text-primary-300\">("
    << html::Text(label) << ")</span>. <a href=\"" << html::URL(kLatestReleaseURL)
    << "\" target=\"_blank\" class=\"font-medium text-primary-300 underline "
       "hover:text-primary-200\">Download from GitHub Releases</a></p><button type=\"button\" "
       "aria-label=\"Dismiss\" class=\"btn btn-ghost btn-xs btn-square text-surface-400 "
       "hover:text-surface-100\" onclick=\"document.getElementById('update-banner').remove()\">";
  icons::Outline(w, "w-4 h-4", icons::kCross);
  w << "</button></div></div>";
}

// The page around the dashboard, the welcome hero or the notice.
template <class Content>
void HomeFrame(html::Writer& w, std::string_view userName, std::string_view userEmail,
               std::string_view updateVersion, const Content& content) {
  // The content callback runs inside InLayout's callback, after the navbar and any banner and
  // before the wrapper div closes.
  InLayout(w, [&](html::Writer& inner) {
    inner << "<div class=\"min-h-screen bg-surface-950 bg-gradient-mesh\">";
    Navbar(inner, userName, userEmail, false, "");
    if (!updateVersion.empty()) UpdateBanner(inner, updateVersion);
    content(inner);
    inner << "</div>";
  });
}

}  // namespace

void Home(html::Writer& w, std::string_view userName, std::string_view userEmail,
          std::string_view updateVersion, const List<Call>& calls) {
  if (!w.Enter()) return;
  HomeFrame(w, userName, userEmail, updateVersion, [&](html::Writer& inner) {
    // An empty list is treated as an account without calls and gets the hero inside its own main
    // element.
    if (calls.empty()) {
      inner << "<main class=\"container mx-auto px-4 py-8 max-w-4xl\">";
      WelcomeHero(inner);
      inner << "</main>";
    } else {
      CallsDashboard(inner, calls);
    }
  });
}

void HomeCallsUnavailable(html::Writer& w, std::string_view userName, std::string_view userEmail,
                          std::string_view updateVersion, const CallsUnavailable& unavailable) {
  if (!w.Enter()) return;
  // There is no empty check here, so the unavailable notice always goes into the dashboard.
  HomeFrame(w, userName, userEmail, updateVersion,
            [&](html::Writer& inner) { CallsDashboardUnavailable(inner, unavailable); });
}

void CallsCountOOB(html::Writer& w, int64_t count) {
  if (!w.Enter()) return;
  // With hx-swap-oob and the calls-count id, htmx replaces the dashboard's paragraph whatever the
  // response's main target is.
  w << "<p id=\"calls-count\" hx-swap-oob=\"true\" class=\"text-surface-400\">" << html::Int(count)
    << " call" << html::Text(pluralize(count)) << "</p>";
}

void EmptyStateOOB(html::Writer& w) {
  if (!w.Enter()) return;
  // Wrapping the hero in a div with the dashboard's id makes the swap replace the whole list
  // container.
  w << "<div id=\"calls-dashboard\" hx-swap-oob=\"true\">";
  WelcomeHero(w);
  w << "</div>";
}

}  // namespace quendra::pages
