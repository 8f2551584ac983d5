/*
 * Serves the sign-in routes of the local server. /auth/start issues a one-time state, opens the
 * system browser at the backend's client page with the local callback address, and answers with a
 * page that polls /auth/status until a sign-in has arrived. /auth/callback spends that state,
 * posts the code to the backend's token endpoint, and on success stores the key and user and
 * persists the session; the browser tab gets a small message page. States live in a locked store
 * with a lifetime and a cap. The port given to SetLocalPort decides the callback address, so it
 * must be set before a sign-in starts and must not change until it ends.
 */
#include "routes/auth_flow.h"

#include <algorithm>
#include <atomic>
#include <memory>

#include <curl/curl.h>
#include <openssl/rand.h>

#include "base/json.h"
#include "base/log.h"
#include "base/log_every.h"
#include "base/strings.h"
#include "html/writer.h"
#include "pages/login.h"
#include "platform/opener/opener.h"
#include "routes/auth_state.h"
#include "routes/copilot_text.h"
#include "routes/page_response.h"
#include "routes/routes.h"
#include "server/url.h"
#include "util/api_client.h"

namespace quendra::routes {
namespace {

// The local server's port, read by CallbackURL. It is atomic so it can be set and read from
// different threads without a lock; 0 means not yet set.
std::atomic<int> g_local_port{0};

// The token answer is a key and a small profile.
constexpr std::size_t kMaxTokenBody = 64 * 1024;
// Overall limit for the token POST, in milliseconds (10 s), handed to SetBackendTransport.
constexpr long kExchangeTimeoutMs = 10'000;

// The window's own small pages (the sign-in's waiting page, and the
// address to open by hand) share their head and style; the sign-in's both
// ask until the sign-in has arrived, then move on to /home.
constexpr std::string_view kWindowPageHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
)";

constexpr std::string_view kWindowPageStyle =
    R"(body { font-family: system-ui, -apple-system, sans-serif; background: #0b0d12; color: #e8ebf0; display: flex; align-items: center; justify-content: center; min-height: 100vh; margin: 0; }
.container { text-align: center; }
.spinner { width: 40px; height: 40px; border: 3px solid #1a1e28; border-top-color: #4fbd89; border-radius: 50%; animation: spin 1s linear infinite; margin: 0 auto 1.5rem; }
@keyframes spin { to { transform: rotate(360deg); } }
h1 { font-size: 1.25rem; font-weight: 600; margin: 0 0 0.5rem; }
p { color: #6b7a94; font-size: 0.875rem; margin: 0; }
a { color: #4fbd89; }
.cancel { margin-top: 2rem; }
)";

// Asks once a second, also after a failed fetch or an answer that is not JSON, and moves to /home
// only when authenticated is exactly true. Both the waiting page and the open-by-hand page use it.
constexpr std::string_view kStatusPollScript = R"(function checkAuthStatus() {
  fetch('/auth/status')
    .then(function (r) { return r.json(); })
    .then(function (data) {
      if (data.authenticated === true) {
        window.location.href = '/home';
      } else {
        setTimeout(checkAuthStatus, 1000);
      }
    })
    .catch(function () { setTimeout(checkAuthStatus, 1000); });
}
checkAuthStatus();
)";

// Starts by closing the style element, so it must follow kWindowPageStyle directly. It ends inside
// an open script element, which the poll script and the closing tags complete.
constexpr std::string_view kWaitingBody = R"(</style>
</head>
<body>
<div class="container">
<div class="spinner"></div>
<h1>Waiting for sign in...</h1>
<p>Complete sign in in your browser, then return here.</p>
<p class="cancel"><a href="/login">Cancel</a></p>
</div>
<script>
)";

const std::string& WaitingPage() {
  // Built once, on the first call; C++ makes that first initialisation thread-safe, and every
  // later answer reuses the same string.
  static const std::string page = [] {
    std::string p(kWindowPageHead);
    p += "<title>Signing in...</title>\n<style>\n";
    p += kWindowPageStyle;
    p += kWaitingBody;
    p += kStatusPollScript;
    p += "</script>\n</body>\n</html>\n";
    return p;
  }();
  return page;
}

// Where the browser could not be opened: the address to open by hand
// (selectable as a whole, and copied with a press), and the way back.
constexpr std::string_view kOpenByHandStyle =
    R"(.container { max-width: 36rem; padding: 0 1.5rem; }
