// The backend REST client against the simulator over real loopback sockets:
// the headers it sends, redirects, the upgrade demand, time-outs, a backend
// that is down and an answer that is too large.

#include "util/api_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "base/memory.h"
#include "integration/rest/rest_sim.h"
#include "server/http.h"
#include "support/temp_dir.h"

namespace quendra::util {
namespace {

using nlohmann::json;
using testing::APIBase;
using testing::NextRequest;
using testing::SimProcess;
using testing::TempDir;

// The recorded value of a header (any case), nullopt when it was not sent.
std::optional<std::string> Sent(const json& rec, const std::string& name) {
  // Names are compared case-insensitively, so a header recorded under any capitalisation is found,
  // and the first match wins.
  for (const auto& [k, v] : rec["headers"].items()) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v.get<std::string>();
  }
  return std::nullopt;
}

// The key, version and upgrade flag are process-wide, so this fixture resets them after each test
// and no test's settings reach the next.
class Globals : public ::testing::Test {
 protected:
  void TearDown() override {
    SetGlobalAPIKey("");
    SetClientVersion("");
    SetUpgradeRequired(false, "");
  }
};

using HeaderTableTest = Globals;

// Which headers reach the backend, for every combination the callers use.
TEST_F(HeaderTableTest, HeadersSentToTheBackend) {
  // One simulator serves every case. Each case reads its record back with NextRequest before the
  // next case sends, so the records pair up with the cases in order.
  SimProcess sim({"--api-key", "k-global"});
  struct Case {
    const char* name;
    std::string global_key;
    std::string client_key;
    std::string version;
    // with_page is separate from page: false passes a null header list, while true with an empty
    // page passes an empty list.
    std::vector<std::pair<std::string, std::string>> page;  // empty: no page request
    bool with_page;
    const char* method;
    std::optional<json> body;
    std::vector<std::pair<std::string, std::string>> want;
    std::vector<std::string> absent;
    // A line the captured log must contain, or nullptr to skip that check.
    const char* log;
  } cases[] = {
      {"key wins over the page's cookie",
       "k-global",
       "",
       "1.5.5",
       {{"Cookie", "quendra.sid=abc; other=1"},
        {"HX-Request", "true"},
        {"HX-Target", "call-content"},
        {"HX-Trigger", "poll"}},
       true,
       "GET",
       std::nullopt,
       {{"Authorization", "Bearer k-global"},
        {"User-Agent", "sorvane-client/web"},
        {"X-Client-Version", "1.5.5"},
        {"HX-Request", "true"},
        {"HX-Target", "call-content"},
        {"HX-Trigger", "poll"}},
       {"Cookie", "Content-Type"},
       "APIClient: Using API key auth for /api/calls"},
      {"no key: the page's cookie is relayed unchanged",
       "",
       "",
       "1.5.5",
       {{"Cookie", "quendra.sid=abc; other=1"}},
       true,
       "GET",
       std::nullopt,
       {{"Cookie", "quendra.sid=abc; other=1"}},
       {"Authorization"},
       "APIClient: Forwarding cookies to /api/calls"},
      {"no key, no page: no credentials",
       "",
       "",
       "1.5.5",
       {},
       false,
       "GET",
       std::nullopt,
       {{"User-Agent", "sorvane-client/web"}},
       {"Authorization", "Cookie", "HX-Request"},
       nullptr},
      {"empty version and empty htmx headers are not sent",
       "k-global",
       "",
       "",
       {{"HX-Request", ""}, {"HX-Target", ""}, {"HX-Trigger", ""}},
       true,
       "GET",
       std::nullopt,
       {{"Authorization", "Bearer k-global"}},
       {"X-Client-Version", "HX-Request", "HX-Target", "HX-Trigger"},
       nullptr},
      {"the client's own key wins over the process-wide one",
       "k-global",
       "k-client",
       "1",
       {},
       false,
       "GET",
       std::nullopt,
       {{"Authorization", "Bearer k-client"}},
       {},
       nullptr},
      {"a body is compact JSON with sorted keys",
       "k-global",
       "",
       "1",
       {},
       false,
       "POST",
       json{{"title", "T <1>"}, {"callType", "demo"}},
       {{"Content-Type", "application/json"}},
       {"Cookie"},
       nullptr},
      {"a POST without a body has no Content-Type",
       "k-global",
       "",
       "1",
       {},
       false,
       "POST",
       std::nullopt,
       {{"Content-Length", "0"}},
       {"Content-Type"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the process-wide settings. TearDown only resets them after the whole
    // table, so every case must set both of them.
    SetGlobalAPIKey(c.global_key);
    SetClientVersion(c.version);
    server::Request page;
    for (const auto& [k, v] : c.page) page.headers.Add(k, v);
    // A fresh client per case, so the APIKey of one case does not carry into the next.
    APIClient client(APIBase(sim));
    client.APIKey = c.client_key;
    base::LogCapture logs;
    std::optional<RequestBody> body;
    if (c.body) body = RequestBody::JSON(*c.body);
    APIResult res = client.Request(c.method, "/api/calls", body,
                                   c.with_page ? &page.headers.Entries() : nullptr);
    ASSERT_FALSE(res.error) << res.error.text();
    ASSERT_TRUE(res.response);

    auto rec = NextRequest(sim);
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["method"], c.method);
    EXPECT_EQ((*rec)["path"], "/api/calls");
    for (const auto& [name, value] : c.want) EXPECT_EQ(Sent(*rec, name), value) << name;
    for (const auto& name : c.absent) EXPECT_FALSE(Sent(*rec, name)) << name;
    if (c.body) {
      EXPECT_EQ((*rec)["body"], R"({"callType":"demo","title":"T \u003c1\u003e"})");
    }
    if (c.log) {
      EXPECT_TRUE(logs.Contains(c.log));
    }
    // Key and cookie never travel together.
    EXPECT_FALSE(Sent(*rec, "Authorization") && Sent(*rec, "Cookie"));
    // sent_key names the key that was used: the client's own when it is non-empty, otherwise the
    // global one. So the fifth case gives "k-client" over "k-global", and the keyless cases give
    // "".
    EXPECT_EQ(res.sent_key, c.client_key.empty() ? c.global_key : c.client_key);
  }
}

TEST_F(HeaderTableTest, HeadersGoOutInTheirOrder) {
  SimProcess sim({"--api-key", "k"});
  SetGlobalAPIKey("k");
  SetClientVersion("2.0.0");
  server::Request page;
  page.headers.Add("HX-Trigger", "t");
  page.headers.Add("HX-Request", "true");
  APIResult res =
      APIClient(APIBase(sim))
          .Request("POST", "/api/calls", RequestBody::JSON({{"a", 1}}), &page.headers.Entries());
  ASSERT_FALSE(res.error) << res.error.text();
  auto rec = NextRequest(sim);
  ASSERT_TRUE(rec);
  // Only the headers in the fixed list are kept, and any other recorded header is ignored.
  std::vector<std::string> ours;
  // The outer loop walks the recorded order, so ours follows the wire order, not the order of the
  // list.
  for (const auto& name : (*rec)["header_order"]) {
    for (const char* n : {"Content-Type", "User-Agent", "X-Client-Version", "HX-Request",
                          "HX-Trigger", "Authorization"}) {
      if (strcasecmp(name.get<std::string>().c_str(), n) == 0) ours.push_back(n);
    }
  }
  // HX-Request must precede HX-Trigger even though the page added them the other way round.
  EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type", "User-Agent", "X-Client-Version",
                                            "HX-Request", "HX-Trigger", "Authorization"}));
}

