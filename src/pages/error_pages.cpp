/*
 * Writes two full-page notices inside the shared layout. Each is a centred card opened by
 * kFrameOpen and closed by the two divs that it opens. ErrorPage takes its title, message and link
 * text as data, escaped with html::Text, and its target through html::URL. SessionExpiredPage has
 * fixed text, a link to /login and a script appended after the card.
 */
#include "pages/error_pages.h"

#include "pages/icons.h"
#include "pages/layout.h"
#include "pages/page_scripts.h"

namespace quendra::pages {
namespace {

constexpr html::Lit kFrameOpen =
    "<div class=\"min-h-screen bg-surface-950 bg-gradient-mesh flex items-center justify-center "
    "p-8\"><div class=\"max-w-md w-full text-center\">";

}  // namespace

void ErrorPage(html::Writer& w, std::string_view title, std::string_view message,
               std::string_view backURL, std::string_view backLabel) {
  if (!w.Enter()) return;
  // The body is written to inner, the writer that InLayout passes to the callback, not to w
  // directly.
  InLayout(w, [&](html::Writer& inner) {
    inner << kFrameOpen
          << "<div class=\"mx-auto mb-6 w-16 h-16 rounded-2xl bg-red-500/10 border "
             "border-red-500/30 flex items-center justify-center\">";
    icons::Outline(inner, "w-8 h-8 text-red-400", icons::kWarningTriangle);
    inner << "</div><h1 class=\"text-2xl font-bold text-surface-100 mb-3\">" << html::Text(title)
          << "</h1><p class=\"text-surface-400 mb-8 leading-relaxed\">" << html::Text(message)
          << "</p><a href=\"" << html::URL(backURL)
          << "\" class=\"btn btn-primary gap-2 rounded-xl px-6\">";
    icons::Outline(inner, "w-4 h-4", icons::kArrowLeft);
    inner << " " << html::Text(backLabel) << "</a></div></div>";
  });
}

void SessionExpiredPage(html::Writer& w) {
  if (!w.Enter()) return;
  InLayout(w, [](html::Writer& inner) {
    inner << kFrameOpen
          << "<div class=\"mx-auto mb-6 w-16 h-16 rounded-2xl bg-yellow-500/10 border "
             "border-yellow-500/30 flex items-center justify-center\">";
    icons::Outline(inner, "w-8 h-8 text-yellow-400", icons::kPadlock);
    inner << "</div><h1 class=\"text-2xl font-bold text-surface-100 mb-3\">Session Expired</h1>"
             "<p class=\"text-surface-400 mb-8 leading-relaxed\">Your session has expired or your "
             "API key was revoked. Please sign in again.</p>"
             "<a href=\"/login\" class=\"btn btn-primary gap-2 rounded-xl px-6\">";
    icons::Outline(inner, "w-4 h-4", icons::kSignIn);
    // The script follows the card inside the same layout callback, so it is part of the page body.
    inner << " Sign In Again</a></div></div><script>" << html::Lit(scripts::kSessionExpiredScript)
          << "</script>";
  });
}

}  // namespace quendra::pages
