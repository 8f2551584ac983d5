// The copilot page: microphones, playbooks and whether a session runs.

#include <string>

#include "base/log.h"
#include "base/log_every.h"
#include "capture/screencapturekit/microphones.h"
#include "pages/copilot.h"
#include "pages/error_pages.h"
#include "routes/auth_state.h"
#include "routes/calls.h"
#include "routes/page_response.h"
#include "routes/routes.h"
#include "util/api_client.h"

namespace quendra::routes {

// The fallback list used whenever the playbook fetch fails, answers other than 200, cannot be
// decoded or decodes to no playbooks; a fresh copy is built on each call.
std::vector<pages::Playbook> defaultPlaybooks() {
  return {
      {"default-discovery",
       "Discovery Call",
       "discovery",
       true,
       {"Understand their current situation", "Identify pain points", "Quantify the impact",
        "Discuss timeline & urgency", "Identify decision makers", "Lock next step"},
       0.35},
      {"default-demo",
       "Product Demo",
       "demo",
       true,
       {"Recap discovery findings", "Show relevant features", "Connect to their pain",
        "Get feedback", "Address objections", "Lock next step"},
       0.6},
      {"default-pricing",
       "Pricing Discussion",
       "pricing",
       true,
       {"Confirm requirements", "Present pricing", "Address budget concerns",
        "Identify decision process", "Get commitment"},
       0.5},
  };
}

std::vector<pages::AudioDevice> loadMicDevices() {
  auto listed = capture::screencapturekit::ListMicrophones();
  std::vector<pages::AudioDevice> devices;
  // A listing error leaves the device list empty, so the page still renders, just without
  // microphones to pick.
  if (!listed.error.empty()) {
    base::Log("Failed to list microphone devices: {}", base::LogText(listed.error));
    return devices;
  }
  devices.reserve(listed.microphones.size());
  for (const auto& mic : listed.microphones) devices.push_back({mic.UID, mic.Name});
  return devices;
}

// Every path answers a playbook list, the defaults when nothing usable came back. The status is 0
// when no response arrived, and the error is set only then. The key that was sent travels back so
// the caller can clear that very session.
PlaybooksResult loadPlaybooks() {
  auto client = util::NewAPIClient(apiBaseURL());
  util::APIResult res = client->Request("GET", "/api/playbooks?active=true", std::nullopt, nullptr);
  // A call that reports no error but has no response is treated as failed, under its own error
  // text.
  if (res.error || !res.response) {
    base::Error err = res.error ? res.error : base::Error("no answer");
    base::Log("Failed to fetch playbooks: {}", base::LogText(err.text()));
    return {defaultPlaybooks(), 0, err, res.sent_key};
  }
  // A 401 also lands here; this function only logs it and hands the status up, and CopilotGet
  // decides to end the session.
  if (res.response->status != 200) {
    base::Log("Failed to fetch playbooks: status {}", res.response->status);
    return {defaultPlaybooks(), res.response->status, {}, res.sent_key};
  }
  std::string err;
  auto decoded = DecodePlaybooks(std::move(res.body), &err);
  if (!decoded) {
    // Every load of the copilot page asks again: one line a second at most,
    // the latest cause with the count since the last line.
    static base::LogLineEvery unreadable;
    unreadable.Note("Failed to parse playbooks: " + base::LogText(err));
    return {defaultPlaybooks(), 200, {}, res.sent_key};
  }
  // An empty decoded list is treated like a failure and gets the defaults, so the page never shows
  // zero playbooks.
  if (decoded->empty()) return {defaultPlaybooks(), 200, {}, res.sent_key};
  return {std::move(*decoded), 200, {}, res.sent_key};
}

// Both login checks redirect with 303 before any device or playbook work is done.
void CopilotGet(server::ResponseWriter& w, server::Request& r) {
  if (!IsAuthenticated()) {
    base::Log("CopilotGet: Not authenticated, redirecting to login");
    return server::Redirect(w, r, "/login", 303);
  }
  auto user = GetCurrentUser();
  if (!user) {
    base::Log("CopilotGet: No user info, redirecting to login");
    return server::Redirect(w, r, "/login", 303);
  }
  const std::string name = user->Name.empty() ? user->Email : user->Name;
  const std::vector<pages::AudioDevice> devices = loadMicDevices();
  PlaybooksResult loaded = loadPlaybooks();
  // A transport error is only logged, and the page renders with the default playbooks. A 401
  // clears the session for the key the request used and shows the expired page instead of the
  // copilot.
  if (loaded.error) {
    base::Log("Failed to load playbooks: {}", base::LogText(loaded.error.text()));
  } else if (loaded.status == 401) {
    base::Log("API returned 401 - session expired or API key revoked");
    ClearSession(loaded.sent_key);
    return (void)RenderPage(w, r, [](html::Writer& hw) { pages::SessionExpiredPage(hw); });
  }
  auto sm = GetSessionManager();
  // No session manager counts as no active session.
  const bool active = sm && sm->Active();
  if (active) base::Log("CopilotGet: Active session detected on page load, showing active panel");
  (void)RenderPage(w, r, [&](html::Writer& hw) {
    pages::Copilot(hw, name, user->Email, active, loaded.playbooks, devices);
  });
}

}  // namespace quendra::routes
