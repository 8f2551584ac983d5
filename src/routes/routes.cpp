/*
 * Holds the one session manager the handlers share and builds the route table. The manager sits in
 * a mutex-guarded shared pointer: SetSessionManager replaces it and GetSessionManager hands each
 * caller its own reference. A handler therefore keeps its manager alive while it runs, even if
 * another is stored meanwhile. LoadRoutes stores the manager first, then registers every path in
 * the table's order.
 */
#include "routes/routes.h"

#include <mutex>

#include "routes/auth_flow.h"
#include "routes/auth_state.h"
#include "routes/calls.h"
#include "routes/copilot_ws.h"
#include "routes/links.h"
#include "routes/navigation.h"

namespace quendra::routes {

namespace {
// Guards g_session_manager; the pointer is read and replaced only under this lock.
std::mutex g_mu;
std::shared_ptr<core::SessionManager> g_session_manager;
}  // namespace

// The key reader is installed before the manager is published, so no handler can fetch a manager
// without it. A null manager is still stored, and handlers then answer 500.
void SetSessionManager(std::shared_ptr<core::SessionManager> sm) {
  // The manager reads the signed-in user's key where it is held.
  if (sm) sm->SetAPIKeyReader(GetAPIKey);
  std::lock_guard lock(g_mu);
  g_session_manager = std::move(sm);
}

std::shared_ptr<core::SessionManager> GetSessionManager() {
  std::lock_guard lock(g_mu);
  return g_session_manager;
}

void LoadRoutes(server::Router& router, std::shared_ptr<core::SessionManager> sm) {
  SetSessionManager(std::move(sm));
  // In this order.
  router.Get("/", IndexGet);
  router.Get("/login", LoginGet);
  router.Get("/home", HomeGet);
  router.Get("/copilot", CopilotGet);
  // Only /account, /auth/start and /api/open-external go through OwnPagesOnly before their
  // handler.
  router.Get("/account", OwnPagesOnly(AccountOpen));
  router.Get("/calls/{id}", CallDetailGet);
  router.Get("/recordings/{id}", RecordingToCallRedirect);
  router.Get("/app/calls/{id}", CallDetailRedirect);
  router.Get("/auth/start", OwnPagesOnly(AuthStartGet));
  router.Get("/auth/status", AuthStatusGet);
  router.Get("/auth/callback", AuthCallbackGet);
  router.Get("/api/open-external", OwnPagesOnly(OpenExternalURL));
  router.Post("/api/auth/session", AuthSessionPost);
  router.Delete("/api/auth/session", AuthSessionDelete);
  router.Post("/api/recording/start", RecordingStartPost);
  router.Post("/api/recording/stop", RecordingStopPost);
  router.Post("/api/monitoring/start", MonitoringStartPost);
  router.Post("/api/monitoring/stop", MonitoringStopPost);
  router.Post("/api/copilot/start", CopilotStartPost);
  router.Post("/api/copilot/stop", CopilotStopPost);
  router.Post("/api/copilot/update-you", UpdateYouPost);
  router.Post("/api/copilot/update-ratio", UpdateRatioPost);
  router.Get("/api/telemetry/stream", TelemetrySSE);
  router.Get("/api/copilot/ws", CopilotWS);
  router.Post("/api/calls", CreateCall);
  router.Get("/api/calls", ListCalls);
  router.Get("/api/calls/{id}", GetCall);
  router.Post("/api/calls/{id}/complete", CompleteCall);
  router.Post("/api/calls/{id}/reprocess", ReprocessCall);
  router.Post("/api/calls/{id}/cancel", CancelCall);
  router.Delete("/api/calls/{id}", DeleteCall);
  router.Post("/api/file-picker", FilePickerPost);
}

}  // namespace quendra::routes
