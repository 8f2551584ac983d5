#pragma once
// Fixed addresses of the product's public website. The sign-in page links to
// its pages; the route that opens external pages accepts only addresses below
// kWebsiteOrigin + "/".

#include <string_view>

namespace quendra::pages {

inline constexpr std::string_view kWebsiteOrigin = "https://sorvane.com";
inline constexpr std::string_view kWebsiteHost = "sorvane.com";
// Where the update notice sends the user for a newer release.
inline constexpr std::string_view kLatestReleaseURL =
    "https://github.com/sorvane/sorvane-desktop/releases/latest";

}  // namespace quendra::pages
