#pragma once
// The backend base URL of the route layer, from which every backend address
// (REST requests, pages opened in the browser) is built.

#include <string>
#include <string_view>

namespace quendra::routes {

// The backend's origin when the configuration names none (a build setting).
inline constexpr std::string_view kDefaultAPIBaseURL = "https://api.sorvane.com";

// Set at start-up before the server runs; a trailing slash is dropped so
// that paths, which begin with "/", never double it.
std::string apiBaseURL();
void SetAPIBaseURL(std::string_view url);

}  // namespace quendra::routes
