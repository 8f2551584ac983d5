#pragma once
// The simulator's REST side as the tests see it.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/sim_process.h"

namespace quendra::testing {

// "ws://127.0.0.1:PORT/ws/realtime" -> "http://127.0.0.1:PORT".
inline std::string APIBase(const SimProcess& sim) {
  std::string url = sim.realtime_url();
  url = url.substr(0, url.find("/ws/"));
  return "http://" + url.substr(std::string("ws://").size());
}

// The next REST request the simulator recorded.
inline std::optional<nlohmann::json> NextRequest(SimProcess& sim) {
  return sim.Await(Is("rest", "request"));
}

}  // namespace quendra::testing
