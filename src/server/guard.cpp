#include "server/guard.h"

#include <charconv>
#include <span>
#include <string>
#include <string_view>

#include "server/internal.h"

namespace quendra::server {
namespace {

// What follows one of `names` (any case) and ":<port>" at the start of
// `value` (a bare name when the port is HTTP's default), or nullopt when
// `value` starts with none of them. The rest keeps its case.
std::optional<std::string_view> AfterLoopback(std::string_view value,
                                              std::span<const std::string_view> names, int port) {
  char digits[16];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
  const std::string_view port_text(digits,
                                   ec == std::errc() ? static_cast<std::size_t>(end - digits) : 0);
  for (std::string_view name : names) {
    if (value.size() < name.size() || !EqualFold(value.substr(0, name.size()), name)) continue;
    std::string_view rest = value.substr(name.size());
    if (rest.starts_with(':') && rest.substr(1).starts_with(port_text)) {
      rest = rest.substr(1 + port_text.size());
      // ":5271" must not pass for port 52718, nor ":52718" for 5271.
      if (rest.empty() || rest[0] < '0' || rest[0] > '9') return rest;
    } else if (port == 80 && (rest.empty() || rest[0] != ':')) {
      return rest;
    }
  }
  return std::nullopt;
}

constexpr std::string_view kOwnNames[] = {"localhost", "127.0.0.1", "[::1]"};
constexpr std::string_view kOwnOrigins[] = {"http://localhost", "http://127.0.0.1", "http://[::1]"};

bool HostAllowed(std::string_view host, int port) {
  const auto rest = AfterLoopback(host, kOwnNames, port);
  return rest && rest->empty();
}

bool OriginAllowed(std::string_view origin, int port) {
  const auto rest = AfterLoopback(origin, kOwnOrigins, port);
  return rest && rest->empty();
}

// The first value of `name` that fails `ok`; nullptr when none does.
template <class Ok>
const std::string* FirstFailing(const Request& r, std::string_view name, Ok ok) {
  for (const auto& [key, value] : r.headers.Entries()) {
    if (EqualFold(key, name) && !ok(value)) return &value;
  }
  return nullptr;
}

}  // namespace

bool Permitted(const Request& r, int port) {
  if (!HostAllowed(r.host, port)) return false;
  const bool check_origin = (r.method != "GET" && r.method != "HEAD") || r.headers.Has("Upgrade");
  auto own = [port](std::string_view origin) { return OriginAllowed(origin, port); };
  // Each Origin line counts: a second one may not hide behind a good first.
  return !check_origin || FirstFailing(r, "Origin", own) == nullptr;
}

std::optional<std::string_view> OwnReference(std::string_view ref, int port) {
  std::optional<std::string_view> rest = ref;
  if (!ref.starts_with('/')) {
    rest = AfterLoopback(ref, kOwnOrigins, port);
    if (!rest) return std::nullopt;
    if (rest->empty()) return std::string_view("/");
    if (!rest->starts_with('/') && !rest->starts_with('?') && !rest->starts_with('#'))
      return std::nullopt;
  }
  // "//host" and "/\host" name another host to a browser.
  if (rest->starts_with("//") || rest->starts_with("/\\")) return std::nullopt;
  return rest;
}

std::string ForeignSource(const Request& r, int port) {
  auto note = [](std::string_view name, const std::string& value) {
    return std::string(name) + ": " + value;
  };
  // What the browser says of the page that made the request: our own
  // ("same-origin"), or none at all (the user typed or chose the address).
  if (const std::string* site = FirstFailing(r, "Sec-Fetch-Site", [](std::string_view v) {
        return v == "same-origin" || v == "none";
      })) {
    return note("Sec-Fetch-Site", *site);
  }
  if (const std::string* origin = FirstFailing(
          r, "Origin", [port](std::string_view o) { return OriginAllowed(o, port); })) {
    return note("Origin", *origin);
  }
  // An empty Referer names no page at all.
  if (const std::string* referer = FirstFailing(r, "Referer", [port](std::string_view v) {
        return v.empty() || OwnReference(v, port).has_value();
      })) {
    return note("Referer", *referer);
  }
  return "";
}

}  // namespace quendra::server
