#pragma once
// The sign-in page: a user who is not signed in sees it in the window.

#include "html/writer.h"

namespace quendra::pages {

// Fixed markup: no user data.
void Login(html::Writer& w);

}  // namespace quendra::pages
