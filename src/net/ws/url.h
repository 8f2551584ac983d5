#pragma once
// Internal to the WebSocket client: the URL helpers the dial shares with the
// URL parser (ParseUrl, hostPort and hostOnly are declared in conn.h). Pure
// functions, safe from any thread.

#include <string>
#include <string_view>

namespace quendra::net::ws::detail {

// Splits "host:port" / "[v6]:port" for the resolver.
void SplitHostPort(const std::string& hp, std::string* host, std::string* port);

}  // namespace quendra::net::ws::detail
