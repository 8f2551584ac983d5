/*
 * Answers the start page, the sign-in page and the two older call addresses. The start page picks
 * /home or /login by whether an API key is held, and both older addresses share one helper that
 * rebuilds the id into /calls/{id}.
 */
#include "routes/navigation.h"

#include <string>

#include "base/log.h"
#include "pages/login.h"
#include "pages/path_segment.h"
#include "routes/auth_state.h"
#include "routes/page_response.h"

namespace quendra::routes {
namespace {

// Shared by both older addresses. `missing` is only the 400 text sent when the route gave an empty
// id, and nothing is redirected then.
void RedirectToCall(server::ResponseWriter& w, server::Request& r, std::string_view missing) {
  const std::string id = r.PathParam("id");
  if (id.empty()) {
    server::Error(w, missing, 400);
    return;
  }
  // The id was decoded from its segment; it goes back as one segment.
  server::Redirect(w, r, "/calls/" + pages::PathSegment(id), 302);
}

}  // namespace

void IndexGet(server::ResponseWriter& w, server::Request& r) {
  if (!GetAPIKey().empty()) {
    base::Log("IndexGet: User authenticated via API key, redirecting to home");
    server::Redirect(w, r, "/home", 303);
    return;
  }
  base::Log("IndexGet: Not authenticated, redirecting to login");
  server::Redirect(w, r, "/login", 303);
}

void LoginGet(server::ResponseWriter& w, server::Request& r) {
  (void)RenderPage(w, r, [](html::Writer& hw) { pages::Login(hw); });
}

void RecordingToCallRedirect(server::ResponseWriter& w, server::Request& r) {
  RedirectToCall(w, r, "Recording ID required");
}

void CallDetailRedirect(server::ResponseWriter& w, server::Request& r) {
  RedirectToCall(w, r, "Call ID required");
}

}  // namespace quendra::routes
