/*
 * Builds the sign-in page inside the common layout. It writes a plain header, a button that goes
 * to /auth/start, and links to the website's signup, terms and privacy pages that open outside the
 * window. The page ends with the sign-in script, inlined unescaped. Login writes nothing when
 * Enter answers false.
 */
#include "pages/login.h"

#include <string>

#include "pages/icons.h"
#include "pages/layout.h"
#include "pages/page_scripts.h"
#include "pages/site.h"

namespace quendra::pages {
namespace {

// Opens a website link: href "#" and a click that asks the local server to
// open the address in the system browser, so the window stays where it is.
void OpenWebsiteLink(html::Writer& w, std::string_view path) {
  // Each path passed here starts with "/", so the address always lies below kWebsiteOrigin + "/";
  // for example "/terms" becomes kWebsiteOrigin followed by "/terms".
  std::string address(kWebsiteOrigin);
  address += path;
  // JSONString turns the address into a quoted JavaScript string for the onclick, and "return
  // false" keeps the "#" href from being followed.
  w << "<a href=\"#\" onclick=\"openExternal(" << html::JSONString(address)
    << "); return false;\" class=\"font-medium text-primary-400 hover:text-primary-300 "
       "hover:underline\">";
}

void LoginContent(html::Writer& w) {
  w << "<div class=\"min-h-screen bg-surface-950 bg-gradient-mesh\">";
  SimpleHeader(w);
  w << "<main class=\"max-w-md mx-auto px-4 py-16\">"
       "<div class=\"text-center mb-8\">"
       "<h1 class=\"text-3xl font-bold tracking-tight text-surface-100 mb-2\">Welcome to "
       "Sorvane</h1><p class=\"text-surface-400\">Sign in to get started</p></div>"
       "<div class=\"rounded-2xl border border-surface-700/70 bg-surface-900/80 shadow-2xl "
       "shadow-black/30 p-6\">"
       "<a href=\"/auth/start\" class=\"btn btn-primary btn-lg w-full gap-2 rounded-xl "
       "text-base font-semibold\">";
  icons::Outline(w, "w-5 h-5", icons::kSignIn);
  w << " Sign in with Sorvane</a><div class=\"border-t border-surface-700/70 mt-6 pt-4\">"
       "<p class=\"text-xs text-center text-surface-500\">You'll be redirected to sign in "
       "securely on "
    << html::Text(kWebsiteHost)
    << "</p></div></div>"
       "<div class=\"mt-6 flex items-start gap-3 rounded-xl border border-accent-500/20 "
       "bg-accent-500/5 p-4\">";
  icons::Outline(w, "w-5 h-5 text-accent-400 shrink-0 mt-0.5", icons::kShieldCheck);
  w << "<p class=\"text-sm text-surface-300 leading-relaxed\">Your password is never shared with "
       "this app. Authentication happens securely on our website.</p></div>"
       "<p class=\"mt-8 text-center text-sm text-surface-400\">Don't have an account? ";
  // OpenWebsiteLink leaves its anchor open, and the caller writes the link text and the closing
  // </a> itself.
  OpenWebsiteLink(w, "/signup");
  w << "Sign up on " << html::Text(kWebsiteHost)
    << "</a></p><p class=\"mt-3 text-center text-xs text-surface-500\">By signing in, you agree "
       "to our ";
  OpenWebsiteLink(w, "/terms");
  w << "Terms</a> and ";
  OpenWebsiteLink(w, "/privacy");
  // html::Lit writes the script text as it stands, with no escaping, between the script tags at
  // the end of the page.
  w << "Privacy Policy</a></p></main></div><script>" << html::Lit(scripts::kSignInScript)
    << "</script>";
}

}  // namespace

void Login(html::Writer& w) {
  if (!w.Enter()) return;
  // The page content is run as the layout's child, so the whole document comes from this one call.
  InLayout(w, [](html::Writer& inner) { LoginContent(inner); });
}

}  // namespace quendra::pages