.address { margin: 1rem 0; }
code { display: block; padding: 0.75rem; background: #12151c; border: 1px solid #1a1e28; border-radius: 6px; color: #e8ebf0; font-family: ui-monospace, monospace; font-size: 0.8125rem; text-align: left; word-break: break-all; -webkit-user-select: all; user-select: all; }
button { font: inherit; font-size: 0.875rem; color: #e8ebf0; background: #1a1e28; border: 1px solid #2a3040; border-radius: 6px; padding: 0.4rem 1rem; margin-bottom: 1rem; cursor: pointer; }
button:hover { border-color: #4fbd89; }
)";

constexpr std::string_view kCopyAddressScript =
    R"(document.getElementById('copy-address').addEventListener('click', function () {
  var button = this;
  var address = document.getElementById('auth-address');
  function copied() { button.textContent = 'Copied'; }
  function bySelection() {
    var range = document.createRange();
    range.selectNodeContents(address);
    var selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    if (document.execCommand('copy')) copied();
  }
  if (navigator.clipboard && window.isSecureContext) {
    navigator.clipboard.writeText(address.textContent).then(copied, bySelection);
  } else {
    bySelection();
  }
});
)";

void OpenByHandPage(html::Writer& w, const OpenByHand& page) {
  if (!w.Enter()) return;
  w << html::Lit(kWindowPageHead) << "<title>Failed to open browser</title>\n<style>\n"
    << html::Lit(kWindowPageStyle) << html::Lit(kOpenByHandStyle)
    << "</style>\n</head>\n<body>\n<div class=\"container\">\n<h1>Failed to open browser</h1>\n";
  // Only a web address is worth opening by hand; the opener refused any
  // other.
  const bool web = platform::opener::IsWebAddress(page.address);
  // When the opener's refusal was not about a web address, neither the sentence, the address nor
  // the copy button is shown. Example: awaits_sign_in true and web false gives only the back link
  // plus the polling script.
  if (web) {
    w << "<p>" << html::Text(page.sentence)
      << "</p>\n<p class=\"address\"><code id=\"auth-address\">" << html::Text(page.address)
      << "</code></p>\n<p><button type=\"button\" id=\"copy-address\">Copy address</button></p>\n";
    if (page.awaits_sign_in) w << "<p>This window moves on once you have signed in.</p>\n";
  }
  w << "<p class=\"cancel\"><a href=\"" << html::URL(page.back_href) << "\">"
    << html::Text(page.back_label) << "</a></p>\n</div>\n";
  // A script element is written only when there is something to put in it: the poll, the copy
  // button's handler, or both.
  if (page.awaits_sign_in || web) {
    w << "<script>\n";
    if (page.awaits_sign_in) w << html::Lit(kStatusPollScript);
    if (web) w << html::Lit(kCopyAddressScript);
    w << "</script>\n";
  }
  w << "</body>\n</html>\n";
}

// A self-contained page for the external browser tab, not the window: a red cross icon on failure,
// a green check otherwise. The title is escaped and shown both as the tab title and as the
// heading.
void BrowserMessage(html::Writer& w, std::string_view title, std::string_view message,
                    bool failure) {
  if (!w.Enter()) return;
  w << "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"UTF-8\">"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>"
    << html::Text(title)
    << "</title><style>"
       "body { font-family: -apple-system, BlinkMacSystemFont, \"Segoe UI\", Roboto, sans-serif; "
       "background: #0b0d12; color: #e8ebf0; display: flex; align-items: center; "
       "justify-content: center; min-height: 100vh; margin: 0; }"
       ".container { text-align: center; padding: 2rem; max-width: 400px; margin: 0 auto; }"
       ".icon { width: 64px; height: 64px; margin: 0 auto 1.5rem; display: block; }"
       "h1 { font-size: 1.5rem; font-weight: 600; margin: 0 0 0.75rem; }"
       "p { color: #9aa5b8; font-size: 1rem; line-height: 1.5; margin: 0; }"
       "</style></head><body><div class=\"container\">";
  if (failure) {
    w << "<svg class=\"icon\" fill=\"none\" viewBox=\"0 0 24 24\" stroke=\"#ef4444\" stroke-width=\"2\" "
         "stroke-linecap=\"round\" stroke-linejoin=\"round\"><path d=\"M6 18L18 6M6 6l12 12\"/></svg>";
  } else {
    w << "<svg class=\"icon\" fill=\"none\" viewBox=\"0 0 24 24\" stroke=\"#4fbd89\" stroke-width=\"2\" "
         "stroke-linecap=\"round\" stroke-linejoin=\"round\"><path d=\"M5 13l4 4L19 7\"/></svg>";
  }
  w << "<h1>" << html::Text(title) << "</h1><p>" << html::Text(message)
    << "</p></div></body></html>";
}