// A key or relayed value holding a line break would smuggle a header in:
// nothing is sent.
TEST_F(HeaderTableTest, LineBreakInAHeaderValueSendsNothing) {
  SimProcess sim({"--api-key", "k"});
  // The CR LF inside the key would start a new header line if it went out verbatim.
  SetGlobalAPIKey("k\r\nX-Injected: 1");
  // The request must fail locally, and no record may reach the simulator.
  APIResult bad = APIClient(APIBase(sim)).Request("GET", "/api/calls", std::nullopt, nullptr);
  EXPECT_TRUE(bad.error);
  EXPECT_FALSE(bad.response);

  SetGlobalAPIKey("k");
  APIResult good =
      APIClient(APIBase(sim)).Request("GET", "/api/playbooks?active=true", std::nullopt, nullptr);
  ASSERT_FALSE(good.error) << good.error.text();
  auto rec = NextRequest(sim);
  ASSERT_TRUE(rec);
  // Because the failed request left no record, the next record belongs to this request.
  EXPECT_EQ((*rec)["path"], "/api/playbooks?active=true");  // the first request never arrived
}

// A method or path that could not go out as sent is refused before anything
// is sent, and the error names it quoted, escapes and all.
TEST_F(Globals, BadMethodOrPathIsRefusedAndNamedQuoted) {
  SimProcess sim;
  APIClient client(APIBase(sim));
  // The expected text escapes both the quote and the newline inside the quoted method.
  APIResult method = client.Request("GE\"T\n", "/api/calls", std::nullopt, nullptr);
  EXPECT_EQ(method.error.text(), "net/http: invalid method \"GE\\\"T\\n\"");
  EXPECT_FALSE(method.response);
  // The ESC byte and the quote appear escaped in the message, and the full URL, base included, is
  // quoted.
  APIResult path = client.Request("GET", "/api/calls\x1b[2J\"x", std::nullopt, nullptr);
  EXPECT_EQ(path.error.text(), "parse \"" + APIBase(sim) +
                                   "/api/calls\\x1b[2J\\\"x\": invalid control character in URL");
  EXPECT_FALSE(path.response);

  APIResult good = client.Request("GET", "/api/playbooks", std::nullopt, nullptr);
  ASSERT_FALSE(good.error) << good.error.text();
  auto rec = NextRequest(sim);
  ASSERT_TRUE(rec);
  // Both refusals happened before any bytes were sent, so the first record is this request.
  EXPECT_EQ((*rec)["path"], "/api/playbooks");  // neither bad request arrived
}

