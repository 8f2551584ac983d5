#pragma once
// Internal to the WebSocket client: what the dial needs of the opening
// handshake besides Conn::handshake itself (the upgrade request, the 101
// response checks and the accept key live in handshake.cpp). Pure functions,
// safe from any thread.

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/ws/conn.h"
#include "net/ws/transport.h"

namespace quendra::net::ws::detail {

// Checks the URL and the extra headers before anything is dialled.
Error CheckDialArgs(std::string_view url_text, const Headers& headers, Url* url);

// The whole dial, handshake response included, has one deadline.
Deadline DialDeadline(const base::ContextPtr& ctx);

}  // namespace quendra::net::ws::detail
