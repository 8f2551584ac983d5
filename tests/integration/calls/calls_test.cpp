// The call pages and relays as a user meets them: a request to our server,
// the handler, the REST client and the backend simulator, all over real
// sockets.

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log_capture.h"
#include "base/log_every.h"
#include "integration/rest/rest_sim.h"
#include "integration/server/harness.h"
#include "routes/auth_state.h"
#include "routes/calls.h"
#include "routes/routes.h"
#include "server/router.h"
#include "support/temp_dir.h"
#include "unit/pages/dom.h"
#include "util/api_client.h"
#include "util/port.h"

namespace quendra::routes {
namespace {

using nlohmann::json;
using server::testing::Fetch;
using server::testing::Response;
using server::testing::TestServer;
using testing::APIBase;
using testing::Dom;
using testing::NextRequest;
using testing::SimProcess;
using testing::TempDir;

// The key the simulator is started with and the key every StartSim signs in with. Tests compare
// the backend's Authorization header with "Bearer " followed by this value.
constexpr char kKey[] = "sim-key";

// Each test gets its own HOME, fresh sign-in state, the full route table without a session
// manager, and our server on a real socket. The backend simulator starts only when a test calls
// StartSim, so tests that point the client at a dead backend never start one.
class CallRoutesTest : public ::testing::Test {
 protected:
  // HOME is set before any route runs, so files kept under the home directory, such as the sign-in
  // file the 401 tests look for, belong to this test's temp dir alone.
  void SetUp() override {
    ::setenv("HOME", home_.str().c_str(), 1);
    // Sign-in state is process-wide (the global key and the current user), so whatever an earlier
    // test left behind is cleared before the routes are loaded.
    ResetAuthStateForTest();
    // nullptr: these tests run the routes with no session manager at all.
    LoadRoutes(router_, nullptr);
    // The relays and the detail page reached without an id.
    router_.Get("/no-id/call", GetCall);
    router_.Delete("/no-id/call", DeleteCall);
    router_.Get("/no-id/page", CallDetailGet);
    // The server is built only after every route, the extra ones included, is on the router.
    server_ = std::make_unique<TestServer>(router_.AsHandler());
  }
  // The server goes first, so no handler is still running while the sign-in state is reset under
  // it.
  void TearDown() override {
    server_.reset();
    ResetAuthStateForTest();
  }

  // Each call replaces sim_, which ends the previous simulator. Table-driven tests call this once
  // per case, so every case gets a fresh backend with its own answers and a fresh fixture list.
  void StartSim(std::vector<std::string> args = {}) {
    // The key flag goes after the caller's flags, so a case only has to list what it changes.
    args.insert(args.end(), {"--api-key", kKey});
    sim_ = std::make_unique<SimProcess>(args);
    SetAPIBaseURL(APIBase(*sim_));
    // The sign-in comes after the base URL has moved, so the first page request already reaches
    // this simulator with kKey.
    SignIn(kKey);
  }
  // A page counts as signed in only with both parts set: the global key and a user record.
  // SignedOutPagesRedirectToLogin shows that a key alone still redirects to /login. An empty name
  // makes the pages show the email instead.
  void SignIn(const std::string& key, std::string name = "Sam Seller") {
    util::SetGlobalAPIKey(key);
    SetCurrentUser(
        std::make_shared<const AuthUser>(AuthUser{"u1", "sam@example.com", std::move(name)}));
  }
  // A base URL where nothing listens.
  static std::string DeadBackend() {
    // Port 0 lets the OS pick a free port. The listener closes at the end of the inner block, so
    // the URL names a port that refuses connections.
    int port;
    {
      util::Listener l = util::Listen(0);
      port = l.Port();
    }
    return "http://127.0.0.1:" + std::to_string(port);
  }

  // Builds a raw HTTP/1.1 request. Each line in extra must end in \r\n. Content-Length is sent
  // whenever there is a body, and always for POST, so an empty POST carries "Content-Length: 0".
  Response Send(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& extra = "") {
    std::string req =
        method + " " + target + " HTTP/1.1\r\nHost: " + server_->host() + "\r\n" + extra;
    if (!body.empty() || method == "POST")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // The blank line ends the headers. The body follows it as given.
    req += "\r\n" + body;
    return Fetch(server_->port(), req);
  }
  Response Get(const std::string& target, const std::string& extra = "") {
    return Send("GET", target, "", extra);
  }
  // The next request the simulator recorded. When there is none, the test fails and a null json is
  // returned, so callers' field checks fail as mismatches instead of reading an empty optional.
  json NextRest() {
    auto rec = NextRequest(*sim_);
    EXPECT_TRUE(rec);
    return rec ? *rec : json();
  }

  TempDir home_{"quendra-calls"};
  server::Router router_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<SimProcess> sim_;
};

// A prefix match, so a charset parameter after "text/html" still counts.
bool IsHTML(const Response& r) { return r.headers.Get("Content-Type").rfind("text/html", 0) == 0; }

std::string Text(const Dom& dom, const char* id) { return Dom::Text(dom.ById(id)); }

// --- dashboard ---

TEST_F(CallRoutesTest, DashboardListsTheBackendsCallsInOrder) {
  // With no flags the simulator serves its own fixture list of four calls, in the order checked
  // below.
  StartSim();
  // The page request carries HX-Request and a cookie only so the forwarded backend request can be
  // checked for them below.
  Response r = Get("/home", "HX-Request: true\r\nCookie: quendra.sid=page\r\n");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(IsHTML(r)) << r.headers.Get("Content-Type");
  Dom dom(r.body);
  ASSERT_NE(dom.ById("calls-dashboard"), nullptr) << r.body;
  EXPECT_EQ(Text(dom, "calls-count"), "4 calls");
  std::vector<std::string> ids;
  // Only elements whose id starts with "call-card-" are cards. They come back in document order,
  // which is the order checked.
  for (auto n : dom.All([](testing::Node n) {
         return Dom::Attr(n, "id").value_or("").rfind("call-card-", 0) == 0;
       })) {
    ids.push_back(*Dom::Attr(n, "id"));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "call-card-call-acme-discovery", "call-card-call-globex-demo",
                     "call-card-call-initech-pricing", "call-card-call-umbrella-other"}));
  EXPECT_NE(r.body.find("Sam Seller"), std::string::npos);

  // Only the process-wide key goes to the backend: nothing of the page's request.
  json rec = NextRest();
  EXPECT_EQ(rec["method"], "GET");
  EXPECT_EQ(rec["path"], "/api/calls");
  EXPECT_EQ(rec["headers"].value("Authorization", ""), std::string("Bearer ") + kKey);
  // Both spellings are checked, since the recorded header name may have its case changed on the
  // way.
  EXPECT_FALSE(rec["headers"].contains("Hx-Request") || rec["headers"].contains("HX-Request"));
  EXPECT_FALSE(rec["headers"].contains("Cookie"));
}

// What the page says when the list could not be fetched: its heading, a
// space, its message ("" for no notice).
std::string CallsNotice(const Dom& dom) {
  // The notice is the first element with role="alert". Its first h2 and first p are joined with
  // one space, and at(0) throws when either one is missing.
  auto alerts = dom.All([](testing::Node n) { return Dom::Attr(n, "role") == "alert"; });
  if (alerts.empty()) return "";
  return Dom::Text(dom.ByTag("h2", alerts[0]).at(0)) + " " +
         Dom::Text(dom.ByTag("p", alerts[0]).at(0));
}