// A text member: absent and null leave `out` empty; any other type fails.
bool TextMember(const nlohmann::json& obj, const char* name, std::string* out, std::string* err) {
  // Example: "id": 5 fails with the text json: cannot unmarshal number into field "id" of type
  // string, and *out is left unchanged.
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    *err = std::string("json: cannot unmarshal ") + it->type_name() + " into field \"" + name +
           "\" of type string";
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

// The top level must be an object; api_key and user may be absent or null, other members are
// ignored. A present user must be an object whose id, email and name are checked in that order,
// and the first bad one stops decoding. An empty api_key passes here; exchangeCodeForToken refuses
// it.
std::optional<TokenResponse> DecodeToken(std::string_view body, std::string* err) {
  auto parsed = base::Parse(body, err);  // bounded in depth like every outside JSON
  if (!parsed) return std::nullopt;
  if (!parsed->is_object()) {
    *err = std::string("json: cannot unmarshal ") + parsed->type_name() + " into a token response";
    return std::nullopt;
  }
  TokenResponse t;
  if (!TextMember(*parsed, "api_key", &t.APIKey, err)) return std::nullopt;
  auto user = parsed->find("user");
  if (user != parsed->end() && !user->is_null()) {
    if (!user->is_object()) {
      *err = std::string("json: cannot unmarshal ") + user->type_name() + " into field \"user\"";
      return std::nullopt;
    }
    if (!TextMember(*user, "id", &t.User.ID, err) ||
        !TextMember(*user, "email", &t.User.Email, err) ||
        !TextMember(*user, "name", &t.User.Name, err)) {
      return std::nullopt;
    }
  }
  return t;
}

// Collects the token answer; too_large records that the size cap, not the network, stopped the
// transfer.
struct Sink {
  std::string body;
  bool too_large = false;
};

// Returning 0 instead of len makes curl abort the transfer with a write error. The check comes
// before appending, so the body never exceeds kMaxTokenBody: with 65,000 bytes held, a 1,000-byte
// chunk gives 66,000 > 65,536 and aborts.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (s->body.size() + len > kMaxTokenBody) {
    s->too_large = true;
    return 0;
  }
  s->body.append(data, len);
  return len;
}

// Let unique_ptr free the curl handle and the header list on every return path of the exchange.
struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void SignIn(const TokenResponse& t) {
  // The one holder of the key: the sign-in state, the backend client and
  // the session manager all read it from there.
  util::SetGlobalAPIKey(t.APIKey);
  SetCurrentUser(std::make_shared<const AuthUser>(t.User));
  persistSession();
}

}  // namespace

void SetLocalPort(int port) { g_local_port.store(port); }
int LocalPort() { return g_local_port.load(); }

std::string CallbackURL() {
  const int port = LocalPort();
  // A port that is 0 or negative falls back to 8080. The same address goes into the start request
  // and into the token exchange, so both must see the same port.
  return "http://localhost:" + std::to_string(port > 0 ? port : 8080) + "/auth/callback";
}

// Turns 16 random bytes into 32 lowercase hex characters; nullopt when the random source fails.
// Expired entries go first, then the oldest ones until there is room, so the store never grows
// past kMaxPending.
std::optional<std::string> AuthStateStore::Issue() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string state;
  for (unsigned char b : bytes) {
    state += kHex[b >> 4];
    state += kHex[b & 15];
  }
  // The clock is read before taking the lock; that time is both the new entry's birth and the
  // expiry reference.
  const auto now = clock_();
  std::lock_guard lock(mu_);
  DropExpired(now);
  while (pending_.size() >= kMaxPending) {
    auto oldest =
        std::min_element(pending_.begin(), pending_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    pending_.erase(oldest);
  }
  pending_.emplace(state, now);
  return state;
}

// One-time use: a found state is erased, so a second callback with it fails. An empty state is
// refused without locking, and expired entries are dropped before the lookup, so they count as
// unknown.
bool AuthStateStore::Consume(std::string_view state) {
  if (state.empty()) return false;
  const auto now = clock_();
  std::lock_guard lock(mu_);
  DropExpired(now);
  auto it = pending_.find(state);
  if (it == pending_.end()) return false;
  pending_.erase(it);
  return true;
}

