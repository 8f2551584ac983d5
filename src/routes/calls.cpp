// The calls dashboard and the relays of the pages' call actions.

#include "routes/calls.h"

#include <optional>
#include <string>

#include "base/json_shape.h"
#include "base/log.h"
#include "base/log_every.h"
#include "pages/error_pages.h"
#include "pages/home.h"
#include "pages/path_segment.h"
#include "routes/auth_state.h"
#include "routes/links.h"
#include "routes/page_response.h"
#include "util/api_client.h"

namespace quendra::routes {

namespace {

constexpr std::string_view kDeleteSuccess = R"({"success":true})";
constexpr std::string_view kDeleteFailure = R"({"success":false})";

std::string DisplayName(const AuthUser& user) { return user.Name.empty() ? user.Email : user.Name; }

// A status the response writer can carry; anything else counts as a failed
// backend call.
bool Relayable(int status) { return status >= 200 && status <= 999; }

std::string CallPath(std::string_view id, std::string_view suffix = {}) {
  return "/api/calls/" + pages::PathSegment(id) + std::string(suffix);
}

struct Relay {
  std::string_view method;
  std::string_view path_suffix;  // after the id ("" for the call itself)
  bool with_id;
  bool with_body;
  std::string_view log_line;  // "{}" is the id where there is one
  std::string_view failure_log;
  std::string_view failure_text;
};

void RunRelay(const Relay& relay, server::ResponseWriter& w, server::Request& r) {
  std::string id;
  std::string path = "/api/calls";
  if (relay.with_id) {
    id = r.PathParam("id");
    if (id.empty()) return server::Error(w, "Call ID required", 400);
    base::Log(fmt::runtime(relay.log_line), base::LogText(id));
    path = CallPath(id, relay.path_suffix);
  } else {
    base::LogLine(relay.log_line);
  }
  std::optional<util::RequestBody> body;
  // An empty page body sends none; anything else must be JSON to be passed on.
  if (relay.with_body && !r.body.empty()) body = util::RequestBody::Raw(r.body);
  auto client = util::NewAPIClient(apiBaseURL());
  util::APIResult res = client->Request(relay.method, path, body, &r.headers.Entries());
  base::Error err = res.error;
  if (!err && res.response && !Relayable(res.response->status)) {
    err = base::Error("unexpected status " + std::to_string(res.response->status));
  }
  if (err || !res.response) {
    if (!err) err = base::Error("no answer");
    base::Log(fmt::runtime(relay.failure_log), base::LogText(err.text()));
    return server::Error(w, relay.failure_text, 500);
  }
  // The body is the backend's, whatever it holds: labelled JSON, it must
  // never be read as a page or a script of ours.
  w.Header().Set("X-Content-Type-Options", "nosniff");
  server::WriteJSON(w, res.response->status, res.body);
}

}  // namespace

void HomeGet(server::ResponseWriter& w, server::Request& r) {
  if (!IsAuthenticated()) {
    base::Log("HomeGet: Not authenticated, redirecting to login");
    return server::Redirect(w, r, "/login", 303);
  }
  auto user = GetCurrentUser();
  if (!user) {
    base::Log("HomeGet: No user info, redirecting to login");
    return server::Redirect(w, r, "/login", 303);
  }
  auto client = util::NewAPIClient(apiBaseURL());
  util::APIResult res = client->Request("GET", "/api/calls", std::nullopt, nullptr);
  const std::string name = DisplayName(*user);

  pages::List<pages::Call> calls;
  // Set when the list could not be fetched: the page then says so, as an
  // account without calls would otherwise greet the user.
  std::optional<pages::CallsUnavailable> unavailable;
  using Reason = pages::CallsUnavailable::Reason;
  if (res.error || !res.response) {
    base::Log("Failed to fetch calls: {}",
              base::LogText(res.error ? res.error.text() : std::string("no answer")));
    if (res.error.kind() == base::Error::Kind::kTimeout) {
      unavailable = pages::CallsUnavailable{Reason::kTimedOut};
    } else if (res.response) {
      // The answer began and its body was cut off or too large.
      unavailable = pages::CallsUnavailable{Reason::kUnreadable};
    } else {
      unavailable = pages::CallsUnavailable{Reason::kUnreachable};
    }
  } else if (res.response->status == 401) {
    base::Log("API returned 401 - session expired or API key revoked");
    ClearSession(res.sent_key);
    return (void)RenderPage(w, r, [](html::Writer& hw) { pages::SessionExpiredPage(hw); });
  } else if (res.response->status == 200) {
    std::string err;
    if (auto decoded = DecodeCallList(std::move(res.body), &err)) {
      calls = std::move(*decoded);
    } else {
      unavailable = pages::CallsUnavailable{Reason::kUnreadable};
      // Every request for the dashboard fetches the list again (and the page
      // polls while a call is in processing): one line a second at most,
      // the latest cause with the count since the last line.
      static base::LogLineEvery unreadable;
      unreadable.Note("Failed to parse calls: " + base::LogText(err));
    }
  } else {
    base::Log("Failed to fetch calls: status {}, body: {}", res.response->status,
              base::LogText(res.body));
    unavailable = pages::CallsUnavailable{Reason::kErrorStatus, res.response->status};
  }
  (void)RenderPage(w, r, [&](html::Writer& hw) {
    if (unavailable) {
      pages::HomeCallsUnavailable(hw, name, user->Email, GetUpdateAvailable(), *unavailable);
    } else {
      pages::Home(hw, name, user->Email, GetUpdateAvailable(), calls);
    }
  });
}

void CreateCall(server::ResponseWriter& w, server::Request& r) {
  RunRelay({"POST", "", false, true, "Proxying create call request", "Create call failed: {}",
            "Failed to create call"},
           w, r);
}

void ListCalls(server::ResponseWriter& w, server::Request& r) {
  RunRelay({"GET", "", false, false, "Proxying list calls request", "List calls failed: {}",
            "Failed to list calls"},
           w, r);
}

void GetCall(server::ResponseWriter& w, server::Request& r) {
  RunRelay({"GET", "", true, false, "Proxying get call: {}", "Get call failed: {}",
            "Failed to get call"},
           w, r);
}

void CompleteCall(server::ResponseWriter& w, server::Request& r) {
  RunRelay({"POST", "/complete", true, true, "Proxying complete call: {}",
            "Complete call failed: {}", "Failed to complete call"},
           w, r);
}

void ReprocessCall(server::ResponseWriter& w, server::Request& r) {
  RunRelay({"POST", "/reprocess", true, true, "Proxying reprocess call: {}",
            "Reprocess call failed: {}", "Failed to reprocess call"},
           w, r);
}

void CancelCall(server::ResponseWriter& w, server::Request& r) {
  RunRelay({"POST", "/cancel", true, true, "Proxying cancel call: {}", "Cancel call failed: {}",
            "Failed to cancel call"},
           w, r);
}

void DeleteCall(server::ResponseWriter& w, server::Request& r) {
  const std::string id = r.PathParam("id");
  if (id.empty()) return server::Error(w, "Call ID required", 400);
  base::Log("Proxying delete call: {}", base::LogText(id));
  auto client = util::NewAPIClient(apiBaseURL());
  util::APIResult res = client->Request("DELETE", CallPath(id), std::nullopt, &r.headers.Entries());
  if (res.error || !res.response || !Relayable(res.response->status)) {
    base::Log(
        "Delete call failed: {}",
        base::LogText(res.error      ? res.error.text()
                      : res.response ? "unexpected status " + std::to_string(res.response->status)
                                     : std::string("no answer")));
    return server::Error(w, "Failed to delete call", 500);
  }
  if (res.response->status != 200)
    return server::WriteJSON(w, res.response->status, kDeleteFailure);
  if (r.Header("HX-Request") != "true") return server::WriteJSON(w, 200, kDeleteSuccess);

  util::APIResult list = client->Request("GET", "/api/calls", std::nullopt, &r.headers.Entries());
  if (list.error || !list.response || list.response->status != 200) {
    base::Log("Failed to fetch calls after delete: {}",
              list.error ? base::LogText(list.error.text()) : std::string("<nil>"));
    w.WriteHeader(200);
    return;
  }
  // Only the number of calls is read: the list itself is counted, not built.
  static const base::JsonShape kCount{{{"calls", base::JsonShape::Kind::kList}}};
  std::string err;
  auto doc = base::ShapedJson::Parse(std::move(list.body), kCount, &err);
  std::optional<base::JsonList> calls;
  if (doc && doc->root().is_object()) {
    auto it = doc->root().find("calls");
    if (it != doc->root().end()) calls = doc->List(*it);
    if (!calls && it != doc->root().end() && !it->is_null()) {
      err = std::string("\"calls\" is ") + it->type_name() + ", not an array";
    }
  } else if (doc && !doc->root().is_null()) {
    err = std::string("want a JSON object, got ") + doc->root().type_name();
  }
  if (!doc || (!err.empty() && !calls)) {
    // As for the dashboard's list: one line a second at most, the latest
    // cause with the count since the last line.
    static base::LogLineEvery unreadable;
    unreadable.Note("Failed to parse calls list: " + base::LogText(err));
    w.WriteHeader(200);
    return;
  }
  const int64_t n = calls ? static_cast<int64_t>(calls->size()) : 0;
  base::Log("Calls remaining after delete: {}", n);
  std::string fragment;
  (void)html::RenderToString(r.ctx, &fragment, [n](html::Writer& hw) {
    if (n == 0)
      pages::EmptyStateOOB(hw);
    else
      pages::CallsCountOOB(hw, n);
  });
  w.Header().Set("Content-Type", "text/html");
  w.WriteHeader(200);
  w.Write(fragment);
}

}  // namespace quendra::routes