// The text of the account-without-calls welcome. Wherever a fetch failed, the tests require it to
// be absent.
constexpr char kWelcome[] = "Stay focused during high-stakes calls";
// The notice heading with its trailing space, so that this constant plus a message equals what
// CallsNotice returns.
constexpr char kNoticeTitle[] = "Your calls could not be loaded ";

// A list that could not be fetched shows the dashboard's frame with a notice
// of what went wrong and a way to try again, never the welcome of an account
// without calls; the log lines stay what they were. An empty list, or an
// answer without one, is an account without calls.
TEST_F(CallRoutesTest, DashboardTellsAFailedFetchFromAnEmptyList) {
  // notice is the message expected after kNoticeTitle. log is a substring LogCapture must contain;
  // when it is null, no line may mention "Failed to fetch calls".
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* notice;  // nullptr: the welcome
    const char* log;     // nullptr: none of "Failed to fetch calls"
  } cases[] = {
      {"an empty list",
       {"--answer", "/api/calls=200", "--answer-body", R"(/api/calls={"calls":[]})"},
       nullptr,
       nullptr},
      {"no list",
       {"--answer", "/api/calls=200", "--answer-body", "/api/calls={}"},
       nullptr,
       nullptr},
      {"a 500",
       {"--answer", "/api/calls=500", "--answer-body", "/api/calls=<script>alert(1)</script>"},
       "The service answered with an error (status 500). Try again in a moment.",
       "Failed to fetch calls: status 500, body: <script>alert(1)</script>"},
      {"a 404",
       {"--answer", "/api/calls=404"},
       "The service answered with an error (status 404). Try again in a moment.",
       "Failed to fetch calls: status 404, body: "},
      {"a redirect",
       {"--answer", "/api/calls=302"},
       "The service answered with an error (status 302). Try again in a moment.",
       "Failed to fetch calls: status 302, body: "},
      {"not JSON",
       {"--answer", "/api/calls=200", "--answer-body", "/api/calls=<html>"},
       "The service sent an answer Sorvane could not read. Try again in a moment.",
       nullptr},
      {"a list of the wrong kind",
       {"--answer", "/api/calls=200", "--answer-body", R"(/api/calls={"calls":"none"})"},
       "The service sent an answer Sorvane could not read. Try again in a moment.",
       nullptr},
      {"a fractional score",
       {"--calls", SIM_FIXTURES "/calls-fractional-score.json"},
       "The service sent an answer Sorvane could not read. Try again in a moment.",
       nullptr},
  };
  // Cases run in order, each on a fresh simulator started by StartSim, so one case's answers never
  // reach the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartSim(c.args);
    // The capture starts after StartSim, so it holds only the lines from this case's page request.
    base::LogCapture logs;
    Response r = Get("/home");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(IsHTML(r));
    Dom dom(r.body);
    // Neither a failure nor an empty list renders the dashboard or its count. Only the notice or
    // the welcome tells them apart.
    EXPECT_EQ(dom.ById("calls-dashboard"), nullptr);
    EXPECT_EQ(dom.ById("calls-count"), nullptr);
    if (c.notice) {
      EXPECT_EQ(CallsNotice(dom), kNoticeTitle + std::string(c.notice));
      EXPECT_EQ(r.body.find(kWelcome), std::string::npos);
      EXPECT_FALSE(dom.ByText("Past Calls").empty());
      // Exactly one retry link, and it leads back to /home.
      ASSERT_EQ(dom.ByText("Try again").size(), 1u);
      EXPECT_EQ(Dom::Attr(dom.ByText("Try again")[0], "href"), "/home");
      // The backend's body is the log's, never the page's.
      EXPECT_EQ(r.body.find("alert(1)"), std::string::npos);
    } else {
      EXPECT_EQ(CallsNotice(dom), "");
      EXPECT_NE(r.body.find(kWelcome), std::string::npos);
    }
    if (c.log) {
      EXPECT_TRUE(logs.Contains(c.log)) << ::testing::PrintToString(logs.Lines());
    } else {
      EXPECT_FALSE(logs.Contains("Failed to fetch calls"));
    }
    // No failure here is a 401, so every case leaves the user signed in.
    EXPECT_TRUE(IsAuthenticated());
  }
}

// The one slow case of the dashboard: an answer whose body does not arrive
// within the client's 10 s.
TEST_F(CallRoutesTest, DashboardSaysASlowBackendTookTooLong) {
  // --slow holds the answer's body back past the client's timeout, so the request fails with a
  // timeout instead of a status.
  StartSim({"--slow", "/api/calls"});
  base::LogCapture logs;
  Response r = Get("/home");
  EXPECT_EQ(r.status, 200);
  Dom dom(r.body);
  EXPECT_EQ(CallsNotice(dom), std::string(kNoticeTitle) +
                                  "The service took too long to answer. Try again in a moment.");
  EXPECT_EQ(r.body.find(kWelcome), std::string::npos);
  EXPECT_EQ(dom.ByText("Try again").size(), 1u);
  // Only the prefix is checked, since the timeout's error text comes from the client.
  EXPECT_TRUE(logs.Contains("Failed to fetch calls: ")) << ::testing::PrintToString(logs.Lines());
  EXPECT_TRUE(IsAuthenticated());
}

// An answer the dashboard cannot read, however far into a long list its
// fault lies, shows that the calls could not be read (not an empty list)
// and one log line that says why: at once, or (held back within a second of
// the one before) when the held-back lines are written.
TEST_F(CallRoutesTest, AnUnreadableCallListIsLoggedOnce) {
  // 1500 items, with the bad one at index 750 (kLong / 2), so the fault sits in the middle of a
  // list too long to be decoded whole.
  constexpr int kLong = 1500;  // longer than the lists decoded and kept whole
  // Builds {"calls":[...]} with at_half at the middle index and an {"id":"cN"} item everywhere
  // else. Each item but the last is followed by a comma, and the last is followed by "]}". With
  // kLong = 3 this would give {"calls":[{"id":"c0"},X,{"id":"c2"}]}.
  const auto calls = [](const std::string& at_half) {
    std::string text = R"({"calls":[)";
    for (int i = 0; i < kLong; ++i) {
      text += i == kLong / 2 ? at_half : R"({"id":"c)" + std::to_string(i) + R"("})";
      text += i + 1 < kLong ? "," : "]}";
    }
    return text;
  };
  // A valid list whose middle item is harmless. Cut at half its length, it gives the "cut off
  // half-way" case, which is unterminated JSON.
  const std::string whole = calls(R"({"id":"half"})");
  struct Case {
    const char* what;
    std::string body;
    std::string reason;
  } cases[] = {
      {"a fractional score half-way", calls(R"({"id":"half","confidenceScore":0.5})"),
       R"(cannot decode "confidenceScore": want integer, got number)"},
      {"a date that is none half-way", calls(R"({"id":"half","startedAt":"yesterday"})"),
       R"(cannot decode "startedAt": not an RFC 3339 date-time)"},
      {"a text among the calls half-way", calls(R"("half")"),
       R"(cannot decode "calls": want object, got string)"},
      {"cut off half-way", whole.substr(0, whole.size() / 2), "syntax error while parsing"},
      {"not JSON", "<html>", "syntax error while parsing"},
      {"no list", R"({"calls":{"id":"a"}})", R"(cannot decode "calls": want array, got object)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole body goes in one flag value: the path, an equals sign, then the text, which may be
    // megabytes long or not JSON at all.
    StartSim({"--answer", "/api/calls=200", "--answer-body", "/api/calls=" + c.body});
    base::LogCapture logs;
    Response r = Get("/home");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Dom(r.body).ById("calls-dashboard"), nullptr);
    EXPECT_EQ(CallsNotice(Dom(r.body)),
              std::string(kNoticeTitle) +
                  "The service sent an answer Sorvane could not read. Try again in a moment.");
    EXPECT_EQ(r.body.find(kWelcome), std::string::npos);
    // Parse failures of one kind are held back within a second of the previous one. This flush
    // writes any held-back line, so it is counted whether it was written at once or later.
    base::FlushLogLines();
    std::vector<std::string> lines;
    for (const std::string& line : logs.Lines()) {
      // Only lines that start with the prefix are counted. Other lines from the request do not
      // matter here.
      if (line.rfind("Failed to parse calls: ", 0) == 0) lines.push_back(line);
    }
    // Exactly one line per page request, however far into the list the decoder got before it
    // failed.
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(logs.Lines());
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
  }
}

