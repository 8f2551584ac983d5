#pragma once
// Whole pages that stand in for a page that cannot be shown.

#include <string_view>

#include "html/writer.h"

namespace quendra::pages {

// A failure with one way back (backURL is sanitised).
void ErrorPage(html::Writer& w, std::string_view title, std::string_view message,
               std::string_view backURL, std::string_view backLabel);

// The backend no longer accepts the key: asks the user to sign in again and
// clears the local sign-in as soon as it loads.
void SessionExpiredPage(html::Writer& w);

}  // namespace quendra::pages
