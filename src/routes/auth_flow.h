#pragma once
// Browser sign-in and sign-out: /auth/start opens the backend's
// authorisation page in the system browser and shows a waiting page; the
// backend sends the browser back to /auth/callback with a one-time code,
// which is exchanged for the user's key and profile.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "routes/auth_state.h"
#include "server/http.h"

namespace quendra::routes {

// The port the local server is bound to; set at start-up before serving.
// The callback address the backend sends the browser to is built from it,
// never from a request's Host header.
void SetLocalPort(int port);
int LocalPort();

// "http://localhost:PORT/auth/callback" (PORT 8080 while none is set).
std::string CallbackURL();

// The sign-in requests started and not yet answered: each /auth/start makes
// a fresh 128-bit random state; a callback must bring one back, and each is
// good for one callback within kLifetime.
class AuthStateStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::minutes kLifetime{10};
  // Beyond this many pending requests the oldest is dropped.
  static constexpr std::size_t kMaxPending = 32;

  explicit AuthStateStore(Clock clock = std::chrono::steady_clock::now)
      : clock_(std::move(clock)) {}

  // A new state (32 lowercase hex digits); nullopt when the system's random
  // source fails.
  std::optional<std::string> Issue();
  // True once for a state Issue gave out less than kLifetime ago.
  bool Consume(std::string_view state);

 private:
  void DropExpired(std::chrono::steady_clock::time_point now);

  Clock clock_;
  std::mutex mu_;
  // state -> when it was issued
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> pending_;
};

// The process's store, used by the handlers.
AuthStateStore& AuthStates();

// The backend's answer to the token exchange.
struct TokenResponse {
  std::string APIKey;
  AuthUser User;
};

struct TokenResult {
  std::optional<TokenResponse> token;
  base::Error error;
};

// POSTs {"code","redirect_uri"} to apiBaseURL() + "/api/auth/token" without
// any of the backend client's headers or credentials, within 10 s, following
// no redirect. Any answer other than 200 with a token whose api_key is not
// empty is an error.
TokenResult exchangeCodeForToken(const std::string& code, const std::string& redirect_uri);

// Opens `address` in the system browser; "" or why it could not start.
std::string openBrowser(std::string_view address);

// What the window shows when the browser could not be opened for
// `address`: the address to open by hand (only a web address is shown),
// selectable and copied with a press, and the way back.
struct OpenByHand {
  std::string_view address;
  // Says what the address is for: "Open this address in your browser to ...:".
  std::string_view sentence;
  // A path of this server.
  std::string_view back_href;
  std::string_view back_label;
  // The sign-in's: the page asks until the sign-in has arrived, then moves
  // on to /home.
  bool awaits_sign_in = false;
};
// Answers that page with status 500.
void AnswerOpenByHand(server::ResponseWriter& w, const OpenByHand& page);

// The small result page shown in the browser after the callback.
void showBrowserMessage(server::ResponseWriter& w, std::string_view title, std::string_view message,
                        bool failure);

void AuthStartGet(server::ResponseWriter& w, server::Request& r);
void AuthStatusGet(server::ResponseWriter& w, server::Request& r);
void AuthCallbackGet(server::ResponseWriter& w, server::Request& r);
void AuthSessionDelete(server::ResponseWriter& w, server::Request& r);
void AuthSessionPost(server::ResponseWriter& w, server::Request& r);

}  // namespace quendra::routes
