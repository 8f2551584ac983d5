#pragma once
// The route layer's links to the outside: the update notice's decision, the
// opening of website pages in the system browser, and the account page.

#include <string>
#include <string_view>

#include "server/http.h"

namespace quendra::routes {

// The application version; "dev" until start-up sets the build version.
std::string AppVersion();
void SetAppVersion(std::string version);

struct Semver {
  int major = 0;
  int minor = 0;
  int patch = 0;
  bool operator==(const Semver&) const = default;
};

// "client-v1.4.2" -> 1.4.2, "v2.0" -> 2.0.0, "1.5.5-beta" -> 1.5.5,
// "1.2.3.4" -> 1.2.3; a part that does not start with a digit reads 0.
Semver parseSemver(std::string_view text);
// True when `candidate` is strictly newer than `current`.
bool isNewerVersion(std::string_view candidate, std::string_view current);
// The newest client version, as the backend wrote it, when it is newer than
// ours; "" otherwise (and always while we are a "dev" build).
std::string GetUpdateAvailable();

// The only addresses /api/open-external opens: pages of the website.
std::string WebsitePrefix();

// Where to send the window back to after /account: the path (and query) of
// a Referer that is a page of this server, else "/home".
std::string LocalReturnPath(std::string_view referer, int port);

// `handler` only for requests from the program's own pages (see
// server::ForeignSource); any other gets 403 "Forbidden" and a log line, at
// most one a second. For the GETs that act: any page on any site could
// otherwise make them open the browser.
server::Handler OwnPagesOnly(server::Handler handler);

void OpenExternalURL(server::ResponseWriter& w, server::Request& r);
void AccountOpen(server::ResponseWriter& w, server::Request& r);

}  // namespace quendra::routes