// The path is appended as it is: dot segments are not resolved into
// another resource's path.
TEST_F(Globals, PathGoesOutAsWritten) {
  SimProcess sim({"--api-key", "k"});
  APIClient client(APIBase(sim));
  client.APIKey = "k";
  // Plain dot segments and percent-encoded dots must all arrive byte for byte, with no
  // normalisation.
  for (const char* path : {"/api/calls/../cancel", "/api/calls/./x", "/api/calls/%2E%2E"}) {
    APIResult r = client.Request("POST", path, std::nullopt, nullptr);
    ASSERT_FALSE(r.error) << r.error.text();
    auto rec = NextRequest(sim);
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["path"], path);
  }
}

TEST_F(HeaderTableTest, RawBodyMustBeJSON) {
  SimProcess sim({"--api-key", "k"});
  SetGlobalAPIKey("k");
  // A raw body that does not parse as JSON is refused before sending.
  APIResult bad =
      APIClient(APIBase(sim)).Request("POST", "/api/calls", RequestBody::Raw("{not json"), nullptr);
  EXPECT_TRUE(bad.error);
  EXPECT_FALSE(bad.response);

  APIResult good =
      APIClient(APIBase(sim))
          .Request("POST", "/api/calls", RequestBody::Raw(R"({"title": "kept as sent"})"), nullptr);
  ASSERT_FALSE(good.error) << good.error.text();
  // The simulator answers this POST to /api/calls with 201.
  EXPECT_EQ(good.response->status, 201);
  auto rec = NextRequest(sim);
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["body"], R"({"title": "kept as sent"})");
}

