#pragma once
// The server's guard against DNS rebinding and cross-site requests.
// Internal to the server.

#include "server/http.h"

namespace quendra::server {

// Whether `r` may reach the handler of a server on `port`: its Host must be
// one of our own names with that port, and an Origin on anything but a plain
// GET or HEAD, or on an upgrade, must be one of our own origins.
bool Permitted(const Request& r, int port);

}  // namespace quendra::server
