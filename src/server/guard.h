#pragma once
// The server's guards against DNS rebinding and cross-site requests: the
// one every request passes, and the stricter one of the routes that act on a
// plain GET.

#include <optional>
#include <string>
#include <string_view>

#include "server/http.h"

namespace quendra::server {

// Whether `r` may reach the handler of a server on `port`: its Host must be
// one of our own names with that port, and every Origin on anything but a
// plain GET or HEAD, or on an upgrade, must be one of our own origins.
bool Permitted(const Request& r, int port);

// Whether a reference (a Referer, a return address) stays on this server:
// the part after our own origin ("http://localhost:PORT/x?y" -> "/x?y", the
// bare origin -> "/"), or a local path as it is ("/x"); nullopt for anything
// else, and for a path a browser reads as another host ("//host", "/\host").
std::optional<std::string_view> OwnReference(std::string_view ref, int port);

// Why `r` does not come from one of our own pages, as "Name: value" of the
// header that tells: a Sec-Fetch-Site other than "same-origin" or "none", an
// Origin that is not ours, or a Referer that does not stay on this server.
// "" when none of them is there to tell, or all of them are ours.
std::string ForeignSource(const Request& r, int port);

}  // namespace quendra::server
