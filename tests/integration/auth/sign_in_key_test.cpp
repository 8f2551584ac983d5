// The signed-in user's key is held in one place: a browser sign-in, a
// backend 401, a sign-out and a restore at start-up are seen at once by the
// sign-in state, by the REST client's next request and by the session
// manager. The real router and handlers, in process, against the backend
// simulator over real sockets.

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "core/config.h"
#include "core/session_manager.h"
#include "integration/rest/rest_sim.h"
#include "integration/server/harness.h"
#include "routes/auth_flow.h"
#include "routes/auth_state.h"
#include "routes/routes.h"
#include "server/router.h"
#include "server/url.h"
#include "support/temp_dir.h"
#include "util/api_client.h"

namespace quendra::routes {
namespace {

using nlohmann::json;
using server::testing::Fetch;
using server::testing::Response;
using server::testing::TestServer;
using testing::APIBase;
using testing::SimProcess;
using testing::TempDir;

// What each reader of the key sees.
struct Seen {
  std::string state;    // the sign-in state
  std::string header;   // the Authorization header of the REST client's next request
  std::string manager;  // the session manager
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{state: \"" << s.state << "\", header: \"" << s.header << "\", manager: \""
            << s.manager << "\"}";
}
Seen All(const std::string& key) { return {key, key.empty() ? "" : "Bearer " + key, key}; }

class SignInKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.str().c_str(), 1);
    ResetAuthStateForTest();
    // The playbooks answer 401, so that opening the copilot page is a
    // request whose key the backend refuses.
    sim_ = std::make_unique<SimProcess>(std::vector<std::string>{"--answer", "/api/playbooks=401"});
    sim_port_ = std::stoi(APIBase(*sim_).substr(APIBase(*sim_).rfind(':') + 1));
    SetAPIBaseURL(APIBase(*sim_));
    sm_ = core::NewSessionManager(core::DefaultConfig());
    LoadRoutes(router_, sm_);
    server_ = std::make_unique<TestServer>(router_.AsHandler());
    SetLocalPort(server_->port());
  }
  void TearDown() override {
    server_.reset();
    SetSessionManager(nullptr);
    ResetAuthStateForTest();
  }

  Response Send(const std::string& method, const std::string& target) {
    return Fetch(server_->port(), method + " " + target + " HTTP/1.1\r\nHost: " + server_->host() +
                                      "\r\nConnection: close\r\n\r\n");
  }

  // What the browser does: the backend's authorisation page, then its
  // redirect to our callback. Answers the key the sign-in stored.
  std::string SignInThroughTheBrowser() {
    const std::optional<std::string> state = AuthStates().Issue();
    EXPECT_TRUE(state);
    const Response auth =
        Fetch(sim_port_, "GET /auth/client?redirect_uri=" + server::QueryEscape(CallbackURL()) +
                             "&state=" + server::QueryEscape(state.value_or("")) +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Connection: close\r\n\r\n");
    EXPECT_EQ(auth.status, 302);
    const std::string location = auth.headers.Get("Location");
    const std::string prefix = "http://localhost:" + std::to_string(server_->port());
    EXPECT_EQ(location.rfind(prefix, 0), 0u) << location;
    const Response done = Send("GET", location.substr(prefix.size()));
    EXPECT_EQ(done.status, 200);
    EXPECT_NE(done.body.find("Sign in successful!"), std::string::npos) << done.body;
    return GetAPIKey();
  }

  Seen Readers() {
    const std::string marker = "/api/calls?reader=" + std::to_string(++readings_);
    util::APIClient client(apiBaseURL());
    const util::APIResult res = client.Request("GET", marker, std::nullopt, nullptr);
    EXPECT_FALSE(res.error) << res.error.text();
    const std::optional<json> sent =
        sim_->Await([&](const json& r) { return r.value("path", "") == marker; });
    EXPECT_TRUE(sent) << marker;
    std::string header;
    if (sent) header = (*sent)["headers"].value("Authorization", "");
    return {GetAPIKey(), header, sm_->APIKey()};
  }

  TempDir home_{"quendra-sign-in-key"};
  std::unique_ptr<SimProcess> sim_;
  int sim_port_ = 0;
  std::shared_ptr<core::SessionManager> sm_;
  server::Router router_;
  std::unique_ptr<TestServer> server_;
  int readings_ = 0;
};

TEST_F(SignInKeyTest, SignInA401AndSignOutReachEveryReader) {
  base::LogCapture logs;
  EXPECT_EQ(Readers(), All(""));

  const std::string first = SignInThroughTheBrowser();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(Readers(), All(first));

  // The backend refuses the key: every reader forgets it.
  const Response copilot = Send("GET", "/copilot");
  EXPECT_EQ(copilot.status, 200);
  EXPECT_NE(copilot.body.find("Session Expired"), std::string::npos);
  EXPECT_TRUE(logs.Contains("Session cleared due to API error"));
  EXPECT_EQ(Readers(), All(""));

  const std::string second = SignInThroughTheBrowser();
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  EXPECT_EQ(Readers(), All(second));

  const Response out = Send("DELETE", "/api/auth/session");
  EXPECT_EQ(out.status, 200);
  EXPECT_TRUE(logs.Contains("User logged out"));
  EXPECT_EQ(Readers(), All(""));
}

// The sign-in file is restored before the session manager exists (as at
// start-up); the manager still reads the restored key.
TEST_F(SignInKeyTest, ARestoredSignInReachesEveryReader) {
  const std::string key = SignInThroughTheBrowser();
  ASSERT_FALSE(key.empty());
  SetSessionManager(nullptr);
  ResetAuthStateForTest();
  sm_ = core::NewSessionManager(core::DefaultConfig());
  LoadPersistedSession();
  SetSessionManager(sm_);
  EXPECT_EQ(Readers(), All(key));
}

}  // namespace
}  // namespace quendra::routes