// Handlers call the backend from many threads at once; each answer belongs
// to its own request (the keys differ, so a mix-up shows as a wrong status).
TEST_F(Globals, ConcurrentRequestsKeepTheirOwnCredentials) {
  // The simulator accepts only "good", so even-numbered threads expect 200 and odd-numbered ones
  // expect 401.
  SimProcess sim({"--api-key", "good"});
  // The counter is atomic because eight threads increment it, over 80 requests in total.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      APIClient client(APIBase(sim));
      client.APIKey = t % 2 == 0 ? "good" : "bad";
      const int want = t % 2 == 0 ? 200 : 401;
      for (int i = 0; i < 10; ++i) {
        APIResult r = client.Request("GET", "/api/calls/call-globex-demo", std::nullopt, nullptr);
        // An error, a missing response and a wrong status all count as one failure.
        if (r.error || !r.response || r.response->status != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A proxy named in the environment is not used for a loopback backend.
TEST_F(Globals, LoopbackBackendBypassesTheProxy) {
  SimProcess sim({"--api-key", "k"});
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  // Both spellings of the proxy variable point at port 9 on loopback, so the request can only
  // succeed if the proxy is bypassed.
  APIClient client(APIBase(sim));
  client.APIKey = "k";
  APIResult r = client.Request("GET", "/api/calls", std::nullopt, nullptr);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  // The variables are cleared before these assertions run. A failing ASSERT returns from the test
  // and would otherwise leave them set for later tests.
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.response->status, 200);
}

TEST_F(Globals, RedirectIsAnsweredNotFollowed) {
  // The simulator is told to answer /api/calls with 302.
  SimProcess sim({"--api-key", "k", "--answer", "/api/calls=302"});
  SetGlobalAPIKey("k");
  APIResult res = APIClient(APIBase(sim)).Request("GET", "/api/calls", std::nullopt, nullptr);
  ASSERT_FALSE(res.error) << res.error.text();
  ASSERT_TRUE(res.response);
  EXPECT_EQ(res.response->status, 302);
  // The header lookup takes a lowercase name, and the body of the redirect is still returned.
  EXPECT_EQ(res.response->Header("location"), "/redirected");
  EXPECT_NE(res.body.find("moved"), std::string::npos);

  APIResult next = APIClient(APIBase(sim)).Request("GET", "/api/playbooks", std::nullopt, nullptr);
  ASSERT_FALSE(next.error);
  // The simulator records requests in order. A followed redirect would have made /redirected the
  // second record.
  auto first = NextRequest(sim);
  auto second = NextRequest(sim);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["path"], "/api/calls");
  EXPECT_EQ((*second)["path"], "/api/playbooks");  // nothing went to /redirected
}

TEST_F(Globals, UpgradeDemandIsRecorded) {
  // recorded and message are the expected upgrade flag and text after the request, and log is the
  // expected log line, or nullptr when none may appear.
  struct Case {
    const char* name;
    std::vector<std::string> extra;  // simulator options for the body
    bool recorded;
    std::string message;
    const char* log;
  } cases[] = {
      {"with a message",
       {},
       true,
       "This version of Sorvane is no longer supported",
       "APIClient: Server requires client version >= 2.0.0 (current: 1.5.5): "
       "This version of Sorvane is no longer supported"},
      {"with an empty message",
       {"--answer-body",
        R"(/api/calls={"error":"upgrade_required","message":"","minVersion":"3.1"})"},
       true,
       "Please update Sorvane to the latest version",
       "APIClient: Server requires client version >= 3.1 (current: 1.5.5): "
       "Please update Sorvane to the latest version"},
      {"without a message",
       {"--answer-body", R"(/api/calls={"minVersion":"3.2"})"},
       true,
       "Please update Sorvane to the latest version",
       "(current: 1.5.5)"},
      {"a null answer reads as an empty one",
       {"--answer-body", "/api/calls=null"},
       true,
       "Please update Sorvane to the latest version",
       "APIClient: Server requires client version >=  (current: 1.5.5): "
       "Please update Sorvane to the latest version"},
      {"not JSON", {"--answer-body", "/api/calls=<html>upgrade</html>"}, false, "", nullptr},
      {"JSON of another shape", {"--answer-body", "/api/calls=[\"upgrade\"]"}, false, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The upgrade flag is process-wide, so each case clears it first; otherwise a case expecting
    // false would see an earlier case's true.
    SetUpgradeRequired(false, "");
    SetClientVersion("1.5.5");
    std::vector<std::string> args = {"--answer", "/api/calls=426"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Each case gets a fresh simulator, because the options that shape its answer body differ per
    // case.
    SimProcess sim(args);
    base::LogCapture logs;
    APIResult res = APIClient(APIBase(sim)).Request("GET", "/api/calls", std::nullopt, nullptr);
    ASSERT_FALSE(res.error) << res.error.text();
    ASSERT_TRUE(res.response);
    EXPECT_EQ(res.response->status, 426);  // answered like any other status
    EXPECT_FALSE(res.body.empty());
    // The flag is recorded for a JSON object and for null, but not for text that is not JSON or
    // for an array.
    EXPECT_EQ(IsUpgradeRequired(), c.recorded);
    // An empty or missing message falls back to the default text. A missing minVersion shows as an
    // empty version in the log, hence the double space in the null case.
    EXPECT_EQ(GetUpgradeMessage(), c.message);
    if (c.log) {
      EXPECT_TRUE(logs.Contains(c.log));
    } else {
      // When nothing is recorded, no requirement line may be logged at all.
      EXPECT_FALSE(logs.Contains("requires client version"));
    }
  }
}

TEST_F(Globals, OtherStatusesAreAnswersNotErrors) {
  // A 500 is configured for /api/calls, while /api/calls/nope is unknown to the simulator.
  SimProcess sim({"--api-key", "k", "--answer", "/api/calls=500"});
  APIClient client(APIBase(sim));
  client.APIKey = "k";
  APIResult err = client.Request("GET", "/api/calls", std::nullopt, nullptr);
  ASSERT_FALSE(err.error);
  EXPECT_EQ(err.response->status, 500);
  APIResult unknown = client.Request("GET", "/api/calls/nope", std::nullopt, nullptr);
  ASSERT_FALSE(unknown.error);
  EXPECT_EQ(unknown.response->status, 404);
  // The simulator's 404 for an unknown call carries a JSON body and a JSON content type, and both
  // are passed through as given.
  EXPECT_EQ(unknown.body, R"({"error":"not_found"})");
  EXPECT_EQ(unknown.response->Header("Content-Type"), "application/json");
}

// The one slow test: a body trickled one byte every half second ends at the
// 10-second limit with a time-out error beside the answer's head.
TEST_F(Globals, TrickledBodyTimesOut) {
  // The simulator sends the answer's head and then trickles the body out for /api/calls, one byte
  // every 500 ms.
  SimProcess sim({"--api-key", "k", "--slow", "/api/calls", "--trickle-ms", "500"});
  APIClient client(APIBase(sim));
  client.APIKey = "k";
  const auto start = std::chrono::steady_clock::now();
  APIResult res = client.Request("GET", "/api/calls", std::nullopt, nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res.error);
  EXPECT_EQ(res.error.kind(), base::Error::Kind::kTimeout) << res.error.text();
  ASSERT_TRUE(res.response);  // the head came; the body did not
  EXPECT_EQ(res.response->status, 200);
  // At one byte per 500 ms, a 10-second limit lets about 20 body bytes arrive, so under 40 leaves
  // room for timing slack.
  EXPECT_LT(res.body.size(), 40u);
  // The request must have run for at least the limit and ended well under 30 seconds.
  EXPECT_GE(took, std::chrono::milliseconds(kRequestTimeoutMs));
  EXPECT_LT(took, std::chrono::seconds(30));  // bounded, not hung
}

TEST_F(Globals, BackendDownIsAnErrorWithoutAnswer) {
  // A port that was just free: nothing listens on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 lets the kernel choose a free port. Once the socket is closed nothing
  // listens there, so the connect is refused instead of waiting.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  APIResult res = APIClient(base).Request("GET", "/api/calls", std::nullopt, nullptr);
  ASSERT_TRUE(res.error);
  // A refused connection must be reported as its own error, not as a time-out.
  EXPECT_NE(res.error.kind(), base::Error::Kind::kTimeout) << res.error.text();
  EXPECT_FALSE(res.response);
  EXPECT_TRUE(res.body.empty());

  // A base that is not a URL also fails with no response.
  APIResult bad = APIClient("not a url").Request("GET", "/api/calls", std::nullopt, nullptr);
  EXPECT_TRUE(bad.error);
  EXPECT_FALSE(bad.response);
}

// A backend answering without end is cut off at the size limit.
TEST_F(Globals, OversizedAnswerFails) {
  // A hand-written peer stands in for the backend, because it must claim a body twice the size
  // limit.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The peer reads the request once, up to 4096 bytes, and ignores its content. It then sends a
  // head announcing kMaxResponseBody * 2 bytes.
  std::thread peer([lfd] {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    (void)::recv(c, buf, sizeof buf, 0);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(kMaxResponseBody * 2) + "\r\n\r\n";
    (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    // The body goes out in 64 KiB chunks of spaces until twice the limit is sent or the client
    // closes.
    std::string chunk(1 << 16, ' ');
    for (size_t sent = 0; sent < kMaxResponseBody * 2; sent += chunk.size()) {
      // With MSG_NOSIGNAL, sending after the client has closed returns an error instead of raising
      // SIGPIPE in the test process.
      if (::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;  // the client hung up
    }
    ::close(c);
  });
  APIResult res = APIClient("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)))
                      .Request("GET", "/api/calls", std::nullopt, nullptr);
  // The peer is joined before the listening socket closes, so its accept never runs on a closed
  // descriptor.
  peer.join();
  ::close(lfd);
  ASSERT_TRUE(res.error);
  EXPECT_NE(res.error.text().find("larger than"), std::string::npos) << res.error.text();
  // The head was parsed and kept, but the body read before the cut is discarded.
  ASSERT_TRUE(res.response);
  EXPECT_TRUE(res.body.empty());
  // TakeGiveMemoryBack reports a pending request to return memory and clears it, as the two calls
  // at the end of the next test show.
  EXPECT_TRUE(base::TakeGiveMemoryBack());  // what was read before the cut goes back
}

// A large answer asks for freed memory to go back to the system once the
// local request is answered; a small one does not.
TEST_F(Globals, LargeAnswerAsksForMemoryBack) {
  // The list grows past 1100 KiB. Each id uses the string's current size, so ids are unique and
  // increasing; the first added is "call-25", because the opening string is 25 characters long.
  std::string calls = R"({"calls":[{"id":"call-0"})";
  while (calls.size() < 1100 * 1024)
    calls += R"(,{"id":"call-)" + std::to_string(calls.size()) + R"(","title":"A title"})";
  calls += "]}";
  TempDir dir("quendra-rest-large");
  SimProcess sim({"--api-key", "k", "--calls", dir.Write("calls.json", calls).string()});
  APIClient client(APIBase(sim));
  client.APIKey = "k";
  (void)base::TakeGiveMemoryBack();

  APIResult small = client.Request("GET", "/api/calls/call-0", std::nullopt, nullptr);
  ASSERT_FALSE(small.error) << small.error.text();
  // A single call's answer is small and must not ask for memory back.
  EXPECT_FALSE(base::TakeGiveMemoryBack());

  APIResult large = client.Request("GET", "/api/calls", std::nullopt, nullptr);
  ASSERT_FALSE(large.error) << large.error.text();
  // At least 1 MiB, so this answer counts as large.
  EXPECT_GE(large.body.size(), 1024u * 1024u);
  EXPECT_TRUE(base::TakeGiveMemoryBack());
  EXPECT_FALSE(base::TakeGiveMemoryBack());  // asked once, taken once
}

}  // namespace
}  // namespace quendra::util