// A backend answer the program cannot read can be asked for again and
// again (the pages poll, any request may repeat): each kind of such line is
// written at most once a second, the latest with the count since the last,
// and what is held back is written at shutdown. Every occurrence is counted
// in exactly one line.
TEST_F(CallRoutesTest, UnreadableBackendAnswersAreLoggedOneLineASecond) {
  // Twenty requests per case, enough to trigger the once-a-second limit on any machine that sends
  // them in under about twenty seconds.
  constexpr int kRequests = 20;
  // line is the log prefix of one kind of failure, and status is what our server answers each
  // request with. A detail body that cannot be parsed is a 500, while a bad analysis or confidence
  // field still renders the page with 200.
  struct Case {
    const char* line;
    std::vector<std::string> sim;
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"Failed to parse calls: ",
       {"--answer", "/api/calls=200", "--answer-body", "/api/calls=oops"},
       "GET",
       "/home",
       200},
      {"Failed to parse call response: ",
       {"--answer", "/api/calls/v=200", "--answer-body", "/api/calls/v=oops"},
       "GET",
       "/calls/v",
       500},
      {"Failed to parse analysis JSON: ",
       {"--answer", "/api/calls/v=200", "--answer-body",
        R"(/api/calls/v={"id":"v","analysisJson":"text"})"},
       "GET",
       "/calls/v",
       200},
      {"Failed to parse confidence JSON: ",
       {"--answer", "/api/calls/v=200", "--answer-body",
        R"(/api/calls/v={"id":"v","confidenceJson":{"score":7.5}})"},
       "GET",
       "/calls/v",
       200},
      {"Failed to parse playbooks: ",
       {"--answer", "/api/playbooks=200", "--answer-body", "/api/playbooks={"},
       "GET",
       "/copilot",
       200},
      {"Failed to parse calls list: ",
       {"--answer", "/api/calls/x=200", "--answer", "/api/calls=200", "--answer-body",
        "/api/calls=oops"},
       "DELETE",
       "/api/calls/x",
       200},
  };
  // Captures N from a trailing " (N since the last such line)". A line without that suffix stands
  // for one occurrence.
  const std::regex counted(R"( \((\d+) since the last such line\)$)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    StartSim(c.sim);
    // Written before the capture starts, so lines held back from the previous case cannot land in
    // this case's lines.
    base::FlushLogLines();  // what an earlier case held back
    base::LogCapture logs;
    // The request loop is timed to bound how many lines the once-a-second limit allows.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
      // HX-Request makes the DELETE fetch the list again and makes the detail page answer with its
      // content alone, which is the path the polling pages take.
      EXPECT_EQ(Send(c.method, c.target, "", "HX-Request: true\r\n").status, c.status);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    base::FlushLogLines();  // as at shutdown
    std::vector<std::string> lines;
    uint64_t occurrences = 0;
    for (const std::string& line : logs.Lines()) {
      if (line.rfind(c.line, 0) != 0) continue;
      lines.push_back(line);
      std::smatch m;
      // Example: 20 requests in under a second give one line at once (1) and one flushed line
      // ending "(19 since the last such line)" (19). The total is 20.
      occurrences += std::regex_search(line, m, counted) ? std::stoull(m.str(1)) : 1;
    }
    EXPECT_EQ(occurrences, static_cast<uint64_t>(kRequests)) << ::testing::PrintToString(lines);
    // One at once, one a second after, one held back until the flush.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    // At most one line right away, one per full second elapsed, and one held back for the flush.
    // In the example above, 0 elapsed seconds allows 2 lines.
    EXPECT_LE(lines.size(), static_cast<size_t>(2 + seconds)) << ::testing::PrintToString(lines);
  }
}

TEST_F(CallRoutesTest, BackendDownShowsTheUnreachableNoticeAndTheConnectionErrorPage) {
  // No simulator is started, so sim_ stays null and this test never calls NextRest.
  SetAPIBaseURL(DeadBackend());
  SignIn(kKey);
  base::LogCapture logs;
  Response home = Get("/home");
  EXPECT_EQ(home.status, 200);
  // A refused connection has its own message, different from the error-status, timeout and
  // unreadable messages.
  EXPECT_EQ(CallsNotice(Dom(home.body)),
            std::string(kNoticeTitle) +
                "Sorvane could not reach its service. Check your internet connection and try "
                "again.");
  EXPECT_EQ(home.body.find(kWelcome), std::string::npos);
  EXPECT_TRUE(logs.Contains("Failed to fetch calls: "));

  // The detail page answers 200 with a whole error page whose heading is "Connection Error", not
  // an error status.
  Response detail = Get("/calls/call-acme-discovery");
  EXPECT_EQ(detail.status, 200);
  Dom dom(detail.body);
  EXPECT_EQ(Dom::Text(dom.ByTag("h1").at(0)), "Connection Error");
  EXPECT_TRUE(logs.Contains("Failed to fetch call: "));
  // An unreachable backend never signs the user out.
  EXPECT_TRUE(IsAuthenticated());
}

// Each path is tried twice: once fully signed out, then with a key but no user record. Both must
// answer 303 to /login.
TEST_F(CallRoutesTest, SignedOutPagesRedirectToLogin) {
  for (const char* path : {"/home", "/calls/x", "/copilot"}) {
    // Reset inside the loop, since the second half of each pass leaves a key set.
    ResetAuthStateForTest();
    Response r = Get(path);
    EXPECT_EQ(r.status, 303) << path;
    EXPECT_EQ(r.headers.Get("Location"), "/login") << path;
    // A key without a user record is no sign-in either.
    util::SetGlobalAPIKey(kKey);
    r = Get(path);
    EXPECT_EQ(r.status, 303) << path;
    EXPECT_EQ(r.headers.Get("Location"), "/login") << path;
  }
}

