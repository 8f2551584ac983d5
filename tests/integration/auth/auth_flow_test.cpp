// The program and the backend simulator over real sockets: browser sign-in
// (with an opener stand-in that plays the browser), its refusals, sign-out,
// the external links and the navigation handlers.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "../rest/rest_sim.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "unit/pages/dom.h"

namespace quendra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::SimProcess;
using testing::TempDir;

// Records every address it is asked to open, one per line. With
// OPENER_FOLLOW set it then fetches the authorisation page the way a browser
// does: following its redirect to the program's callback.
constexpr const char* kOpenerScript = R"(#!/bin/sh
printf '%s\n' "$1" >> "$OPENER_LOG"
if [ -n "$OPENER_FOLLOW" ]; then
  case "$1" in
    */auth/client\?*) exec curl -sS -L --max-time 30 -o "$OPENER_OUT" "$1" ;;
  esac
fi
)";

// "http://host:PORT/path?query" -> PORT and "/path?query".
struct Address {
  int port = 0;
  std::string target;
};
Address Split(const std::string& url) {
  static const std::regex re(R"(^http://[^/]*:(\d+)(/.*)$)");
  std::smatch m;
  if (!std::regex_match(url, m, re)) return {};
  return {std::stoi(m[1]), m[2]};
}

class AuthFlow : public ::testing::Test {
 protected:
  // Starts the simulator with `sim_args`, then the program against it.
  // `extra_env` goes last ("NAME" alone removes NAME).
  void Start(std::vector<std::string> sim_args = {}, bool follow = false, std::string opener = "",
             const std::vector<std::string>& extra_env = {}) {
    sim_ = std::make_unique<SimProcess>(sim_args);
    sim_port_ = Split(testing::APIBase(*sim_) + "/").port;
    ASSERT_GT(sim_port_, 0);
    const auto config = home_.Write(
        "config.json", R"({"ingest": {"api_base_url": ")" + testing::APIBase(*sim_) + R"("}})");
    const auto script = home_.Write("opener.sh", kOpenerScript);
    fs::permissions(script, fs::perms::owner_all);
    std::vector<std::string> env = {"HOME=" + home_.str(),
                                    "QUENDRA_CONFIG=" + config.string(),
                                    "QUENDRA_OPENER=" + (opener.empty() ? script.string() : opener),
                                    "OPENER_LOG=" + log_.string(),
                                    "OPENER_OUT=" + out_.string(),
                                    "DISPLAY",
                                    "WAYLAND_DISPLAY"};
    env.push_back(follow ? "OPENER_FOLLOW=1" : "OPENER_FOLLOW");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    proc_ = std::make_unique<ChildProcess>(std::vector<std::string>{QUENDRA_BIN}, env);
    auto m = proc_->WaitForLine(std::regex(R"(Starting server on http://localhost:(\d+)$)"), 20s);
    ASSERT_TRUE(m) << Dump();
    port_ = std::stoi((*m)[1]);
    for (int i = 0; i < 500 && !HttpRequest(port_, Raw("GET", "/auth/status")); ++i)
      std::this_thread::sleep_for(10ms);
  }

  std::string Raw(const std::string& method, const std::string& target,
                  const std::string& extra = "", const std::string& body = "") const {
    std::string r = method + " " + target +
                    " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                    "\r\nConnection: close\r\n" + extra;
    if (!body.empty() || method == "POST")
      r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  }
  HttpResponse Call(const std::string& method, const std::string& target,
                    const std::string& extra = "", const std::string& body = "") {
    auto r = HttpRequest(port_, Raw(method, target, extra, body));
    EXPECT_TRUE(r) << method << " " << target;
    return r.value_or(HttpResponse{});
  }
  HttpResponse Get(const std::string& target, const std::string& extra = "") {
    return Call("GET", target, extra);
  }

