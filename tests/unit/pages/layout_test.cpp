// The document shell and the top bars.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dom.h"
#include "pages/layout.h"
#include "render.h"

namespace quendra::pages {
namespace {

using ::quendra::testing::Dom;
using ::quendra::testing::Node;
using ::quendra::testing::Render;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// With no child, the shell is the doctype, an html element with lang and a dark theme, a head in
// fixed order, and a body holding only the toaster.
TEST(Layout, ShellWithoutChildHasHeadBodyAndToaster) {
  const std::string html = Render([](html::Writer& w) { Layout(w); });
  EXPECT_THAT(html, StartsWith("<!doctype html><html lang=\"en\" data-theme=\"dark\"><head>"));
  Dom dom(html);
  Node head = dom.ByTag("head").at(0);
  std::vector<std::string> order;
  // Each head child is summarised as its tag plus any charset, name, rel or src values. The list
  // therefore pins both the sequence and which element sits where.
  for (Node n : Dom::Children(head)) {
    std::string d = Dom::Tag(n);
    for (const char* a : {"charset", "name", "rel", "src"}) {
      if (auto v = Dom::Attr(n, a)) d += ":" + *v;
    }
    order.push_back(d);
  }
  EXPECT_THAT(order,
              ElementsAre("meta:UTF-8", "meta:viewport", "meta:description", "meta:theme-color",
                          "link:icon", "link:preconnect", "link:preconnect", "link:stylesheet",
                          "style", "script:/static/htmx.min.js",
                          "script:/static/_hyperscript.min.js", "link:stylesheet", "title"));
  // These indexes follow the order checked just above, so reordering the head changes which
  // element each lookup reads.
  const auto children = Dom::Children(head);
  EXPECT_EQ(Dom::Attr(children[2], "content"),
            "Sorvane - Real-time AI-powered call assistant with live transcription and insights");
  EXPECT_EQ(Dom::Attr(children[3], "content"), "#4fbd89");
  EXPECT_EQ(Dom::Attr(children[4], "href"), "/static/icon.png");
  // Index 6 is the second preconnect link, which must carry crossorigin.
  EXPECT_TRUE(Dom::Attr(children[6], "crossorigin").has_value());
  EXPECT_THAT(*Dom::Attr(children[7], "href"),
              HasSubstr("css2?family=Instrument+Sans:wght@400;500;600;700&display=swap"));
  EXPECT_THAT(Dom::RawText(children[8]), HasSubstr("overscroll-behavior: none"));
  // The htmx script has no defer, so it runs while the head is parsed.
  EXPECT_FALSE(Dom::Attr(children[9], "defer").has_value());
  EXPECT_EQ(Dom::Attr(children[11], "href"), "/static/tailwind.css?v=10");
  EXPECT_EQ(Dom::Text(children[12]), "Sorvane - AI Call Assistant");

  Node body = dom.ByTag("body").at(0);
  EXPECT_EQ(Dom::Attr(body, "class"), "min-h-full bg-surface-950 overflow-y-auto");
  const auto body_children = Dom::Children(body);
  ASSERT_EQ(body_children.size(), 1u);
  EXPECT_EQ(Dom::Attr(body_children[0], "id"), "toaster");
  EXPECT_EQ(Dom::Attr(body_children[0], "class"), "toast toast-top toast-end z-50");
  EXPECT_THAT(html, ::testing::EndsWith("</body></html>"));
}

// InLayout writes the child callback's output into the body ahead of the toaster, giving exactly
// two body children.
TEST(Layout, ChildGoesInsideBodyBeforeToaster) {
  const std::string html = Render([](html::Writer& w) {
    InLayout(w, [](html::Writer& inner) { inner << "<main id=\"page\"></main>"; });
  });
  Dom dom(html);
  const auto body_children = Dom::Children(dom.ByTag("body").at(0));
  ASSERT_EQ(body_children.size(), 2u);
  EXPECT_EQ(Dom::Attr(body_children[0], "id"), "page");
  EXPECT_EQ(Dom::Attr(body_children[1], "id"), "toaster");
}

// The name is entity-escaped for quotes, apostrophe, ampersand and angle brackets, while the
// non-ASCII ë passes unchanged. Initials are the first character of each of the first two words,
// so "Zoë" and "\"Z\"" give Z and a quote.
TEST(Navbar, EscapesUserTextAndKeepsOtherCharacters) {
  const std::string name = "Zoë \"Z\" O'Neil & <Co>";
  const std::string html =
      Render([&](html::Writer& w) { Navbar(w, name, "z@example.com", false, ""); });
  EXPECT_THAT(html, HasSubstr("Zoë &#34;Z&#34; O&#39;Neil &amp; &lt;Co&gt;"));
  EXPECT_THAT(html, ::testing::Not(HasSubstr("<Co>")));
  Dom dom(html);
  EXPECT_FALSE(dom.ByText(name).empty());  // the browser shows the name as typed
  EXPECT_EQ(Dom::Attr(dom.ByText(name).at(0), "title"), name);  // and as its tooltip
  EXPECT_FALSE(dom.ByText("Z\"").empty());                      // avatar initials
}

// With the back flag false, the first region is empty. The logo links home, and the dropdown
// trigger is a focusable role=button showing the initials "AL". The full name is hidden below the
// sm breakpoint.
TEST(Navbar, StructureAndUserMenu) {
  Dom dom(Render([](html::Writer& w) { Navbar(w, "Ada Lovelace", "ada@example.com", false, ""); }));
  Node header = dom.ByTag("header").at(0);
  EXPECT_EQ(Dom::Attr(header, "class"),
            "navbar bg-surface-900 border-b border-surface-700 sticky top-0 z-50");
  const auto regions = Dom::Children(header);
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_TRUE(Dom::Children(regions[0]).empty());  // no back link
  Node logo = dom.ByTag("img", regions[1]).at(0);
  EXPECT_EQ(Dom::Attr(logo, "src"), "/static/logo.png?v=2");
  EXPECT_EQ(Dom::Attr(logo, "alt"), "Sorvane");
  EXPECT_EQ(Dom::Attr(logo, "class"), "h-14");
  EXPECT_EQ(Dom::Attr(Dom::Parent(logo), "href"), "/");

  Node dropdown = dom.ByClass("dropdown", regions[2]).at(0);
  EXPECT_TRUE(Dom::HasClass(dropdown, "dropdown-end"));
  Node trigger = dom.ByAttr("role", dropdown).at(0);
  EXPECT_EQ(Dom::Attr(trigger, "tabindex"), "0");
  EXPECT_EQ(Dom::Attr(trigger, "role"), "button");
  EXPECT_FALSE(dom.ByText("AL", trigger).empty());
  Node shown_name = dom.ByText("Ada Lovelace", trigger).at(0);
  EXPECT_TRUE(Dom::HasClass(shown_name, "hidden"));
  EXPECT_TRUE(Dom::HasClass(shown_name, "sm:inline"));
  // A long name is cut; the tooltip has all of it.
  EXPECT_TRUE(Dom::HasClass(shown_name, "truncate"));
  EXPECT_EQ(Dom::Attr(shown_name, "title"), "Ada Lovelace");

  // The menu holds three items in order: the email as plain text, the account link, and sign-out.
  // Sign-out sends an htmx DELETE to the session endpoint.
  Node menu = dom.ByTag("ul", dropdown).at(0);
  for (const char* c : {"menu", "menu-sm", "dropdown-content"}) EXPECT_TRUE(Dom::HasClass(menu, c));
  EXPECT_EQ(Dom::Attr(menu, "tabindex"), "0");
  const auto items = Dom::Children(menu);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(Dom::Text(items[0]), "ada@example.com");
  Node account = dom.ByTag("a", items[1]).at(0);
  EXPECT_EQ(Dom::Text(account), "Account Settings");
  EXPECT_EQ(Dom::Attr(account, "href"), "/account");
  Node sign_out = dom.ByTag("a", items[2]).at(0);
  EXPECT_EQ(Dom::Text(sign_out), "Sign Out");
  EXPECT_EQ(Dom::Attr(sign_out, "hx-delete"), "/api/auth/session");
  EXPECT_EQ(Dom::Attr(sign_out, "hx-target"), "body");
  // The answer replaces what the body holds, never the body itself.
  EXPECT_EQ(Dom::Attr(sign_out, "hx-swap"), "innerHTML");
}

// The back target passes through URL sanitising. Paths, colons inside a path and an upper-case
// https scheme are kept; javascript: and data: URLs are replaced by one fixed inert URL.
TEST(Navbar, BackLinkTargetIsSanitised) {
  const struct {
    std::string url, want;
  } cases[] = {
      {"/", "/"},
      {"/calls/a:b", "/calls/a:b"},
      {"HTTPS://example.com/x", "HTTPS://example.com/x"},
      {"javascript:alert(document.cookie)", "about:invalid#TemplFailedSanitizationURL"},
      {"data:text/html,<b>", "about:invalid#TemplFailedSanitizationURL"},
  };
  for (const auto& c : cases) {
    Dom dom(Render([&](html::Writer& w) { Navbar(w, "A", "a@b.c", true, c.url); }));
    // The first header region must hold exactly one link, labelled "Back" with one icon.
    Node start = Dom::Children(dom.ByTag("header").at(0)).at(0);
    const auto links = dom.ByTag("a", start);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(Dom::Attr(links[0], "href"), c.want) << c.url;
    EXPECT_EQ(Dom::Text(links[0]), "Back");
    EXPECT_EQ(dom.ByTag("svg", links[0]).size(), 1u);
  }
}

// SimpleHeader is not sticky, leaves both side regions empty, and keeps only the logo link to "/".
TEST(SimpleHeader, PlainBarWithLogoOnly) {
  Dom dom(Render([](html::Writer& w) { SimpleHeader(w); }));
  Node header = dom.ByTag("header").at(0);
  EXPECT_EQ(Dom::Attr(header, "class"), "navbar bg-surface-900 border-b border-surface-700");
  const auto regions = Dom::Children(header);
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_TRUE(Dom::Children(regions[0]).empty());
  EXPECT_TRUE(Dom::Children(regions[2]).empty());
  EXPECT_EQ(Dom::Attr(dom.ByTag("a", regions[1]).at(0), "href"), "/");
}

}  // namespace
}  // namespace quendra::pages