// --- 401 ---

TEST_F(CallRoutesTest, Backend401ShowsSessionExpiredAndSignsOut) {
  // answer is the backend path that answers 401, and page is our page that fetches it.
  struct Case {
    const char* answer;
    const char* page;
  } cases[] = {
      {"/api/calls=401", "/home"},
      {"/api/calls/call-acme-discovery=401", "/calls/call-acme-discovery"},
      {"/api/playbooks=401", "/copilot"},
  };
  for (const Case& c : cases) {
    // --answer without a body flag gives the path a bare 401. Each case also signs in again
    // through StartSim.
    StartSim({"--answer", c.answer});
    // The sign-in file exists and goes with the sign-in.
    persistSession();
    ASSERT_TRUE(std::filesystem::exists(getSessionFilePath()));
    Response r = Get(c.page);
    ASSERT_EQ(r.status, 200) << c.page;
    EXPECT_NE(r.body.find("Session Expired"), std::string::npos) << c.page;
    // The 401 clears every part of the sign-in: authenticated state, user record, global key and
    // file.
    EXPECT_FALSE(IsAuthenticated()) << c.page;
    EXPECT_FALSE(GetCurrentUser()) << c.page;
    EXPECT_EQ(util::GetGlobalAPIKey(), "") << c.page;
    EXPECT_FALSE(std::filesystem::exists(getSessionFilePath())) << c.page;
    // The next page request goes to the sign-in page.
    EXPECT_EQ(Get(c.page).status, 303);
  }
}

