// The call detail page.

#include <string>

#include "base/log.h"
#include "base/log_every.h"
#include "pages/call_detail.h"
#include "pages/error_pages.h"
#include "pages/path_segment.h"
#include "routes/auth_state.h"
#include "routes/calls.h"
#include "routes/page_response.h"
#include "util/api_client.h"

namespace quendra::routes {

namespace {

// Renders the shared error page with a way back to /home; whatever RenderPage returns is dropped,
// as for every page this handler answers.
void ShowError(server::ResponseWriter& w, const server::Request& r, std::string_view title,
               std::string_view message) {
  (void)RenderPage(w, r, [&](html::Writer& hw) {
    pages::ErrorPage(hw, title, message, "/home", "Back to Home");
  });
}

}  // namespace

void CallDetailGet(server::ResponseWriter& w, server::Request& r) {
  // Both a key and a profile are needed: the sign-in file may restore a key whose user is null,
  // and that case also goes to /login. A 303 makes the browser follow with a GET.
  if (!IsAuthenticated()) {
    base::Log("CallDetailGet: Not authenticated, redirecting to login");
    return server::Redirect(w, r, "/login", 303);
  }
  auto user = GetCurrentUser();
  if (!user) {
    base::Log("CallDetailGet: No user info, redirecting to login");
    return server::Redirect(w, r, "/login", 303);
  }
  const std::string id = r.PathParam("id");
  if (id.empty()) return ShowError(w, r, "Invalid Request", "No call ID provided.");
  // The greeting falls back to the email when the profile has no name.
  const std::string name = user->Name.empty() ? user->Email : user->Name;

  auto client = util::NewAPIClient(apiBaseURL());
  // The id goes through pages::PathSegment before it joins the backend path.
  util::APIResult res = client->Request("GET", "/api/calls/" + pages::PathSegment(id), std::nullopt,
                                        &r.headers.Entries());
  // No answer at all (a transport error or no response) is shown as a connection problem, not as a
  // backend status.
  if (res.error || !res.response) {
    base::Log("Failed to fetch call: {}",
              base::LogText(res.error ? res.error.text() : std::string("no answer")));
    return ShowError(w, r, "Connection Error",
                     "Failed to connect to the server. Please check your internet connection.");
  }
  const int status = res.response->status;
  if (status == 401) {
    base::Log("API returned 401 - session expired or API key revoked");
    // The key this request carried is passed, so ClearSession forgets the sign-in only while it is
    // still that key; a sign-in made meanwhile stands.
    ClearSession(res.sent_key);
    return (void)RenderPage(w, r, [](html::Writer& hw) { pages::SessionExpiredPage(hw); });
  }
  if (status == 404) {
    base::Log("Call not found: {}", base::LogText(id));
    return ShowError(w, r, "Call Not Found", "This call may have been deleted or doesn't exist.");
  }
  if (status != 200) {
    base::Log("Failed to fetch call: status {}", status);
    return ShowError(w, r, "Something Went Wrong", "We couldn't load this call. Please try again.");
  }

  std::string err;
  // The body is moved into the decoder and not read again here.
  auto decoded = DecodeCallDetail(std::move(res.body), &err);
  // The content polls this page while a call is in processing, and any
  // request can ask for it again: a backend answer that cannot be read is
  // logged one line a second at most, the latest cause with the count since
  // the last line.
  if (!decoded) {
    static base::LogLineEvery unreadable;
    unreadable.Note("Failed to parse call response: " + base::LogText(err));
    return server::Error(w, "Failed to parse call", 500);
  }
  // A fault in the analysis or confidence part only leaves that part out of the page; each kind
  // has its own limiter, so one kind's lines never hide another's.
  if (!decoded->analysis_error.empty()) {
    static base::LogLineEvery unreadableAnalysis;
    unreadableAnalysis.Note("Failed to parse analysis JSON: " +
                            base::LogText(decoded->analysis_error));
  }
  if (!decoded->confidence_error.empty()) {
    static base::LogLineEvery unreadableConfidence;
    unreadableConfidence.Note("Failed to parse confidence JSON: " +
                              base::LogText(decoded->confidence_error));
  }
  const pages::CallDetail& detail = decoded->detail;
  // A request marked by the HX-Request header gets only the call's content for its poll, not the
  // whole page with the user's name and email.
  if (r.Header("HX-Request") == "true") {
    return (void)RenderPage(w, r, [&](html::Writer& hw) { pages::CallContentPartial(hw, detail); });
  }
  (void)RenderPage(w, r,
                   [&](html::Writer& hw) { pages::CallDetailPage(hw, detail, name, user->Email); });
}

}  // namespace quendra::routes
