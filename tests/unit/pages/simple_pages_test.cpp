// Sign-in, error and session-expired pages.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dom.h"
#include "page_scripts.h"
#include "pages/error_pages.h"
#include "pages/login.h"
#include "render.h"

namespace quendra::pages {
namespace {

using ::quendra::testing::Dom;
using ::quendra::testing::Node;
using ::quendra::testing::Render;
using ::quendra::testing::WebScript;
using ::testing::HasSubstr;

// Checks the heading, the plain top bar, the single sign-in start link, three outside links that
// go through openExternal, two notices, and that the sign-in script comes after the page content.
TEST(Login, SignInButtonWebsiteLinksAndScript) {
  const std::string html = Render([](html::Writer& w) { Login(w); });
  EXPECT_EQ(html, Render([](html::Writer& w) { Login(w); }));  // no per-request data
  Dom dom(html);
  EXPECT_EQ(Dom::Text(dom.ByTag("h1").at(0)), "Welcome to Sorvane");
  EXPECT_FALSE(dom.ByText("Sign in to get started").empty());
  EXPECT_TRUE(dom.ByClass("sticky").empty());  // the plain bar, not the navigation bar

  // Matching on href rather than text finds every element that points at /auth/start, so exactly
  // one means the start link is not repeated anywhere on the page.
  const auto start = dom.All([](Node n) { return Dom::Attr(n, "href") == "/auth/start"; });
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(Dom::Text(start[0]), "Sign in with Sorvane");
  EXPECT_FALSE(dom.ByText("You'll be redirected to sign in securely on sorvane.com").empty());
  EXPECT_FALSE(dom.ByText("Your password is never shared with this app. Authentication happens "
                          "securely on our website.")
                   .empty());

  // Each outside link keeps href "#" and opens the address from its onclick; the trailing "return
  // false" stops the browser from following "#".
  const struct {
    const char* text;
    const char* click;
  } links[] = {
      {"Sign up on sorvane.com", "openExternal(\"https://sorvane.com/signup\"); return false;"},
      {"Terms", "openExternal(\"https://sorvane.com/terms\"); return false;"},
      {"Privacy Policy", "openExternal(\"https://sorvane.com/privacy\"); return false;"},
  };
  for (const auto& l : links) {
    const auto found = dom.ByText(l.text);
    ASSERT_EQ(found.size(), 1u) << l.text;
    EXPECT_EQ(Dom::Tag(found[0]), "a");
    EXPECT_EQ(Dom::Attr(found[0], "href"), "#");
    EXPECT_EQ(Dom::Attr(found[0], "onclick"), l.click);
  }
  EXPECT_FALSE(dom.ByText("Don't have an account? Sign up on sorvane.com").empty());
  EXPECT_FALSE(dom.ByText("By signing in, you agree to our Terms and Privacy Policy").empty());

  // The page script is the file in web/, after the page content.
  const auto scripts = dom.ByTag("script");
  Node last = scripts.back();
  EXPECT_EQ(Dom::RawText(last), WebScript("sign-in.js"));
  EXPECT_TRUE(Dom::Before(dom.ByTag("main").at(0), last));
}

// Title, message, back target and back label go in that order; the title and message carry <, >, &
// and quotes to exercise escaping.
TEST(ErrorPage, ShowsEscapedTextsAndOneWayBack) {
  const std::string html = Render([](html::Writer& w) {
    ErrorPage(w, "Call <Not> Found", "This call & \"that\" one", "/home", "Back to Home");
  });
  // In the raw HTML, < becomes &lt;, & becomes &amp; and " becomes the numeric &#34;; the DOM
  // checks below see the decoded text again.
  EXPECT_THAT(html, HasSubstr("Call &lt;Not&gt; Found"));
  EXPECT_THAT(html, HasSubstr("This call &amp; &#34;that&#34; one"));
  Dom dom(html);
  EXPECT_EQ(Dom::Text(dom.ByTag("h1").at(0)), "Call <Not> Found");
  EXPECT_FALSE(dom.ByText("This call & \"that\" one").empty());
  // The error page stands alone, with no navigation or header, so its one link is the only way
  // out.
  EXPECT_TRUE(dom.ByTag("nav").empty());
  EXPECT_TRUE(dom.ByTag("header").empty());
  // The red-tinted class marks the error style; the session-expired page is checked for the yellow
  // one instead.
  EXPECT_FALSE(dom.ByClass("bg-red-500/10").empty());
  const auto links = dom.ByTag("a");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(Dom::Attr(links[0], "href"), "/home");
  EXPECT_EQ(Dom::Text(links[0]), "Back to Home");
  // Passing the link as the second argument limits the search to inside it: the back link holds
  // exactly one icon.
  EXPECT_EQ(dom.ByTag("svg", links[0]).size(), 1u);
}

TEST(ErrorPage, BackTargetIsSanitised) {
  // A javascript: target is not written out; the href becomes the fixed placeholder
  // about:invalid#TemplFailedSanitizationURL.
  Dom dom(Render([](html::Writer& w) { ErrorPage(w, "T", "M", "javascript:alert(1)", "Back"); }));
  EXPECT_EQ(Dom::Attr(dom.ByTag("a").at(0), "href"), "about:invalid#TemplFailedSanitizationURL");
}

// One link leads to /login, the last script is session-expired.js from web/, and an element with
// id toaster is present for the script.
TEST(SessionExpiredPage, AsksToSignInAgainAndSignsOutOnLoad) {
  Dom dom(Render([](html::Writer& w) { SessionExpiredPage(w); }));
  EXPECT_EQ(Dom::Text(dom.ByTag("h1").at(0)), "Session Expired");
  EXPECT_FALSE(
      dom.ByText("Your session has expired or your API key was revoked. Please sign in again.")
          .empty());
  EXPECT_FALSE(dom.ByClass("bg-yellow-500/10").empty());
  const auto links = dom.ByTag("a");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(Dom::Attr(links[0], "href"), "/login");
  EXPECT_EQ(Dom::Text(links[0]), "Sign In Again");
  EXPECT_EQ(Dom::RawText(dom.ByTag("script").back()), WebScript("session-expired.js"));
  EXPECT_TRUE(dom.ById("toaster") != nullptr);
}

}  // namespace
}  // namespace quendra::pages