// A sign-in that lands while a request with the older key waits for its
// 401 stands: the 401 forgets only the key it refused.
TEST_F(CallRoutesTest, A401ForAnOlderKeySparesTheNewerSignIn) {
  struct Case {
    const char* path;
    const char* page;
  } cases[] = {
      {"/api/calls", "/home"}, {"/api/calls/c", "/calls/c"}, {"/api/playbooks", "/copilot"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    // The 401's two-byte body comes a second a byte: the request is still
    // waiting for it when the newer sign-in lands.
    const std::string path = c.path;
    // The 401 body "{}" is two bytes, sent one byte a second with --trickle-ms 1000, so the
    // request waits about two seconds. That gives time for the newer sign-in to land before the
    // 401 is read.
    StartSim({"--answer", path + "=401", "--answer-body", path + "={}", "--slow", path,
              "--trickle-ms", "1000"});
    // The sign-in file is written with kKey, the key the pending request carries.
    persistSession();
    base::LogCapture logs;
    // The page request runs on another thread. It captures c and the fixture by reference, and
    // both outlive the get() below.
    auto pending = std::async(std::launch::async, [&] { return Get(c.page); });
    // Before the newer sign-in happens, the backend request must be seen at the simulator carrying
    // kKey, so the 401 belongs to the older key.
    const json sent = NextRest();
    // Only the prefix is compared, since the copilot page adds a query (?active=true).
    EXPECT_EQ(sent.value("path", "").substr(0, path.size()), path);  // a query may follow
    EXPECT_EQ(sent["headers"].value("Authorization", ""), std::string("Bearer ") + kKey);
    SignIn("newer-key", "Nia Newer");
    // The sign-in file is rewritten with the newer key. The last check requires the 401 to leave
    // this file in place.
    persistSession();
    const Response r = pending.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(logs.Contains("Session kept: the refused key is no longer the signed-in one"));
    EXPECT_FALSE(logs.Contains("Session cleared due to API error"));
    // Every holder of the sign-in, the global key, the user record and the file, still has the
    // newer values.
    EXPECT_EQ(GetAPIKey(), "newer-key");
    EXPECT_EQ(util::GetGlobalAPIKey(), "newer-key");
    ASSERT_TRUE(GetCurrentUser());
    EXPECT_EQ(GetCurrentUser()->Name, "Nia Newer");
    EXPECT_NE(quendra::testing::ReadFileText(getSessionFilePath()).find("newer-key"),
              std::string::npos);
  }
}

// --- relays ---

TEST_F(CallRoutesTest, RelaysPassStatusAndBodyThrough) {
  struct Case {
    std::vector<std::string> sim;
    const char* method;
    const char* target;
    const char* body;
    int status;
    // want_body is compared exactly when set. 302 and 401 answers carry whatever body the
    // simulator sends, so those checks are skipped.
    const char* want_body;  // exact, or nullptr to skip
    const char* backend_path;
  } cases[] = {
      {{}, "GET", "/api/calls/nope", "", 404, R"({"error":"not_found"})", "/api/calls/nope"},
      {{},
       "POST",
       "/api/calls/call-acme-discovery/cancel",
       "",
       200,
       R"({"id":"call-acme-discovery","processingStatus":"cancelled"})",
       "/api/calls/call-acme-discovery/cancel"},
      {{"--answer", "/api/calls/x/complete=500"},
       "POST",
       "/api/calls/x/complete",
       "{}",
       500,
       R"({"error":"simulated"})",
       "/api/calls/x/complete"},
      {{"--answer", "/api/calls=418", "--answer-body", "/api/calls=not json at all"},
       "GET",
       "/api/calls",
       "",
       418,
       "not json at all",
       "/api/calls"},
      // Markup from the backend stays data: labelled JSON, never sniffed.
      {{"--answer", "/api/calls=200", "--answer-body",
        "/api/calls=<html><script>alert(1)</script>"},
       "GET",
       "/api/calls",
       "",
       200,
       "<html><script>alert(1)</script>",
       "/api/calls"},
      {{"--answer", "/api/calls/r=302"}, "GET", "/api/calls/r", "", 302, nullptr, "/api/calls/r"},
      {{"--answer", "/api/calls=401"},
       "POST",
       "/api/calls",
       R"({"callType":"demo"})",
       401,
       nullptr,
       "/api/calls"},
      // One path segment, whatever the id holds.
      {{},
       "GET",
       "/api/calls/..%2F..%2Fapi%2Fplaybooks",
       "",
       404,
       nullptr,
       "/api/calls/..%2F..%2Fapi%2Fplaybooks"},
      {{},
       "POST",
       "/api/calls/a%3Fb%23c/reprocess",
       R"({"why":"x"})",
       404,
       nullptr,
       "/api/calls/a%3Fb%23c/reprocess"},
  };
  for (const Case& c : cases) {
    StartSim(c.sim);
    // The HX headers are sent so that the relays can be shown to forward HX-Request, unlike the
    // page fetches in the dashboard test.
    Response r =
        Send(c.method, c.target, c.body, "HX-Request: true\r\nHX-Target: t\r\nHX-Trigger: g\r\n");
    EXPECT_EQ(r.status, c.status) << c.target;
    // Every relayed answer is labelled JSON, including the 418 text and the markup case.
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << c.target;
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff") << c.target;
    // No Location header reaches the page, not even from the 302 case: the relay passes on the
    // status without a redirect.
    EXPECT_FALSE(r.headers.Has("Location")) << c.target;
    if (c.want_body) {
      EXPECT_EQ(r.body, c.want_body) << c.target;
    }
    json rec = NextRest();
    EXPECT_EQ(rec["method"], c.method) << c.target;
    EXPECT_EQ(rec["path"], c.backend_path) << c.target;
    // The status the simulator answered equals the one we returned, so the relay passes the status
    // through unchanged.
    EXPECT_EQ(rec["status"], c.status) << c.target;
    // The page's body reaches the backend byte for byte, an empty body included.
    EXPECT_EQ(rec["body"], c.body) << c.target;
    EXPECT_EQ(rec["headers"].value("Hx-Request", rec["headers"].value("HX-Request", "")), "true");
    // A relayed 401 leaves the sign-in alone.
    EXPECT_TRUE(IsAuthenticated()) << c.target;
  }
}

// An id of "." or "..", however the page spelled it, reaches the backend as
// that one segment of that call's path, never as its parent's path.
TEST_F(CallRoutesTest, DotIdsStayOneSegmentOnTheWayToTheBackend) {
  // One simulator for every case: none of these ids exists, so each case gets a 404 and changes
  // nothing.
  StartSim();
  struct Case {
    const char* method;
    const char* target;
    const char* backend_path;
  } cases[] = {
      {"GET", "/api/calls/%2E%2E", "/api/calls/%2E%2E"},
      {"GET", "/api/calls/%2e", "/api/calls/%2E"},
      {"GET", "/api/calls/..", "/api/calls/%2E%2E"},
      {"POST", "/api/calls/%2E%2E/complete", "/api/calls/%2E%2E/complete"},
      {"POST", "/api/calls/.%2e/reprocess", "/api/calls/%2E%2E/reprocess"},
      {"POST", "/api/calls/%2E%2E/cancel", "/api/calls/%2E%2E/cancel"},
      {"POST", "/api/calls/./cancel", "/api/calls/%2E/cancel"},
      {"DELETE", "/api/calls/%2E%2E", "/api/calls/%2E%2E"},
      {"DELETE", "/api/calls/%2e", "/api/calls/%2E"},
      // The call page's own fetch.
      {"GET", "/calls/%2E%2E", "/api/calls/%2E%2E"},
      {"GET", "/calls/%2E", "/api/calls/%2E"},
  };
  for (const Case& c : cases) {
    // Page targets start with "/calls/" and API relays with "/api/". The page always fetches with
    // GET, whatever method reached it.
    const bool page = std::string_view(c.target).rfind("/calls/", 0) == 0;
    Response r = Send(c.method, c.target);
    json rec = NextRest();
    EXPECT_EQ(rec["method"], page ? "GET" : c.method) << c.target;
    EXPECT_EQ(rec["path"], std::string(c.backend_path)) << c.target;
    // No call has such an id: the backend's 404 comes back, the list or
    // another call's action never ran.
    EXPECT_EQ(rec["status"], 404) << c.target;
    if (page) {
      // A 404 makes the page show "Call Not Found", while a relay passes the 404 itself on.
      EXPECT_EQ(Dom::Text(Dom(r.body).ByTag("h1").at(0)), "Call Not Found") << c.target;
    } else {
      EXPECT_EQ(r.status, 404) << c.target;
    }
  }
}

TEST_F(CallRoutesTest, RelayFailures) {
  // Every relay below fails to connect. Each answers 500 with its own plain text plus a newline,
  // and logs a line with its own prefix.
  SetAPIBaseURL(DeadBackend());
  SignIn(kKey);
  base::LogCapture logs;
  struct Case {
    const char* method;
    const char* target;
    const char* text;
    const char* log;
  } cases[] = {
      {"POST", "/api/calls", "Failed to create call", "Create call failed: "},
      {"GET", "/api/calls", "Failed to list calls", "List calls failed: "},
      {"GET", "/api/calls/a", "Failed to get call", "Get call failed: "},
      {"POST", "/api/calls/a/complete", "Failed to complete call", "Complete call failed: "},
      {"POST", "/api/calls/a/reprocess", "Failed to reprocess call", "Reprocess call failed: "},
      {"POST", "/api/calls/a/cancel", "Failed to cancel call", "Cancel call failed: "},
      {"DELETE", "/api/calls/a", "Failed to delete call", "Delete call failed: "},
  };
  for (const Case& c : cases) {
    Response r = Send(c.method, c.target);
    EXPECT_EQ(r.status, 500) << c.target;
    EXPECT_EQ(r.body, std::string(c.text) + "\n") << c.target;
    EXPECT_TRUE(logs.Contains(c.log)) << c.target;
  }
  // A page body that is not JSON is not sent.
  StartSim();
  Response r = Send("POST", "/api/calls/call-acme-discovery/reprocess", "{broken");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to reprocess call\n");

  // GET and DELETE both answer 400 without an id. The body is checked only for GET.
  for (const char* target : {"/no-id/call"}) {
    EXPECT_EQ(Get(target).body, "Call ID required\n");
    EXPECT_EQ(Get(target).status, 400);
    EXPECT_EQ(Send("DELETE", target).status, 400);
  }
  // The detail page without an id shows an "Invalid Request" heading.
  Response page = Get("/no-id/page");
  EXPECT_EQ(Dom::Text(Dom(page.body).ByTag("h1").at(0)), "Invalid Request");
}

TEST_F(CallRoutesTest, DeleteAnswersByHeaderAndRemainingCalls) {
  // The cases share one simulator and its four fixture calls, so their order matters. "gone"
  // deletes nothing. After acme, globex and initech are deleted, one call is left, so the count
  // reads "1 call". Deleting the last call swaps in the whole dashboard fragment.
  StartSim();
  struct Case {
    const char* id;
    const char* hx;
    int status;
    const char* json_body;  // nullptr: a fragment
    const char* fragment_id;
    const char* count_text;
  } cases[] = {
      {"call-acme-discovery", nullptr, 200, R"({"success":true})", nullptr, nullptr},
      {"call-globex-demo", "True", 200, R"({"success":true})", nullptr, nullptr},
      {"gone", "true", 404, R"({"success":false})", nullptr, nullptr},
      {"call-initech-pricing", "true", 200, nullptr, "calls-count", "1 call"},
      {"call-umbrella-other", "true", 200, nullptr, "calls-dashboard", nullptr},
  };
  for (const Case& c : cases) {
    const std::string extra = c.hx ? std::string("HX-Request: ") + c.hx + "\r\n" : "";
    Response r = Send("DELETE", std::string("/api/calls/") + c.id, "", extra);
    EXPECT_EQ(r.status, c.status) << c.id;
    json rec = NextRest();
    EXPECT_EQ(rec["method"], "DELETE");
    EXPECT_EQ(rec["path"], std::string("/api/calls/") + c.id);
    // JSON answers make no second backend request, so the loop moves on without reading one.
    if (c.json_body) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json") << c.id;
      EXPECT_EQ(r.body, c.json_body) << c.id;
      continue;
    }
    // A fragment answer comes after a second backend request that lists the remaining calls to
    // count them.
    EXPECT_EQ(NextRest()["path"], "/api/calls");  // the count after the deletion
    EXPECT_TRUE(IsHTML(r)) << c.id;
    Dom dom(r.body);
    testing::Node n = dom.ById(c.fragment_id);
    ASSERT_NE(n, nullptr) << r.body;
    // Marked for htmx's out-of-band swap, so the fragment replaces the element with the same id
    // wherever it is on the page.
    EXPECT_EQ(Dom::Attr(n, "hx-swap-oob"), "true");
    if (c.count_text) {
      EXPECT_EQ(Dom::Text(n), c.count_text);
    }
  }
  // Backend status other than 200 is a refusal, body replaced.
  StartSim({"--answer", "/api/calls/x=202"});
  Response r = Send("DELETE", "/api/calls/x", "", "HX-Request: true\r\n");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, R"({"success":false})");
}

