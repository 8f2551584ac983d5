#include "server/guard.h"

#include <initializer_list>
#include <string>
#include <string_view>

#include "server/internal.h"

namespace quendra::server {
namespace {

// True when `value` (any case) is one of `names` followed by ":<port>", or
// a bare name when the port is HTTP's default.
bool IsLoopbackWithPort(std::string_view value, std::initializer_list<std::string_view> names, int port) {
  const std::string v = ToLower(value);
  const std::string portText = std::to_string(port);
  for (std::string_view name : names) {
    if (!std::string_view(v).starts_with(name)) continue;
    const std::string_view rest = std::string_view(v).substr(name.size());
    if (rest.empty() ? port == 80 : rest.size() == portText.size() + 1 && rest[0] == ':' && rest.substr(1) == portText) {
      return true;
    }
  }
  return false;
}

bool HostAllowed(std::string_view host, int port) {
  return IsLoopbackWithPort(host, {"localhost", "127.0.0.1", "[::1]"}, port);
}

bool OriginAllowed(std::string_view origin, int port) {
  return IsLoopbackWithPort(origin, {"http://localhost", "http://127.0.0.1", "http://[::1]"}, port);
}

}  // namespace

// DNS rebinding and cross-site requests: only our own host names, and only
// our own pages may send anything but a plain GET or open a WebSocket.
bool Permitted(const Request& r, int port) {
  if (!HostAllowed(r.host, port)) return false;
  const bool check_origin = (r.method != "GET" && r.method != "HEAD") || r.headers.Has("Upgrade");
  if (check_origin && r.headers.Has("Origin") && !OriginAllowed(r.headers.Get("Origin"), port)) return false;
  return true;
}

}  // namespace quendra::server
