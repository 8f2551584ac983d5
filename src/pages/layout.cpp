/*
 * Writes the HTML document shell and the two top bars that pages place inside it. Layout writes
 * the head, which loads the fonts, htmx, _hyperscript and the stylesheet. It then runs the child
 * component taken from the writer inside the body and closes with the toast container. Navbar and
 * SimpleHeader each write one header with the same three navbar slots, and both put the shared
 * logo link in the centre. Each public function writes nothing when w.Enter() answers false.
 */
#include "pages/layout.h"

#include "pages/format.h"
#include "pages/icons.h"

namespace quendra::pages {

void Layout(html::Writer& w) {
  if (!w.Enter()) return;
  // The child is the content that InLayout hands over through WithChild; it is written only once
  // the head and the opening body tag are out.
  html::ComponentRef child = w.TakeChild();
  w << "<!doctype html><html lang=\"en\" data-theme=\"dark\"><head>"
       "<meta charset=\"UTF-8\">"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">"
       "<meta name=\"description\" content=\"Sorvane - Real-time AI-powered call assistant with "
       "live transcription and insights\">"
       "<meta name=\"theme-color\" content=\"#4fbd89\">"
       "<link rel=\"icon\" type=\"image/png\" href=\"/static/icon.png\">"
       "<link rel=\"preconnect\" href=\"https://fonts.googleapis.com\">"
       "<link rel=\"preconnect\" href=\"https://fonts.gstatic.com\" crossorigin>"
       "<link href=\"https://fonts.googleapis.com/css2?family=Instrument+Sans:wght@400;500;600;700"
       "&amp;display=swap\" rel=\"stylesheet\">"
       "<style>* { font-family: 'Instrument Sans', -apple-system, BlinkMacSystemFont, 'Segoe UI', "
       "sans-serif; } html, body { overscroll-behavior: none; }</style>"
       "<script src=\"/static/htmx.min.js\"></script>"
       "<script src=\"/static/_hyperscript.min.js\"></script>"
       "<link rel=\"stylesheet\" href=\"/static/tailwind.css?v=10\">"
       "<title>Sorvane - AI Call Assistant</title>"
       "</head><body class=\"min-h-full bg-surface-950 overflow-y-auto\">";
  // The page content goes here, so the toaster written next is always the body's last element,
  // after whatever the child emits.
  child(w);
  // An empty container pinned top right (toast-top toast-end) with z-50, where notifications are
  // placed above the page content.
  w << "<div id=\"toaster\" class=\"toast toast-top toast-end z-50\"></div></body></html>";
}

namespace {

// Private helper with no Enter check, called from inside headers that have already passed their
// own check; the logo links to the root path.
void LogoLink(html::Writer& w) {
  w << "<a href=\"/\" class=\"flex items-center rounded-lg focus-visible:outline-2 "
       "focus-visible:outline-primary-400\"><img src=\"/static/logo.png?v=2\" alt=\"Sorvane\" "
       "class=\"h-14\"></a>";
}

}  // namespace

void Navbar(html::Writer& w, std::string_view userName, std::string_view userEmail, bool showBack,
            std::string_view backURL) {
  if (!w.Enter()) return;
  w << "<header class=\"navbar bg-surface-900 border-b border-surface-700 sticky top-0 z-50\">"
       "<div class=\"navbar-start\">";
  // The back link appears only when showBack is set; backURL passes through html::URL before it
  // goes into the href attribute.
  if (showBack) {
    w << "<a href=\"" << html::URL(backURL)
      << "\" class=\"btn btn-ghost btn-sm gap-1 text-surface-300 hover:text-surface-100\">";
    icons::Outline(w, "w-4 h-4", icons::kArrowLeft);
    w << " Back</a>";
  }
  w << "</div><div class=\"navbar-center\">";
  LogoLink(w);
  // The avatar circle holds getInitials(userName), and the full name beside it is hidden below the
  // sm breakpoint; all user text goes through html::Text.
  w << "</div><div class=\"navbar-end\"><div class=\"dropdown dropdown-end\">"
       "<div tabindex=\"0\" role=\"button\" class=\"btn btn-ghost btn-sm h-10 gap-2 px-2 "
       "normal-case\"><div class=\"w-8 h-8 shrink-0 rounded-full bg-[#5599d4] flex items-center "
       "justify-center text-xs font-bold text-white leading-none\">"
    << html::Text(getInitials(userName))
    // A long name is cut to the bar's width; the whole name is its tooltip.
    << "</div><span class=\"hidden sm:inline max-w-48 truncate font-semibold text-sm "
       "text-surface-100\" title=\""
    << html::Text(userName) << "\">" << html::Text(userName)
    << "</span></div><ul tabindex=\"0\" class=\"menu menu-sm dropdown-content mt-2 w-60 p-2 "
       "rounded-xl bg-surface-800 border border-surface-700 shadow-2xl z-50\">"
       "<li class=\"menu-title\"><span class=\"text-xs text-surface-400 truncate\">"
    << html::Text(userEmail) << "</span></li><li><a href=\"/account\" class=\"gap-2\">";
  icons::Outline(w, "w-4 h-4", icons::kPerson);
  // The answer is the whole sign-in page: it replaces what the body holds.
  // Swapped for the body itself, it would leave the document with no body.
  w << "Account Settings</a></li><li><a hx-delete=\"/api/auth/session\" hx-target=\"body\" "
       "hx-swap=\"innerHTML\" class=\"gap-2 text-error\">";
  icons::Outline(w, "w-4 h-4", icons::kLeave);
  // The list, the dropdown and the header are closed together here, matching the openings at the
  // navbar-end slot.
  w << "Sign Out</a></li></ul></div></div></header>";
}

// Same layout as Navbar, but the start and end slots stay empty and the bar is not sticky, so it
// scrolls away with the sign-in page.
void SimpleHeader(html::Writer& w) {
  if (!w.Enter()) return;
  w << "<header class=\"navbar bg-surface-900 border-b border-surface-700\">"
       "<div class=\"navbar-start\"></div><div class=\"navbar-center\">";
  LogoLink(w);
  w << "</div><div class=\"navbar-end\"></div></header>";
}

}  // namespace quendra::pages
