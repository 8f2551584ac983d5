#include "server/guard.h"

#include <initializer_list>
#include <string>

#include "server/internal.h"

namespace quendra::server {
namespace {

bool HostAllowed(std::string_view host, int port) {
  const std::string h = ToLower(host);
  const std::string suffix = ":" + std::to_string(port);
  for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (h == name + suffix || (port == 80 && h == name)) return true;
  }
  return false;
}

bool OriginAllowed(std::string_view origin, int port) {
  const std::string o = ToLower(origin);
  const std::string suffix = ":" + std::to_string(port);
  for (const char* name : {"http://localhost", "http://127.0.0.1", "http://[::1]"}) {
    if (o == name + suffix || (port == 80 && o == name)) return true;
  }
  return false;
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