// The list fetched again after a deletion fails: the answer carries no
// fragment, so the page only loses the deleted card; never the welcome of an
// account without calls, which would stand in for a list that may be full.
TEST_F(CallRoutesTest, DeleteWhoseListFetchFailsAnswersNoFragment) {
  struct Case {
    const char* what;
    std::vector<std::string> sim;
  } cases[] = {
      {"a 500", {"--answer", "/api/calls=500"}},
      {"not JSON", {"--answer", "/api/calls=200", "--answer-body", "/api/calls=<html>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartSim(c.sim);
    // The deletion itself succeeds with 200. Only the list fetch that follows it fails.
    Response r = Send("DELETE", "/api/calls/call-acme-discovery", "", "HX-Request: true\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    // The delete and the list fetch reach the backend in that order.
    EXPECT_EQ(NextRest()["path"], "/api/calls/call-acme-discovery");
    EXPECT_EQ(NextRest()["path"], "/api/calls");
  }
}

// --- detail page ---

TEST_F(CallRoutesTest, DetailPageShowsEveryPartOfACall) {
  StartSim();
  // In the simulator's fixtures this call has three key points and three action items, which the
  // list sizes below check.
  Response r = Get("/calls/call-acme-discovery");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(IsHTML(r));
  Dom dom(r.body);
  ASSERT_NE(dom.ById("call-content"), nullptr);
  EXPECT_EQ(dom.ByTag("li", dom.ById("key-points-list")).size(), 3u);
  EXPECT_EQ(dom.ByTag("li", dom.ById("action-items-list")).size(), 3u);
  EXPECT_NE(r.body.find("Deal Confidence"), std::string::npos);
  EXPECT_NE(dom.ById("transcript-content"), nullptr);
  EXPECT_NE(dom.ById("summary-text"), nullptr);
  // The whole document's text is searched for the connection error page's heading.
  EXPECT_EQ(Dom::Text(dom.ByTag("html").at(0)).find("Connection Error"), std::string::npos);
}

// Pages far longer than one piece of output arrive whole and in order: a
// list of many calls (many small writes) and one call whose summary is a
// single long text.
TEST_F(CallRoutesTest, LongPagesArriveWhole) {
  // 300 short calls give a page made of many small writes, and one more call has a summary of at
  // least 300 KiB.
  constexpr int kCalls = 300;
  json list = {{"calls", json::array()}};
  for (int i = 0; i < kCalls; ++i) {
    list["calls"].push_back({{"id", "c" + std::to_string(i)},
                             {"callType", "demo"},
                             {"title", "Call number " + std::to_string(i)},
                             {"startedAt", "2026-12-10T15:00:00Z"},
                             {"processingStatus", "completed"}});
  }
  std::string summary;
  while (summary.size() < 300 * 1024) summary += "word" + std::to_string(summary.size()) + " ";
  summary += "the end";
  list["calls"].push_back({{"id", "long"},
                           {"callType", "demo"},
                           {"title", "Long summary"},
                           {"summaryText", summary},
                           {"startedAt", "2026-12-10T15:00:00Z"},
                           {"processingStatus", "completed"}});
  TempDir dir("quendra-long-pages");
  // --calls replaces the simulator's fixture list with this file, so the dashboard counts 301
  // calls.
  StartSim({"--calls", dir.Write("calls.json", list.dump()).string()});

  Response home = Get("/home");
  ASSERT_EQ(home.status, 200);
  Dom dom(home.body);
  EXPECT_EQ(Text(dom, "calls-count"), std::to_string(kCalls + 1) + " calls");
  std::vector<std::string> ids;
  for (auto n : dom.All([](testing::Node n) {
         return Dom::Attr(n, "id").value_or("").rfind("call-card-", 0) == 0;
       })) {
    ids.push_back(*Dom::Attr(n, "id"));
  }
  ASSERT_EQ(ids.size(), static_cast<size_t>(kCalls + 1));
  // The first 300 cards keep the backend's order, c0 to c299. The long call is the 301st.
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(ids[i], "call-card-c" + std::to_string(i));
  // The text from the last '<' to the end is "</html>", so the page was not cut short.
  EXPECT_EQ(home.body.substr(home.body.rfind('<')), "</html>");

  Response detail = Get("/calls/long");
  ASSERT_EQ(detail.status, 200);
  // The whole summary appears as one unbroken substring.
  EXPECT_NE(detail.body.find(summary), std::string::npos);
  EXPECT_EQ(detail.body.substr(detail.body.rfind('<')), "</html>");
}

// Lists longer than the decoders keep are decoded while the page is written,
// item by item, on every walk a page makes of them (the dashboard walks its
// calls twice: for the polling switch, then for the cards). Every item still
// arrives, in the backend's order, with what comes after it.
TEST_F(CallRoutesTest, VeryLongListsShowEveryItemInOrder) {
  // Sizes larger than the decoders keep whole, for the call list, the transcript segments, the
  // templates and the checklist.
  constexpr int kCalls = 2500;
  constexpr int kSegments = 3000;
  constexpr int kTemplates = 1200;
  constexpr int kChecklist = 1500;
  json calls = {{"calls", json::array()}};
  json segments = json::array();
  for (int i = 0; i < kSegments; ++i) {
    segments.push_back({{"speakerLabel", i % 2 ? "you" : "spk_1"},
                        {"textRaw", "said " + std::to_string(i)},
                        {"startMs", i * 1000},
                        {"endMs", i * 1000 + 900}});
  }
  // The first call, "long", carries all 3000 segments for the detail page.
  calls["calls"].push_back({{"id", "long"},
                            {"title", "Long call"},
                            {"startedAt", "2026-12-10T15:00:00Z"},
                            {"processingStatus", "completed"},
                            {"segments", segments}});
  // The ids run c1 to c2499, so with "long" first there are 2500 cards.
  for (int i = 1; i < kCalls; ++i) {
    // Only the last call is in processing: the polling switch needs the whole walk.
    calls["calls"].push_back({{"id", "c" + std::to_string(i)},
                              {"startedAt", "2026-12-10T15:00:00Z"},
                              {"processingStatus", i == kCalls - 1 ? "processing" : "completed"}});
  }
  json playbooks = {{"templates", json::array()}, {"playbooks", json::array()}};
  for (int i = 0; i < kTemplates; ++i) {
    playbooks["templates"].push_back({{"id", "t" + std::to_string(i)},
                                      {"name", "T"},
                                      {"callType", "demo"},
                                      {"nudgeRules", {{"maxTalkRatio", 0.5}}}});
  }
  json checklist = json::array();
  std::string joined;
  for (int i = 0; i < kChecklist; ++i) {
    checklist.push_back("item " + std::to_string(i));
    // The separator goes before every item but the first, giving "item 0|item 1|...|item 1499".
    joined += (i ? "|" : "") + checklist.back().get<std::string>();
  }
  playbooks["playbooks"].push_back(
      {{"id", "mine"}, {"name", "Mine"}, {"checklistItems", checklist}});
  TempDir dir("quendra-very-long");
  dir.Write("calls.json", calls.dump());
  dir.Write("playbooks.json", playbooks.dump());
  dir.Write("user.json", R"({"id":"u1","email":"sam@example.com","name":"Sam Seller"})");
  // --complete-after 1000 keeps c2499 in processing through this test's few reads.
  StartSim({"--fixtures", dir.str(), "--complete-after", "1000"});

  // Collects, in document order, the values of attr that start with prefix, with the prefix
  // removed.
  auto ids_of = [](const Dom& dom, const char* attr, const std::string& prefix) {
    std::vector<std::string> ids;
    for (auto n : dom.ByAttr(attr)) {
      std::string v = *Dom::Attr(n, attr);
      if (v.rfind(prefix, 0) == 0) ids.push_back(v.substr(prefix.size()));
    }
    return ids;
  };

  Response home = Get("/home");
  ASSERT_EQ(home.status, 200);
  {
    Dom dom(home.body);
    EXPECT_EQ(Text(dom, "calls-count"), std::to_string(kCalls) + " calls");
    std::vector<std::string> want = {"long"};
    for (int i = 1; i < kCalls; ++i) want.push_back("c" + std::to_string(i));
    EXPECT_EQ(ids_of(dom, "id", "call-card-"), want);
    // hx-get="/" appears only because one call is processing. That call is the very last one, so
    // the whole list had to be walked.
    EXPECT_EQ(Dom::Attr(dom.ById("calls-dashboard"), "hx-get"), "/");
  }

  Response detail = Get("/calls/long");
  ASSERT_EQ(detail.status, 200);
  {
    Dom dom(detail.body);
    std::vector<std::string> texts;
    for (auto n : dom.ByAttr("data-text")) texts.push_back(Dom::Text(n));
    ASSERT_EQ(texts.size(), static_cast<size_t>(kSegments));
    for (int i = 0; i < kSegments; ++i) EXPECT_EQ(texts[i], "said " + std::to_string(i));
    EXPECT_EQ(detail.body.substr(detail.body.rfind('<')), "</html>");
  }

  Response copilot = Get("/copilot");
  ASSERT_EQ(copilot.status, 200);
  {
    Dom dom(copilot.body);
    std::vector<std::string> want;
    for (int i = 0; i < kTemplates; ++i) want.push_back("t" + std::to_string(i));
    want.push_back("mine");
    // The templates come first in the backend's order, then the user's own playbook.
    EXPECT_EQ(ids_of(dom, "data-playbook-id", ""), want);
    auto radios = dom.ByAttr("data-checklist");
    ASSERT_FALSE(radios.empty());
    // The last radio belongs to "mine", and its data-checklist holds all 1500 items joined with
    // "|".
    EXPECT_EQ(Dom::Attr(radios.back(), "data-checklist"), joined);
    EXPECT_NE(copilot.body.find(std::to_string(kChecklist) + " checklist items"),
              std::string::npos);
  }
}

TEST_F(CallRoutesTest, DetailPageJSONVariants) {
  struct Case {
    const char* name;
    const char* body;
    // key_points and confidence tell whether each section shows. log, when set, is a parse-failure
    // prefix that must appear.
    bool key_points;
    bool confidence;
    const char* log;
  } cases[] = {
      {"analysis null",
       R"({"id":"v","startedAt":"2026-12-10T15:00:00Z","analysisJson":null,"processingStatus":"completed"})",
       false, false, nullptr},
      {"analysis as text",
       R"({"id":"v","analysisJson":"{\"summary\":{\"keyPoints\":[\"k\"]}}","processingStatus":"completed"})",
       false, false, "Failed to parse analysis JSON: "},
      {"analysis object, no start",
       R"({"id":"v","analysisJson":{"summary":{"keyPoints":["k1","k2"]}},"processingStatus":"completed"})",
       true, false, nullptr},
      {"fractional confidence",
       R"({"id":"v","confidenceJson":{"score":7.5,"label":"hot"},"processingStatus":"completed"})",
       false, false, "Failed to parse confidence JSON: "},
      {"confidence object",
       R"({"id":"v","confidenceJson":{"score":75,"label":"hot"},"processingStatus":"completed"})",
       false, true, nullptr},
  };
  for (const Case& c : cases) {
    StartSim(
        {"--answer", "/api/calls/v=200", "--answer-body", std::string("/api/calls/v=") + c.body});
    base::LogCapture logs;
    Response r = Get("/calls/v");
    ASSERT_EQ(r.status, 200) << c.name;
    Dom dom(r.body);
    // The call content renders in every case. Only the optional sections depend on the JSON.
    ASSERT_NE(dom.ById("call-content"), nullptr) << c.name;
    EXPECT_EQ(dom.ById("key-points-list") != nullptr, c.key_points) << c.name;
    EXPECT_EQ(r.body.find("Deal Confidence") != std::string::npos, c.confidence) << c.name;
    if (c.log) {
      base::FlushLogLines();  // held back within a second of an earlier case's
      EXPECT_TRUE(logs.Contains(c.log)) << c.name;
    }
  }
}

TEST_F(CallRoutesTest, DetailPageBackendAnswers) {
  struct Case {
    std::vector<std::string> sim;
    int status;
    // heading is the whole error page's h1, or null for the plain-text 500 that a body which
    // cannot be parsed gives.
    const char* heading;  // error page heading, or nullptr for the plain 500
    const char* log;
  } cases[] = {
      {{"--answer", "/api/calls/v=404"}, 200, "Call Not Found", "Call not found: v"},
      {{"--answer", "/api/calls/v=403"},
       200,
       "Something Went Wrong",
       "Failed to fetch call: status 403"},
      {{"--answer", "/api/calls/v=500"},
       200,
       "Something Went Wrong",
       "Failed to fetch call: status 500"},
      {{"--answer", "/api/calls/v=200", "--answer-body", "/api/calls/v="},
       500,
       nullptr,
       "Failed to parse call response: "},
      {{"--answer", "/api/calls/v=200", "--answer-body", R"(/api/calls/v={"startedAt":"soon"})"},
       500,
       nullptr,
       "Failed to parse call response: "},
  };
  for (const Case& c : cases) {
    StartSim(c.sim);
    base::LogCapture logs;
    // Also for the content's own polling, the error pages are whole pages.
    Response r = Get("/calls/v", "HX-Request: true\r\n");
    // c.sim[1] is the --answer value, which labels the failing case.
    EXPECT_EQ(r.status, c.status) << c.sim[1];
    if (c.heading) {
      Dom dom(r.body);
      EXPECT_EQ(Dom::Text(dom.ByTag("h1").at(0)), c.heading);
      ASSERT_FALSE(dom.ByTag("a").empty());
      EXPECT_NE(r.body.find("href=\"/home\""), std::string::npos);
      EXPECT_NE(r.body.find("Back to Home"), std::string::npos);
    } else {
      // An empty body and a date that cannot be parsed both give this plain-text 500.
      EXPECT_EQ(r.body, "Failed to parse call\n");
    }
    base::FlushLogLines();  // held back within a second of an earlier case's
    EXPECT_TRUE(logs.Contains(c.log)) << c.sim[1];
  }
}

// The reads go as follows. The first (HX "true") gets the content alone, still processing. The
// second and third ("True" and "1") get whole pages that still poll. The fourth (HX "true") sees
// the call completed, so polling stops and key points appear.
TEST_F(CallRoutesTest, PollingGetsTheContentAloneUntilTheCallCompletes) {
  // Every read counts: the fourth one sees the call completed.
  StartSim({"--complete-after", "3"});
  const std::string target = "/calls/call-initech-pricing";
  Response r = Get(target, "HX-Request: true\r\n");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("<html"), std::string::npos);
  {
    Dom dom(r.body);
    testing::Node content = dom.ById("call-content");
    ASSERT_NE(content, nullptr) << r.body;
    // gumbo wraps a fragment in html/body; the content is the body's first element.
    EXPECT_EQ(Dom::Children(dom.ByTag("body").at(0)).at(0), content);
    EXPECT_EQ(Dom::Attr(content, "hx-get"),
              std::optional<std::string>("/calls/call-initech-pricing"));
  }
  // Only exactly "true" is a polling request.
  for (const char* hx : {"True", "1"}) {
    Response whole = Get(target, std::string("HX-Request: ") + hx + "\r\n");
    EXPECT_NE(whole.body.find("<html"), std::string::npos) << hx;
    EXPECT_TRUE(Dom::Attr(Dom(whole.body).ById("call-content"), "hx-get")) << hx;
  }
  r = Get(target, "HX-Request: true\r\n");
  Dom done(r.body);
  ASSERT_NE(done.ById("call-content"), nullptr);
  // Once the call is complete, hx-get is gone from the content and the page stops polling.
  EXPECT_FALSE(Dom::Attr(done.ById("call-content"), "hx-get")) << r.body;
  EXPECT_NE(done.ById("key-points-list"), nullptr);
}

// --- copilot page ---

TEST_F(CallRoutesTest, CopilotPageShowsTheBackendsPlaybooks) {
  StartSim();
  Response r = Get("/copilot");
  ASSERT_EQ(r.status, 200);
  Dom dom(r.body);
  std::vector<std::string> ids;
  for (auto n : dom.ByAttr("data-playbook-id")) ids.push_back(*Dom::Attr(n, "data-playbook-id"));
  // Templates come before the user's own playbook, in the simulator fixture's order.
  EXPECT_EQ(ids, (std::vector<std::string>{"tpl-discovery", "tpl-demo", "pb-renewal"}));
  // Both templates carry the badge, the template marked false included.
  EXPECT_EQ(dom.ByText("Template").size(), 2u);
  json rec = NextRest();
  // The page asks only for active playbooks.
  EXPECT_EQ(rec["path"], "/api/playbooks?active=true");
  EXPECT_FALSE(rec["headers"].contains("Cookie"));
}

TEST_F(CallRoutesTest, CopilotPageFallsBackToTheBuiltInPlaybooks) {
  struct Case {
    std::vector<std::string> sim;
    const char* log;
  } cases[] = {
      {{"--answer", "/api/playbooks=200", "--answer-body",
        R"(/api/playbooks={"templates":[],"playbooks":[]})"},
       nullptr},
      {{"--answer", "/api/playbooks=500"}, "Failed to fetch playbooks: status 500"},
      {{"--answer", "/api/playbooks=200", "--answer-body", "/api/playbooks={"},
       "Failed to parse playbooks: "},
      {{}, "Failed to load playbooks: "},  // backend down
  };
  for (const Case& c : cases) {
    StartSim(c.sim);
    // A simulator with no flags is started, then the base URL moves to a port where nothing
    // listens.
    if (c.sim.empty()) SetAPIBaseURL(DeadBackend());
    base::LogCapture logs;
    Response r = Get("/copilot");
    ASSERT_EQ(r.status, 200);
    Dom dom(r.body);
    std::vector<std::string> ids;
    for (auto n : dom.ByAttr("data-playbook-id")) ids.push_back(*Dom::Attr(n, "data-playbook-id"));
    EXPECT_EQ(ids,
              (std::vector<std::string>{"default-discovery", "default-demo", "default-pricing"}));
    if (c.log) {
      base::FlushLogLines();
      EXPECT_TRUE(logs.Contains(c.log));
    }
    // With the backend down, both the load failure and the fetch failure are logged.
    if (c.sim.empty()) {
      EXPECT_TRUE(logs.Contains("Failed to fetch playbooks: "));
    }
    if (!c.log) {
      EXPECT_FALSE(logs.Contains("Failed"));
    }
  }
}

TEST_F(CallRoutesTest, UserWithoutANameIsShownByEmail) {
  StartSim();
  SignIn(kKey, "");
  // All three pages show the email, and none shows the name that earlier sign-ins set.
  for (const char* page : {"/home", "/calls/call-acme-discovery", "/copilot"}) {
    Response r = Get(page);
    ASSERT_EQ(r.status, 200) << page;
    EXPECT_NE(r.body.find("sam@example.com"), std::string::npos) << page;
    EXPECT_EQ(r.body.find("Sam Seller"), std::string::npos) << page;
  }
}

// --- file chooser ---

TEST_F(CallRoutesTest, FilePickerWithoutAWindowAnswersAtOnce) {
  // No chooser installed means there is no window, so the request answers at once with
  // success:false.
  SetFileChooser(nullptr);
  base::LogCapture logs;
  Response r = Send("POST", "/api/file-picker");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  auto j = base::Parse(r.body);
  ASSERT_TRUE(j) << r.body;
  EXPECT_EQ((*j)["success"], false);
  EXPECT_EQ((*j)["error"], "no window is open to show the file chooser");
  EXPECT_TRUE(logs.Contains("File picker error: no window is open"));
}

TEST_F(CallRoutesTest, FilePickerAnswersTheChosenFileOrCancel) {
  TempDir dir;
  // Eight bytes under an upper-case .WAV name. The answer must give the base name, size 8, and
  // audio/wav as the MIME type despite the case of the extension.
  const auto file = dir.Write("Call Recording.WAV", "RIFF....");
  std::string chosen = file.string();
  // The chooser calls done synchronously with the current path and returns true.
  SetFileChooser([&chosen](FileChooserDone done) {
    done(chosen);
    return true;
  });
  Response r = Send("POST", "/api/file-picker");
  EXPECT_EQ(
      r.body,
      R"j({"success":true,"filename":"Call Recording.WAV","size":8,"mimeType":"audio/wav","data":"UklGRi4uLi4="})j"
      "\n");
  // An empty path counts as a cancelled choice.
  chosen = "";
  r = Send("POST", "/api/file-picker");
  EXPECT_EQ(r.body, R"j({"success":false,"error":"cancelled"})j"
                    "\n");
  // Removed so that a chooser capturing this test's local chosen is not left installed after the
  // test returns.
  SetFileChooser(nullptr);
}

}  // namespace
}  // namespace quendra::routes
