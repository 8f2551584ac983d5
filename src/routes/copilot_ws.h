#pragma once
// The copilot page's live channel: a WebSocket over which the page's actions
// come in as JSON requests and HTML fragments go out in envelopes.
//
// Per connection: a CopilotState, a write lock, a cancellation signal and two
// tasks. The reader runs on the handler's own thread; the event task
// (forwardRealtimeEvents) is a thread of its own, joined before the handler
// returns.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "core/session_manager.h"
#include "routes/copilot_events.h"
#include "routes/copilot_state.h"
#include "routes/realtime_follower.h"
#include "server/http.h"

namespace quendra::routes {

// The page's requests are a handful of short values; a larger message is not
// one of ours: the connection refuses it as soon as its frame header shows
// the size, closing with code 1009, and nothing of it is read.
inline constexpr size_t kMaxClientMessageSize = 64 * 1024;

// The cookie that remembers the user's own speaker across reloads.
inline constexpr std::string_view kYouSpeakerCookie = "quendra_you_speaker";

// A message from the page. Unknown keys are ignored; a member of the wrong
// JSON type makes the message undecodable; null reads as absent.
struct ClientMessage {
  std::string Type;
  std::string RequestID;
  std::string Event;
  std::map<std::string, std::string> Headers;
  nlohmann::json Values = nlohmann::json::object();
  std::string Path;
  std::string ID;
};

// Decodes one message of the page (depth-bounded parse). nullopt and a
// description in `err` when it is not valid JSON or a member has the wrong type.
std::optional<ClientMessage> DecodeClientMessage(std::string_view data, std::string* err);

// The envelope's JSON text: keys in the order channel, format, target, swap,
// payload, request_id; empty ones left out except the payload.
std::string EncodeEnvelope(const HTMXEnvelope& envelope);

// The You-speaker cookie script: the id percent-encoded as the cookie's value
// (so that no ";" in it starts an attribute of the cookie), then
// JSON-encoded with <, >, &, U+2028 and U+2029 escaped, so no id can end the
// script element or the string.
std::string YouSpeakerCookieScript(std::string_view speakerId);
// The speaker id the cookie's value holds: percent-decoded; a value that
// does not decode (written before values were encoded) as it is.
std::string YouSpeakerFromCookie(std::string_view value);

// GET /api/copilot/ws: upgrades and serves the connection until it ends.
void CopilotWS(server::ResponseWriter& w, server::Request& r);

// The event task: follows `sm`'s realtime events through `follower` while
// copilot sessions run (a start wakes it; a page opened during a session
// subscribes on the next 500 ms poll) and applies each to `state`, until
// `out.ctx` ends. Returns at once when `sm` is null.
void forwardRealtimeEvents(const std::shared_ptr<core::SessionManager>& sm,
                           RealtimeFollower& follower, CopilotState& state,
                           const CopilotOutlet& out);

}  // namespace quendra::routes