void AuthStateStore::DropExpired(std::chrono::steady_clock::time_point now) {
  // An entry expires when its age reaches kLifetime, not only when it exceeds it.
  std::erase_if(pending_, [&](const auto& p) { return now - p.second >= kLifetime; });
}

// One store per process, created on first use.
AuthStateStore& AuthStates() {
  static AuthStateStore store;
  return store;
}

std::string openBrowser(std::string_view address) { return platform::opener::Open(address); }

// Posts {"code", "redirect_uri"} in that order (ordered_json keeps insertion order) and returns
// either the decoded token or an error. A timeout is marked kTimeout; a non-200 status, a bad
// body, an empty key or a key unfit for a header each give a plain error.
TokenResult exchangeCodeForToken(const std::string& code, const std::string& redirect_uri) {
  TokenResult result;
  nlohmann::ordered_json req;
  req["code"] = code;
  req["redirect_uri"] = redirect_uri;
  const std::string body = base::Marshal(req);
  const std::string url = apiBaseURL() + "/api/auth/token";

  static std::once_flag init;
  // curl_global_init runs once per process, before the first handle is made.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) {
    result.error = base::Error("curl: cannot create a handle");
    return result;
  }
  // Only Content-Type: none of the backend client's headers, no credentials,
  // not even curl's own Accept.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  // An empty value after the colon removes curl's own Accept and Expect headers. When an append
  // fails, that line is skipped and the list built so far is kept.
  for (const char* line : {"Content-Type: application/json", "Accept:", "Expect:"}) {
    if (curl_slist* next = curl_slist_append(headers.get(), line)) {
      (void)headers.release();
      headers.reset(next);
    }
  }
  Sink sink;
  // Zeroed so the first byte shows whether curl wrote a message into it.
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The backend client's transport: no redirects, 10 s overall, verified TLS.
  util::SetBackendTransport(c, kExchangeTimeoutMs);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Trailing newlines are cut. When the cap stopped the transfer, curl's write-error text is
    // replaced by the size reason, which says what actually happened.
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!why.empty() && why.back() == '\n') why.pop_back();
    if (sink.too_large)
      why = "token answer larger than " + std::to_string(kMaxTokenBody) + " bytes";
    result.error = base::Error(
        "Post " + base::Quote(url) + ": " + why,
        rc == CURLE_OPERATION_TIMEDOUT ? base::Error::Kind::kTimeout : base::Error::Kind::kOther);
    return result;
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Any other status, other 2xx included, fails, and the error carries the raw answer, at most 64
  // KiB.
  if (status != 200) {
    result.error = base::Error("token exchange failed: " + sink.body);
    return result;
  }
  std::string err;
  auto token = DecodeToken(sink.body, &err);
  if (!token) {
    result.error = base::Error(err);
    return result;
  }
  // A sign-in without a key would be no sign-in at all.
  if (token->APIKey.empty()) {
    result.error = base::Error("token exchange returned an empty api_key");
    return result;
  }
  // Nor would a key that every backend call's Authorization header refuses
  // or changes.
  if (!KeyFitsAHeader(token->APIKey)) {
    result.error = base::Error(
        "token exchange returned an api_key with a control byte or a blank at either end");
    return result;
  }
  result.token = std::move(token);
  return result;
}

void showBrowserMessage(server::ResponseWriter& w, std::string_view title, std::string_view message,
                        bool failure) {
  w.Header().Set("Content-Type", "text/html");
  std::string page;
  (void)html::RenderToString(base::Context::Background(), &page, [&](html::Writer& hw) {
    BrowserMessage(hw, title, message, failure);
  });
  w.Write(page);
}

void AnswerOpenByHand(server::ResponseWriter& w, const OpenByHand& page) {
  std::string body;
  (void)html::RenderToString(base::Context::Background(), &body,
                             [&](html::Writer& hw) { OpenByHandPage(hw, page); });
  w.Header().Set("Content-Type", "text/html");
  // The open-by-hand page goes out with status 500 and an HTML body, so it reads as a failure
  // while still showing the address.
  w.WriteHeader(500);
  w.Write(body);
}

