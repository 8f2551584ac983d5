#include "routes/routes.h"

#include <mutex>

#include "routes/auth_flow.h"
#include "routes/links.h"
#include "routes/navigation.h"

namespace quendra::routes {

namespace {
std::mutex g_mu;
std::shared_ptr<core::SessionManager> g_session_manager;
}  // namespace

void SetSessionManager(std::shared_ptr<core::SessionManager> sm) {
  std::lock_guard lock(g_mu);
  g_session_manager = std::move(sm);
}

std::shared_ptr<core::SessionManager> GetSessionManager() {
  std::lock_guard lock(g_mu);
  return g_session_manager;
}

void LoadRoutes(server::Router& router, std::shared_ptr<core::SessionManager> sm) {
  SetSessionManager(std::move(sm));
  // In this order. Rows marked "(calls)" belong to the page and call
  // handlers and are added with them, each at its place in the order.
  router.Get("/", IndexGet);
  router.Get("/login", LoginGet);
  // (calls) GET  /home               HomeGet
  // (calls) GET  /copilot            CopilotGet
  router.Get("/account", AccountOpen);
  // (calls) GET  /calls/{id}         CallDetailGet
  router.Get("/recordings/{id}", RecordingToCallRedirect);
  router.Get("/app/calls/{id}", CallDetailRedirect);
  router.Get("/auth/start", AuthStartGet);
  router.Get("/auth/status", AuthStatusGet);
  router.Get("/auth/callback", AuthCallbackGet);
  router.Get("/api/open-external", OpenExternalURL);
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
  // (later)  GET    /api/copilot/ws                CopilotWS
  // (calls)  POST   /api/calls                     CreateCall
  // (calls)  GET    /api/calls                     ListCalls
  // (calls)  GET    /api/calls/{id}                GetCall
  // (calls)  POST   /api/calls/{id}/complete       CompleteCall
  // (calls)  POST   /api/calls/{id}/reprocess      ReprocessCall
  // (calls)  POST   /api/calls/{id}/cancel         CancelCall
  // (calls)  DELETE /api/calls/{id}                DeleteCall
  // (calls)  POST   /api/file-picker               FilePickerPost
}

}  // namespace quendra::routes
