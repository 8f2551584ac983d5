/*
 * Keeps the app's version under a lock and compares it with the latest client version to tell
 * whether an update is available. Also serves three small pieces: a guard that refuses requests
 * from other sites, a route that opens the website's pages in the browser, and the
 * account-settings opener, which sends the window back to the page it came from. Version texts are
 * read leniently: a "client-v", "client-" or "v" prefix is dropped and each of three parts is its
 * leading digits.
 */
#include "routes/links.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/log_every.h"
#include "pages/site.h"
#include "routes/api_base.h"
#include "routes/auth_flow.h"
#include "routes/auth_state.h"
#include "server/guard.h"

namespace quendra::routes {
namespace {

std::mutex g_version_mu;
std::string g_app_version = "dev";

std::string_view CutPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix ? s.substr(prefix.size()) : s;
}

// Leading decimal digits; 0 when there are none. Saturates instead of
// overflowing on absurdly long digit runs.
int LeadingNumber(std::string_view piece) {
  // n is a long long, so n*10 plus a digit cannot overflow while n is at most INT_MAX; for example
  // "12abc" gives 12 and "abc" gives 0.
  long long n = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(n);
}

// A path of this server (OwnReference has refused those that name another
// host) with nothing that could break the Location line.
bool IsLocalPath(std::string_view p) {
  // Control characters and DEL could split or end the Location header; bytes above 0x7f pass.
  if (!p.starts_with('/')) return false;
  for (unsigned char c : p) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::string AppVersion() {
  std::lock_guard lock(g_version_mu);
  return g_app_version;
}

void SetAppVersion(std::string version) {
  std::lock_guard lock(g_version_mu);
  g_app_version = std::move(version);
}

Semver parseSemver(std::string_view text) {
  text = CutPrefix(text, "client-v");
  text = CutPrefix(text, "client-");
  text = CutPrefix(text, "v");
  int parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    if (i == 2 || dot == std::string_view::npos) {
      parts[i] = LeadingNumber(text);
      break;
    }
    parts[i] = LeadingNumber(text.substr(0, dot));
    text = text.substr(dot + 1);
  }
  return Semver{parts[0], parts[1], parts[2]};
}

bool isNewerVersion(std::string_view candidate, std::string_view current) {
  const Semver a = parseSemver(candidate), b = parseSemver(current);
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  // Only a strictly greater version is newer; equal versions give false.
  return a.patch > b.patch;
}

std::string GetUpdateAvailable() {
  const std::string latest = GetLatestClientVersion();
  const std::string current = AppVersion();
  // A "dev" build or an unknown latest version never reports an update.
  if (latest.empty() || current == "dev") return "";
  return isNewerVersion(latest, current) ? latest : "";
}

std::string WebsitePrefix() { return std::string(pages::kWebsiteOrigin) + "/"; }

std::string LocalReturnPath(std::string_view referer, int port) {
  if (referer.empty()) return "/home";
  std::optional<std::string_view> rest = server::OwnReference(referer, port);
  if (!rest) return "/home";
  // A fragment is the browser's own business.
  rest = rest->substr(0, rest->find('#'));
  return IsLocalPath(*rest) ? std::string(*rest) : "/home";
}

server::Handler OwnPagesOnly(server::Handler handler) {
  return [handler = std::move(handler)](server::ResponseWriter& w, server::Request& r) {
    const std::string foreign = server::ForeignSource(r, LocalPort());
    // An empty answer from ForeignSource means the request came from this server's own pages.
    if (foreign.empty()) return handler(w, r);
    // Any page on any site can send these requests, as often as it likes:
    // one line a second tells what happens without flooding the log.
    static base::LogLineEvery refusals([](const std::string& last, uint64_t n) {
      // When n is above 1 the line adds the n-1 refusals noted since the previous line.
      base::Log("{}{}", last,
                n > 1 ? fmt::format(", {} more refused since the last such line", n - 1) : "");
    });
    refusals.Note(fmt::format("Refused {} {} from another site ({})", base::LogText(r.method),
                              base::LogText(r.path), base::LogText(foreign)));
    server::Error(w, "Forbidden", 403);
  };
}

void OpenExternalURL(server::ResponseWriter& w, server::Request& r) {
  const std::string url = r.Query("url");
  if (url.empty()) {
    server::Error(w, "Missing url parameter", 400);
    return;
  }
  const std::string prefix = WebsitePrefix();
  // The prefix ends in '/', so a host whose name only begins with the site's origin text does not
  // match.
  if (url.compare(0, prefix.size(), prefix) != 0) {
    server::Error(w, "Invalid URL", 400);
    return;
  }
  if (std::string err = openBrowser(url); !err.empty()) {
    base::Log("Failed to open external URL: {}", base::LogText(err));
    server::Error(w, "Failed to open browser", 500);
    return;
  }
  w.WriteHeader(200);
}

void AccountOpen(server::ResponseWriter& w, server::Request& r) {
  const std::string settings = apiBaseURL() + "/app/settings";
  // Worked out before the browser is opened, so the redirect and the by-hand page both return to
  // the same place.
  const std::string back = LocalReturnPath(r.Header("Referer"), LocalPort());
  if (std::string err = openBrowser(settings); !err.empty()) {
    base::Log("Failed to open browser: {}", base::LogText(err));
    // The window shows this answer, and has no back button of its own.
    AnswerOpenByHand(w, {.address = settings,
                         .sentence = "Open this address in your browser to see your account "
                                     "settings:",
                         .back_href = back,
                         .back_label = "Back"});
    return;
  }
  // 303 makes the browser follow with a GET of the return path.
  server::Redirect(w, r, back, 303);
}

}  // namespace quendra::routes
