#pragma once
// The document shell and the top bars shared by every page.

#include <string_view>

#include "html/writer.h"

namespace quendra::pages {

// The whole document: head, then the render's child inside the body, then
// the notification container.
void Layout(html::Writer& w);

// The sticky top bar of the signed-in pages: optional back link, logo, user
// menu (account settings, sign out).
void Navbar(html::Writer& w, std::string_view userName, std::string_view userEmail, bool showBack,
            std::string_view backURL);

// The plain top bar of the sign-in page.
void SimpleHeader(html::Writer& w);

// Renders `content` as the child of Layout: the way every page is built.
template <class Content>
void InLayout(html::Writer& w, const Content& content) {
  w.WithChild(content, [](html::Writer& inner) { Layout(inner); });
}

}  // namespace quendra::pages