  // The addresses the opener was asked to open so far.
  std::vector<std::string> Opened() const {
    std::vector<std::string> lines;
    std::istringstream in(quendra::testing::ReadFileText(log_));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Waits (a guard against a hang, not a timing check) for the n-th opened
  // address.
  std::string AwaitOpened(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      auto lines = Opened();
      if (lines.size() >= n) return lines[n - 1];
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the opener was not run " << n << " times";
    return "";
  }

  // /auth/start, and the authorisation address it opened.
  std::string StartSignIn() {
    const size_t before = Opened().size();
    HttpResponse r = Get("/auth/start");
    EXPECT_EQ(r.status, 200) << r.body;
    return AwaitOpened(before + 1);
  }
  // What the backend's authorisation page sends the browser on to.
  std::string Authorise(const std::string& address) {
    Address a = Split(address);
    EXPECT_EQ(a.port, sim_port_) << address;
    auto r = HttpRequest(a.port, "GET " + a.target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                     std::to_string(a.port) + "\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(r && r->status == 302) << address;
    return r ? r->headers["location"] : "";
  }
  // The browser arriving at the program's callback.
  HttpResponse Callback(const std::string& location) {
    Address a = Split(location);
    EXPECT_EQ(a.port, port_) << location;
    return Get(a.target);
  }
  // The state a start put into its authorisation address.
  static std::string StateOf(const std::string& address) {
    std::smatch m;
    return std::regex_search(address, m, std::regex("[?&]state=([^&]*)")) ? m[1].str() : "";
  }

  bool SignedIn() {
    HttpResponse r = Get("/auth/status");
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_TRUE(r.body == R"({"authenticated": true})" || r.body == R"({"authenticated": false})")
        << r.body;
    return r.body == R"({"authenticated": true})";
  }
  fs::path SessionFile() const { return home_.path() / ".config/sorvane/.sorvane-session.json"; }

  std::string Dump() {
    std::string s;
    if (!proc_) return s;
    for (auto& l : proc_->StderrLines()) s += "stderr: " + l + "\n";
    return s;
  }

  TempDir home_{"quendra-auth"};
  fs::path log_ = home_.path() / "opened.txt";
  fs::path out_ = home_.path() / "browser-page.html";
  std::unique_ptr<SimProcess> sim_;
  int sim_port_ = 0;
  std::unique_ptr<ChildProcess> proc_;
  int port_ = 0;
};

TEST_F(AuthFlow, SignInThroughTheBrowserThenSignOut) {
  Start({}, /*follow=*/true);
  HttpResponse status = Get("/auth/status");
  EXPECT_EQ(status.body, R"({"authenticated": false})");
  EXPECT_EQ(status.body.size(), 24u);
  EXPECT_EQ(Get("/").headers["location"], "/login");

  HttpResponse waiting = Get("/auth/start");
  ASSERT_EQ(waiting.status, 200);
  EXPECT_EQ(waiting.headers["content-type"], "text/html");
  EXPECT_NE(waiting.body.find("<title>Signing in...</title>"), std::string::npos);
  EXPECT_NE(waiting.body.find("Waiting for sign in..."), std::string::npos);
  EXPECT_NE(waiting.body.find("fetch('/auth/status')"), std::string::npos);

  const std::string address = AwaitOpened(1);
  const std::string callback = "http://localhost:" + std::to_string(port_) + "/auth/callback";
  EXPECT_EQ(address, testing::APIBase(*sim_) + "/auth/client?redirect_uri=" +
                         std::regex_replace(std::regex_replace(callback, std::regex(":"), "%3A"),
                                            std::regex("/"), "%2F") +
                         "&state=" + StateOf(address));
  EXPECT_TRUE(std::regex_match(StateOf(address), std::regex("[0-9a-f]{32}"))) << address;

  // The opener's "browser" follows on to the callback; the window's poll
  // then sees the sign-in.
  bool in = false;
  for (int i = 0; i < 3000 && !(in = SignedIn()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(in) << Dump();
  EXPECT_EQ(Get("/auth/status").body.size(), 23u);
  // The key is held a moment before the file is written; the line comes after both.
  EXPECT_TRUE(proc_->WaitForLog("OAuth flow complete - logged in as Pat Seller (pat@example.com)"));
  struct stat st {};
  ASSERT_EQ(::stat(SessionFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(quendra::testing::ReadFileText(SessionFile()).find("\"api_key\": \"sim-key"),
            std::string::npos)
      << quendra::testing::ReadFileText(SessionFile());

  // The token exchange carried nothing of the program's own headers.
  auto token = sim_->Await([](const nlohmann::json& j) {
    return j.value("service", "") == "rest" && j.value("path", "") == "/api/auth/token";
  });
  ASSERT_TRUE(token);
  EXPECT_EQ((*token)["method"], "POST");
  EXPECT_EQ((*token)["status"], 200);
  const std::string body = (*token)["body"];
  EXPECT_TRUE(std::regex_match(
      body, std::regex(R"(\{"code":"[^"]+","redirect_uri":")" + callback + R"("\})")))
      << body;
  const auto& headers = (*token)["headers"];
  for (const char* h : {"User-Agent", "user-agent", "X-Client-Version", "x-client-version",
                        "Authorization", "authorization", "Cookie", "cookie"}) {
    EXPECT_FALSE(headers.contains(h)) << h << " in " << headers.dump();
  }
  // The browser's page, once curl has written it.
  for (int i = 0;
       i < 2000 && quendra::testing::ReadFileText(out_).find("</html>") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(quendra::testing::ReadFileText(out_).find("Sign in successful!"), std::string::npos);
  EXPECT_NE(quendra::testing::ReadFileText(out_).find("M5 13l4 4L19 7"), std::string::npos);

  EXPECT_EQ(Get("/").headers["location"], "/home");
  EXPECT_EQ(Get("/").status, 303);

  HttpResponse out = Call("DELETE", "/api/auth/session");
  EXPECT_EQ(out.status, 200);
  EXPECT_NE(out.body.find("Welcome to Sorvane"), std::string::npos);
  EXPECT_FALSE(SignedIn());
  EXPECT_FALSE(fs::exists(SessionFile()));
  EXPECT_TRUE(proc_->WaitForLog("User logged out"));
  EXPECT_EQ(Get("/").headers["location"], "/login");
}

// The sign-in folder a link to a private folder of ours, as dotfile managers
// make it: the sign-in is written there, and the next start restores it.
TEST_F(AuthFlow, ASignInKeptInALinkedFolderIsRestoredAtTheNextStart) {
  const fs::path kept = home_.path() / "dotfiles/sorvane/.config/sorvane";
  fs::create_directories(kept);
  fs::permissions(kept, fs::perms::owner_all);
  fs::create_directories(SessionFile().parent_path().parent_path());
  fs::create_directory_symlink("../dotfiles/sorvane/.config/sorvane", SessionFile().parent_path());

  Start({}, /*follow=*/true);
  EXPECT_EQ(Get("/auth/start").status, 200);
  ASSERT_TRUE(proc_->WaitForLog("Session persisted to " + SessionFile().string())) << Dump();
  EXPECT_TRUE(SignedIn());
  EXPECT_TRUE(fs::is_symlink(SessionFile().parent_path()));
  struct stat st {};
  ASSERT_EQ(::lstat((kept / ".sorvane-session.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  proc_->Signal(SIGTERM);
  ASSERT_EQ(proc_->Wait(20s), 0);
  proc_.reset();
  sim_.reset();
  Start();
  EXPECT_TRUE(proc_->WaitForLog("Restored session for pat@example.com")) << Dump();
  EXPECT_TRUE(SignedIn());
}

// A callback the program did not ask for, or asked for once already, signs
// nobody in, even with a code the backend would accept.
TEST_F(AuthFlow, CallbackWithoutItsOwnStateIsRefused) {
  Start();
  const std::string callback = "http://localhost:" + std::to_string(port_) + "/auth/callback";
  const std::string sim_base = testing::APIBase(*sim_);
  auto AuthoriseWith = [&](const std::string& state_part) {
    return Authorise(sim_base + "/auth/client?redirect_uri=" + callback + state_part);
  };

  // A state this program never issued, and none at all.
  (void)StartSignIn();
  for (const std::string& state_part :
       {std::string("&state=0123456789abcdef0123456789abcdef"), std::string("")}) {
    std::string location = AuthoriseWith(state_part);
    if (state_part.empty()) {
      // The simulator always hands a state back; drop it, as a forged link would.
      location = std::regex_replace(location, std::regex("&state=[^&]*"), "");
    }
    HttpResponse r = Callback(location);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Sign in failed"), std::string::npos) << state_part;
    EXPECT_EQ(r.body.find("Sign in successful"), std::string::npos) << state_part;
    EXPECT_FALSE(SignedIn()) << state_part;
  }

  // A foreign Host: refused before any handler runs, the state kept.
  const std::string state = StateOf(StartSignIn());
  const Address foreign = Split(AuthoriseWith("&state=" + state));
  auto r = HttpRequest(port_, "GET " + foreign.target + " HTTP/1.1\r\nHost: sign-in.example:" +
                                  std::to_string(port_) + "\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_FALSE(SignedIn());

  // The right state signs in once; the same state again does not.
  EXPECT_NE(Callback(AuthoriseWith("&state=" + state)).body.find("Sign in successful!"),
            std::string::npos);
  EXPECT_TRUE(SignedIn());
  EXPECT_EQ(Call("DELETE", "/api/auth/session").status, 200);
  HttpResponse again = Callback(AuthoriseWith("&state=" + state));
  EXPECT_NE(again.body.find("Sign in failed"), std::string::npos);
  EXPECT_FALSE(SignedIn());
  EXPECT_FALSE(fs::exists(SessionFile()));
}

// The backend's refusals: each shows the failure page with the cross and
// signs nobody in.
TEST_F(AuthFlow, FailedSignInsShowTheFailurePage) {
  struct Case {
    std::vector<std::string> sim_args;
    const char* page_text;
    const char* log_text;
  } cases[] = {
      {{"--auth-deny"}, "access_denied", "Auth callback error: access_denied"},
      {{"--answer", "/api/auth/token=401", "--answer-body", "/api/auth/token=key revoked"},
       "Could not complete authentication",
       "Failed to exchange code: token exchange failed: key revoked"},
      // An empty key is no sign-in.
      {{"--token-empty-key"}, "Could not complete authentication", "Failed to exchange code: "},
      // Nor is a key that every backend call's header would refuse.
      {{"--answer", "/api/auth/token=200", "--answer-body",
        R"(/api/auth/token={"api_key":"k\r\nX-Other: 1","user":{"id":"u","email":"e@x.example","name":"N"}})"},
       "Could not complete authentication",
       "Failed to exchange code: token exchange returned an api_key with a control byte or a blank at either end"},
      {{"--answer", "/api/auth/token=200", "--answer-body",
        R"(/api/auth/token={"api_key":"k\u0000"})"},
       "Could not complete authentication",
       "Failed to exchange code: token exchange returned an api_key with a control byte or a blank at either end"},
      // A tab, or a blank at either end, which the header's reader would strip.
      {{"--answer", "/api/auth/token=200", "--answer-body",
        R"(/api/auth/token={"api_key":"k\tey"})"},
       "Could not complete authentication",
       "Failed to exchange code: token exchange returned an api_key with a control byte or a blank at either end"},
      {{"--answer", "/api/auth/token=200", "--answer-body",
        R"(/api/auth/token={"api_key":" key"})"},
       "Could not complete authentication",
       "Failed to exchange code: token exchange returned an api_key with a control byte or a blank at either end"},
      {{"--answer", "/api/auth/token=200", "--answer-body",
        R"(/api/auth/token={"api_key":"key "})"},
       "Could not complete authentication",
       "Failed to exchange code: token exchange returned an api_key with a control byte or a blank at either end"},
      {{"--answer", "/api/auth/token=200", "--answer-body",
        R"(/api/auth/token={"api_key":"key\t"})"},
       "Could not complete authentication",
       "Failed to exchange code: token exchange returned an api_key with a control byte or a blank at either end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page_text);
    proc_.reset();
    sim_.reset();
    Start(c.sim_args);
    HttpResponse r = Callback(Authorise(StartSignIn()));
    EXPECT_EQ(r.headers["content-type"], "text/html");
    EXPECT_NE(r.body.find("<title>Sign in failed</title>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(std::string("<p>") + c.page_text + "</p>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("stroke=\"#ef4444\""), std::string::npos);
    EXPECT_NE(r.body.find("M6 18L18 6M6 6l12 12"), std::string::npos);
    EXPECT_FALSE(SignedIn());
    EXPECT_FALSE(fs::exists(SessionFile()));
    EXPECT_TRUE(proc_->WaitForLog(c.log_text)) << Dump();
  }
}

// The exchange follows no redirect and gives up after 10 s: a backend that
// trickles its answer past that signs nobody in, and the request's thread is
// free again.
TEST_F(AuthFlow, TokenExchangeFollowsNoRedirectAndIsBounded) {
  Start({"--answer", "/api/auth/token=302"});
  HttpResponse moved = Callback(Authorise(StartSignIn()));
  EXPECT_NE(moved.body.find("<p>Could not complete authentication</p>"), std::string::npos)
      << moved.body;
  EXPECT_TRUE(proc_->WaitForLog("Failed to exchange code: token exchange failed: ")) << Dump();
  // Every request up to a marker sent afterwards: none went to /redirected.
  (void)HttpRequest(
      sim_port_,
      "GET /app/settings?marker=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  std::vector<nlohmann::json> seen;
  ASSERT_TRUE(sim_->Await(
      [](const nlohmann::json& j) { return j.value("path", "") == "/app/settings?marker=1"; },
      &seen));
  for (const auto& j : seen)
    EXPECT_EQ(j.value("path", "").find("/redirected"), std::string::npos) << j.dump();
  EXPECT_FALSE(SignedIn());

  proc_.reset();
  sim_.reset();
  Start({"--slow", "/api/auth/token", "--trickle-ms", "1000"});
  const std::string location = Authorise(StartSignIn());
  const auto t0 = std::chrono::steady_clock::now();
  auto slow = HttpRequest(port_, Raw("GET", Split(location).target), 60s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(slow);
  EXPECT_NE(slow->body.find("<p>Could not complete authentication</p>"), std::string::npos)
      << slow->body;
  // The bound is the point here, not the speed: well before the 60 s the
  // trickle would take.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 30s);
  EXPECT_TRUE(proc_->WaitForLog("Failed to exchange code: Post ")) << Dump();
  EXPECT_FALSE(SignedIn());
  EXPECT_FALSE(fs::exists(SessionFile()));
}

TEST_F(AuthFlow, CallbackShowsTextsAsText) {
  Start();
  HttpResponse r = Get("/auth/callback?error=%3Cscript%3Ealert(1)%3C%2Fscript%3E");
  EXPECT_NE(r.body.find("<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"), std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.find("<script>"), std::string::npos);
  HttpResponse missing = Get("/auth/callback?state=abc");
  EXPECT_NE(missing.body.find("<p>Missing authorization code</p>"), std::string::npos);
  EXPECT_TRUE(proc_->WaitForLog("Auth callback missing code"));
}

TEST_F(AuthFlow, ExternalLinksOpenOnlyWebsitePages) {
  Start();
  struct Case {
    std::string url;  // query value, already encoded
    int status;
    std::string body;
  } cases[] = {
      {"", 400, "Missing url parameter\n"},
      {"https%3A%2F%2Fevil.example%2Fterms", 400, "Invalid URL\n"},
      {"http%3A%2F%2Fsorvane.com%2Fterms", 400, "Invalid URL\n"},
      {"https%3A%2F%2Fsorvane.com", 400, "Invalid URL\n"},
      {"https%3A%2F%2Fsorvane.com.evil.example%2F", 400, "Invalid URL\n"},
      {"HTTPS%3A%2F%2FSORVANE.COM%2Fterms", 400, "Invalid URL\n"},
      {"https%3A%2F%2Fsorvane.com%2Fterms", 200, ""},
  };
  for (const Case& c : cases) {
    HttpResponse r = Get("/api/open-external" + (c.url.empty() ? std::string() : "?url=" + c.url));
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(r.body, c.body) << c.url;
  }
  // Only the page of the website was opened.
  EXPECT_EQ(AwaitOpened(1), "https://sorvane.com/terms");
  EXPECT_EQ(Opened().size(), 1u);
}

// The window goes back to the page it came from; a Referer that is not one
// of our pages means another site sent the request, which opens nothing.
TEST_F(AuthFlow, AccountOpensSettingsAndReturnsToALocalPage) {
  Start();
  const std::string self = "http://localhost:" + std::to_string(port_);
  struct Case {
    std::string referer;   // "" for none
    std::string location;  // "" for a refusal
  } cases[] = {
      {"", "/home"},
      {self + "/calls/abc?tab=notes", "/calls/abc?tab=notes"},
      {"http://127.0.0.1:" + std::to_string(port_) + "/copilot", "/copilot"},
      {"/copilot", "/copilot"},
      {self + "?x", "/home"},
      {"https://evil.example/home", ""},
      {"http://localhost:1/copilot", ""},
      {"//evil.example/x", ""},
      {"/\\evil.example/x", ""},
      {self + "//evil.example/x", ""},
      {"copilot", ""},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    HttpResponse r = Get("/account", c.referer.empty() ? "" : "Referer: " + c.referer + "\r\n");
    if (c.location.empty()) {
      EXPECT_EQ(r.status, 403) << c.referer;
      continue;
    }
    EXPECT_EQ(r.status, 303) << c.referer;
    EXPECT_EQ(r.headers["location"], c.location) << c.referer;
    EXPECT_EQ(AwaitOpened(++n), testing::APIBase(*sim_) + "/app/settings");
  }
  EXPECT_EQ(Opened().size(), n);
}

// The three GETs that open the system browser act only for the program's
// own pages. Each header set is what a browser sends for a page of another
// site (or what a page of ours sends), tried on every one of them.
TEST_F(AuthFlow, GetsThatOpenTheBrowserActOnlyForOurOwnPages) {
  Start();
  const std::string self = "http://localhost:" + std::to_string(port_);
  const std::string targets[] = {"/auth/start", "/account",
                                 "/api/open-external?url=https%3A%2F%2Fsorvane.com%2Fterms"};
  struct Case {
    const char* what;
    std::string headers;
    bool ours;
  } cases[] = {
      {"an image on another site",
       "Sec-Fetch-Site: cross-site\r\nReferer: http://127.0.0.2:8000/\r\n", false},
      {"the same, without a referrer", "Sec-Fetch-Site: cross-site\r\n", false},
      {"a page on another port", "Sec-Fetch-Site: same-site\r\nReferer: http://localhost:1/\r\n",
       false},
      {"an older browser", "Referer: http://127.0.0.2:8000/attack.html\r\n", false},
      {"a foreign origin", "Origin: http://127.0.0.2:8000\r\n", false},
      {"an opaque origin", "Origin: null\r\n", false},
      {"a foreign second origin", "Origin: " + self + "\r\nOrigin: http://127.0.0.2:8000\r\n",
       false},
      // What the window sends for a press on its own page, and a typed address.
      {"the window", "Sec-Fetch-Site: same-origin\r\nReferer: " + self + "/login\r\n", true},
      {"a typed address", "Sec-Fetch-Site: none\r\n", true},
  };
  size_t opened = 0;
  for (const Case& c : cases) {
    for (const std::string& target : targets) {
      HttpResponse r = Get(target, c.headers);
      if (c.ours) {
        EXPECT_NE(r.status, 403) << c.what << " " << target;
        ++opened;
      } else {
        EXPECT_EQ(r.status, 403) << c.what << " " << target;
        EXPECT_EQ(r.body, "Forbidden\n") << c.what << " " << target;
      }
    }
  }
  // Each of the program's own presses opened the browser; nothing else did.
  EXPECT_FALSE(AwaitOpened(opened).empty());
  EXPECT_EQ(Opened().size(), opened);
  EXPECT_TRUE(
      proc_->WaitForLog("Refused GET /auth/start from another site (Sec-Fetch-Site: cross-site)"))
      << Dump();
}

// A page may send refused requests as fast as it likes; the log tells of
// them in one line a second at most, and counts the rest; the count still
// held back when the program ends is written as it ends.
TEST_F(AuthFlow, RefusalsAreLoggedAtMostOnceASecond) {
  Start();
  const auto t0 = std::chrono::steady_clock::now();
  constexpr int kRefused = 200;
  for (int i = 0; i < kRefused; ++i) {
    EXPECT_EQ(Get("/auth/start", "Sec-Fetch-Site: cross-site\r\n").status, 403);
    // Any page can send the browser to the callback with a made-up state.
    EXPECT_NE(Get("/auth/callback?code=c&state=made-up").body.find("Sign in failed"),
              std::string::npos);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
  // A request after them, from our own page, and the line of its opening:
  // every refusal line was written before it.
  EXPECT_EQ(Get("/auth/start", "Sec-Fetch-Site: same-origin\r\n").status, 200);
  ASSERT_TRUE(proc_->WaitForLog("Opening system browser for auth: "));
  const std::regex refusedMore(R"(, (\d+) more refused since the last such line$)");
  const std::regex sinceLast(R"( \((\d+) since the last such line\)$)");
  // How many lines hold `text`, and how many refusals they stand for: one
  // each, or what a count at the end says (", N more" besides the line's
  // own, or "(N since ...)" with it).
  auto count = [&](const std::string& text, const std::regex& more, int besides) {
    std::pair<int, int> c{0, 0};
    for (const std::string& l : proc_->StderrLines()) {
      if (l.find(text) == std::string::npos) continue;
      ++c.first;
      std::smatch m;
      c.second += !std::regex_search(l, m, more) ? 1 : std::stoi(m[1]) + besides;
    }
    return c;
  };
  const std::string kRefusedStart =
      "Refused GET /auth/start from another site (Sec-Fetch-Site: cross-site)";
  const std::string kUnknownState = "Auth callback refused: unknown, expired or already used state";
  for (const std::string& text : {kRefusedStart, kUnknownState}) {
    const int lines =
        (text == kRefusedStart ? count(text, refusedMore, 1) : count(text, sinceLast, 0)).first;
    EXPECT_GE(lines, 1) << text;
    EXPECT_LE(lines, seconds.count() + 1) << text << "\n" << Dump();
  }
  EXPECT_FALSE(AwaitOpened(1).empty());
  EXPECT_EQ(Opened().size(), 1u);

  proc_->Signal(SIGTERM);
  ASSERT_EQ(proc_->Wait(20s), 0);
  EXPECT_EQ(count(kRefusedStart, refusedMore, 1).second, kRefused) << Dump();
  EXPECT_EQ(count(kUnknownState, sinceLast, 0).second, kRefused) << Dump();
}

// An opener that cannot start, or starts and fails at once (the desktop's
// own with no browser to start, one ended by a signal), opened nothing:
// each GET that opens the browser logs why and says it failed. The window's
// sign-in and account settings answer a page of their own: the address to
// open by hand, and the way back; a sign-in completed with that address
// moves the sign-in's on, as the waiting page's would.
TEST_F(AuthFlow, OpenerThatCannotStartOrFailsAtOnce) {
  const auto script = [&](const std::string& name, const std::string& body) {
    const fs::path path = home_.Write(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  };
  struct Case {
    const char* name;
    std::string opener;
    std::vector<std::string> env;
    std::string why;  // a pattern for the end of "Failed to open browser: "
  } cases[] = {
      {"cannot start",
       (home_.path() / "no-such-opener").string(),
       {},
       "exec: \".*no-such-opener\": No such file or directory"},
      {"exits 3", script("exit3.sh", "exit 3"), {}, "\".*exit3\\.sh\" exited with status 3"},
      {"killed",
       script("killed.sh", "kill -KILL $$"),
       {},
       "\".*killed\\.sh\" was ended by signal SIGKILL"},
      // The desktop's own (xdg-utils comes with the test packages: Chromium
      // depends on it), in a home of its own, with no display and no browser
      // named.
      {"xdg-open without a browser",
       "",
       {"QUENDRA_OPENER", "BROWSER", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"},
       "\"xdg-open\" exited with status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    proc_.reset();
    sim_.reset();
    Start({}, false, c.opener, c.env);

    HttpResponse r = Get("/auth/start", "Sec-Fetch-Site: same-origin\r\n");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.headers["content-type"], "text/html");
    auto opening = proc_->WaitForLine(std::regex("Opening system browser for auth: (.*)$"), 20s);
    ASSERT_TRUE(opening) << Dump();
    const std::string address = (*opening)[1];
    EXPECT_TRUE(proc_->WaitForLine(std::regex("Failed to open browser: " + c.why + "$"), 20s))
        << Dump();

    testing::Dom page(r.body);
    const auto title = page.ByTag("title");
    ASSERT_EQ(title.size(), 1u) << r.body;
    EXPECT_EQ(testing::Dom::Text(title[0]), "Failed to open browser");
    EXPECT_EQ(testing::Dom::Text(page.ByTag("h1").at(0)), "Failed to open browser");
    // The whole address, as text to select and copy, not as a link that
    // would take the window away.
    EXPECT_EQ(testing::Dom::RawText(page.ById("auth-address")), address);
    EXPECT_EQ(testing::Dom::Tag(page.ById("auth-address")), "code");
    EXPECT_EQ(testing::Dom::Text(page.ById("copy-address")), "Copy address");
    const auto links = page.ByTag("a");
    ASSERT_EQ(links.size(), 1u) << r.body;
    EXPECT_EQ(testing::Dom::Attr(links[0], "href"), "/login");
    EXPECT_EQ(testing::Dom::Text(links[0]), "Back to sign in");
    EXPECT_NE(r.body.find("fetch('/auth/status')"), std::string::npos);

    // The account settings: the same page, with the settings address and
    // the way back to where the account link was pressed, as a success
    // would have gone; nothing to wait for.
    const std::string self = "http://localhost:" + std::to_string(port_);
    const struct {
      std::string referer;  // "" for none
      std::string back;
    } returns[] = {
        {"", "/home"},
        {self + "/calls/call-acme-discovery?tab=notes#top", "/calls/call-acme-discovery?tab=notes"},
        {"/copilot", "/copilot"},
        // Ours, but naming no page.
        {self + "?x", "/home"},
        {self + "#top", "/home"},
        // Markup in a path of ours is text in the link.
        {self + "/calls/a\"><b>&amp;", "/calls/a\"><b>&amp;"},
    };
    for (const auto& ret : returns) {
      SCOPED_TRACE("Referer: " + ret.referer);
      HttpResponse account =
          Get("/account", ret.referer.empty() ? "" : "Referer: " + ret.referer + "\r\n");
      EXPECT_EQ(account.status, 500);
      EXPECT_EQ(account.headers["content-type"], "text/html");
      EXPECT_EQ(account.headers["location"], "");
      testing::Dom settings(account.body);
      ASSERT_EQ(settings.ByTag("title").size(), 1u) << account.body;
      EXPECT_EQ(testing::Dom::Text(settings.ByTag("title")[0]), "Failed to open browser");
      EXPECT_EQ(testing::Dom::Text(settings.ByTag("h1").at(0)), "Failed to open browser");
      EXPECT_NE(testing::Dom::Text(settings.ByTag("p").at(0)).find("account settings"),
                std::string::npos)
          << account.body;
      EXPECT_EQ(testing::Dom::RawText(settings.ById("auth-address")),
                testing::APIBase(*sim_) + "/app/settings");
      EXPECT_EQ(testing::Dom::Text(settings.ById("copy-address")), "Copy address");
      const auto back = settings.ByTag("a");
      ASSERT_EQ(back.size(), 1u) << account.body;
      EXPECT_EQ(testing::Dom::Attr(back[0], "href"), ret.back);
      EXPECT_EQ(testing::Dom::Text(back[0]), "Back");
      // Signed in, a sign-in's wait would move the window on to /home.
      EXPECT_EQ(account.body.find("/auth/status"), std::string::npos);
      EXPECT_EQ(account.body.find("signed in"), std::string::npos);
    }
    HttpResponse external = Get("/api/open-external?url=https%3A%2F%2Fsorvane.com%2Fterms");
    EXPECT_EQ(external.status, 500);
    EXPECT_EQ(external.body, "Failed to open browser\n");
    EXPECT_TRUE(proc_->WaitForLog("Failed to open browser: ", 1 + std::size(returns))) << Dump();
    for (const std::string& line : proc_->StderrLines()) {
      if (line.find("Failed to open browser: ") == std::string::npos) continue;
      EXPECT_TRUE(std::regex_search(line, std::regex("Failed to open browser: " + c.why + "$")))
          << line;
    }
    EXPECT_TRUE(proc_->WaitForLine(std::regex("Failed to open external URL: " + c.why + "$"), 20s))
        << Dump();

    // No opener is left behind unreaped.
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(proc_->pid()) + "/task")) {
      std::istringstream children(quendra::testing::ReadFileText(task.path() / "children"));
      for (std::string child; children >> child;) {
        const std::string stat = quendra::testing::ReadFileText("/proc/" + child + "/stat");
        const size_t paren = stat.rfind(')');
        EXPECT_FALSE(paren != std::string::npos && stat.substr(paren + 2, 1) == "Z")
            << "a zombie: " << stat;
      }
    }

    // The address, opened by hand in a browser, signs in.
    HttpResponse done = Callback(Authorise(address));
    EXPECT_NE(done.body.find("Sign in successful!"), std::string::npos) << done.body;
    EXPECT_TRUE(SignedIn());
    EXPECT_EQ(Call("DELETE", "/api/auth/session").status, 200);
  }
}

TEST_F(AuthFlow, NavigationHandlers) {
  Start();
  struct Case {
    std::string method, target;
    int status;
    std::string location, body;
  } cases[] = {
      {"GET", "/", 303, "/login", ""},
      {"GET", "/recordings/rec-1", 302, "/calls/rec-1", ""},
      {"GET", "/app/calls/rec-1", 302, "/calls/rec-1", ""},
      // The decoded id goes back as one segment.
      {"GET", "/recordings/a%2F..%2Fb%3Fx", 302, "/calls/a%2F..%2Fb%3Fx", ""},
      {"POST", "/login", 405, "", ""},
      {"GET", "/no/such/page", 404, "", ""},
  };
  for (const Case& c : cases) {
    HttpResponse r = Call(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.headers["location"], c.location) << c.target;
  }
  EXPECT_TRUE(proc_->WaitForLog("IndexGet: Not authenticated, redirecting to login"));

  HttpResponse login = Get("/login");
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.body.find("Welcome to Sorvane"), std::string::npos);
  EXPECT_NE(login.body.find("href=\"/auth/start\""), std::string::npos);

  // The older e-mail form only leads to the browser sign-in.
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  HttpResponse ok = Call("POST", "/api/auth/session", form, "email=%20%20Pat%40Example.COM%20");
  EXPECT_EQ(ok.status, 302);
  EXPECT_EQ(ok.headers["location"], "/auth/start");
  EXPECT_TRUE(
      proc_->WaitForLog("Legacy auth attempted for pat@example.com - redirecting to OAuth flow"));
  // Letters beyond ASCII are lower-cased too.
  HttpResponse accented =
      Call("POST", "/api/auth/session", form, "email=%C3%89LODIE%40%C3%9CBER.EXAMPLE");
  EXPECT_EQ(accented.status, 302);
  EXPECT_TRUE(proc_->WaitForLog(
      "Legacy auth attempted for élodie@über.example - redirecting to OAuth flow"));
  for (const std::string& body :
       {std::string("email=pat.example.com"), std::string("email=%20"), std::string("")}) {
    HttpResponse bad = Call("POST", "/api/auth/session", form, body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.body, "Invalid email address\n") << body;
  }
  EXPECT_FALSE(SignedIn());
}

}  // namespace
}  // namespace quendra