void AuthStartGet(server::ResponseWriter& w, server::Request& /*r*/) {
  const std::string callback = CallbackURL();
  // The state is issued before the browser is opened. When opening fails it stays pending, so the
  // address opened by hand can still complete the sign-in.
  auto state = AuthStates().Issue();
  if (!state) {
    base::Log("Failed to create sign-in state: random source failed");
    server::Error(w, "Failed to start sign in", 500);
    return;
  }
  // The backend's client page gets the callback address and the state, each query-escaped, so
  // their characters cannot break the query string.
  const std::string address = apiBaseURL() +
                              "/auth/client?redirect_uri=" + server::QueryEscape(callback) +
                              "&state=" + server::QueryEscape(*state);
  base::Log("Opening system browser for auth: {}", base::LogText(address));
  if (std::string err = openBrowser(address); !err.empty()) {
    base::Log("Failed to open browser: {}", base::LogText(err));
    // The window shows this answer: the user opens the address by hand. The
    // sign-in it starts is as good as one the browser was given, so the
    // page moves on once it has arrived.
    AnswerOpenByHand(w, {.address = address,
                         .sentence = "Open this address in your browser to sign in:",
                         .back_href = "/login",
                         .back_label = "Back to sign in",
                         .awaits_sign_in = true});
    return;
  }
  w.Header().Set("Content-Type", "text/html");
  w.Write(WaitingPage());
}

void AuthStatusGet(server::ResponseWriter& w, server::Request& /*r*/) {
  w.Header().Set("Content-Type", "application/json");
  // The answer the polling script reads; only a literal true moves the page to /home.
  w.Write(IsAuthenticated() ? std::string_view(R"({"authenticated": true})")
                            : std::string_view(R"({"authenticated": false})"));
}

void AuthCallbackGet(server::ResponseWriter& w, server::Request& r) {
  const std::string code = r.Query("code");
  const std::string error = r.Query("error");
  // Every callback ends the sign-in request it names, whatever it brings.
  const bool known_state = AuthStates().Consume(r.Query("state"));

  // Any page can send the browser here, as often as it likes: the lines of
  // a callback that signs nobody in come at most once a second each.
  static base::LogLineEvery errors, missingCodes, unknownStates;
  // Checks come in this order: the backend's error, a missing code, then the state. A callback
  // with both an error and an unknown state therefore reports the error.
  if (!error.empty()) {
    errors.Note(fmt::format("Auth callback error: {}", base::LogText(error)));
    showBrowserMessage(w, "Sign in failed", error, true);
    return;
  }
  if (code.empty()) {
    missingCodes.Note("Auth callback missing code");
    showBrowserMessage(w, "Sign in failed", "Missing authorization code", true);
    return;
  }
  if (!known_state) {
    unknownStates.Note("Auth callback refused: unknown, expired or already used state");
    showBrowserMessage(
        w, "Sign in failed",
        "This sign-in link has expired or was already used. Start signing in again from Sorvane.",
        true);
    return;
  }
  // The redirect_uri sent here is computed again from the port and must equal the one used at
  // /auth/start.
  TokenResult t = exchangeCodeForToken(code, CallbackURL());
  if (t.error) {
    base::Log("Failed to exchange code: {}", base::LogText(t.error.text()));
    showBrowserMessage(w, "Sign in failed", "Could not complete authentication", true);
    return;
  }
  // Reached only with a token whose key is non-empty and fits a header, as exchangeCodeForToken
  // checked.
  SignIn(*t.token);
  base::Log("OAuth flow complete - logged in as {} ({})", base::LogText(t.token->User.Name),
            base::LogText(t.token->User.Email));
  showBrowserMessage(w, "Sign in successful!", "You can close this tab and return to Sorvane.",
                     false);
}

void AuthSessionDelete(server::ResponseWriter& w, server::Request& r) {
  // Signing out clears the key, the user and the persisted session, then answers with the login
  // page.
  util::SetGlobalAPIKey("");
  SetCurrentUser(nullptr);
  clearPersistedSession();
  base::Log("User logged out");
  (void)RenderPage(w, r, [](html::Writer& hw) { pages::Login(hw); });
}

void AuthSessionPost(server::ResponseWriter& w, server::Request& r) {
  // The address is trimmed and lowercased and must contain '@'. Nobody is signed in here; a valid
  // address only redirects to /auth/start with a 302.
  const std::string email = LowerText(base::TrimAsciiSpace(r.FormValue("email")));
  if (email.empty() || email.find('@') == std::string::npos) {
    server::Error(w, "Invalid email address", 400);
    return;
  }
  base::Log("Legacy auth attempted for {} - redirecting to OAuth flow", base::LogText(email));
  server::Redirect(w, r, "/auth/start", 302);
}

}  // namespace quendra::routes
