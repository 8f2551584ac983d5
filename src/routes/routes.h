#pragma once
// The local HTTP route layer: the route table and the handlers of the
// session engine (session control, telemetry stream).

#include <memory>

#include "core/session_manager.h"
#include "server/http.h"
#include "server/router.h"

namespace quendra::routes {

// The one session manager the handlers drive; set once at start-up, before
// any route is registered.
void SetSessionManager(std::shared_ptr<core::SessionManager> sm);
std::shared_ptr<core::SessionManager> GetSessionManager();

// SetSessionManager, then every route of the table in its order.
void LoadRoutes(server::Router& router, std::shared_ptr<core::SessionManager> sm);

// Session control (form POSTs answering small JSON objects).
void RecordingStartPost(server::ResponseWriter& w, server::Request& r);
void RecordingStopPost(server::ResponseWriter& w, server::Request& r);
void MonitoringStartPost(server::ResponseWriter& w, server::Request& r);
void MonitoringStopPost(server::ResponseWriter& w, server::Request& r);
void CopilotStartPost(server::ResponseWriter& w, server::Request& r);
void CopilotStopPost(server::ResponseWriter& w, server::Request& r);
void UpdateYouPost(server::ResponseWriter& w, server::Request& r);
void UpdateRatioPost(server::ResponseWriter& w, server::Request& r);

// The telemetry event stream: levels and state every 200 ms, and the
// realtime events of a running copilot session.
void TelemetrySSE(server::ResponseWriter& w, server::Request& r);

// Whether a number is neither NaN nor infinite.
bool isFinite(double v);
// The telemetry message's JSON object.
std::string TelemetryJSON(const core::SessionManager& sm);

// Form rules shared by the handlers.
bool ParseFlag(const std::string& v);        // exactly "true" or "1"
int ParseMaxSpeakers(const std::string& v);  // 1..6, else 4

}  // namespace quendra::routes
