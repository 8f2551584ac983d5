// Routing, the middlewares (order, request log, recovery) and redirects.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "base/log_every.h"
#include "base/log_output.h"
#include "harness.h"
#include "server/middleware.h"
#include "server/router.h"

namespace quendra::server::testing {
namespace {

// Each body names the matched route and then appends " key=value" for every path parameter, so a
// body shows which route won and what it captured.
Handler Say(std::string text) {
  return [text](ResponseWriter& w, Request& r) {
    std::string out = text;
    for (const auto& [k, v] : r.path_params) out += " " + k + "=" + v;
    w.Write(out);
  };
}

struct RouteCase {
  std::string request_line;
  int status;
  std::string body;
};

TEST(RouterMatching, PathsMethodsAndParameters) {
  Router router;
  router.Get("/", Say("index"));
  router.Get("/home", Say("home"));
  router.Get("/calls/{id}", Say("call"));
  router.Get("/api/calls", Say("list"));
  router.Post("/api/calls", Say("create"));
  router.Get("/api/calls/{id}", Say("get"));
  router.Delete("/api/calls/{id}", Say("delete"));
  router.Post("/api/calls/{id}/complete", Say("complete"));
  router.Handle("*", "/static/*", Say("static"));
  TestServer srv(router.AsHandler());

  // A parameter is decoded after the path is split into segments: "a%2Fb%20c" stays one segment
  // and arrives as "a/b c". The "*" route captures everything after "/static/" under the key "*",
  // which may be empty, but "/static" itself is a 404. A known path with no route for the method
  // gives a 405.
  const std::vector<RouteCase> cases = {
      {"GET / HTTP/1.1", 200, "index"},
      {"GET /home HTTP/1.1", 200, "home"},
      {"GET /calls/abc HTTP/1.1", 200, "call id=abc"},
      {"GET /calls/a%2Fb%20c HTTP/1.1", 200, "call id=a/b c"},
      {"GET /api/calls HTTP/1.1", 200, "list"},
      {"POST /api/calls HTTP/1.1", 200, "create"},
      {"GET /api/calls/7 HTTP/1.1", 200, "get id=7"},
      {"DELETE /api/calls/7 HTTP/1.1", 200, "delete id=7"},
      {"POST /api/calls/7/complete HTTP/1.1", 200, "complete id=7"},
      {"GET /static/js/app.js HTTP/1.1", 200, "static *=js/app.js"},
      {"POST /static/x HTTP/1.1", 200, "static *=x"},
      {"GET /static/ HTTP/1.1", 200, "static *="},
      // An empty id is no id.
      {"GET /calls/ HTTP/1.1", 404, "404 page not found\n"},
      {"GET /calls/abc/extra HTTP/1.1", 404, "404 page not found\n"},
      {"GET /home/ HTTP/1.1", 404, "404 page not found\n"},
      {"GET //home HTTP/1.1", 404, "404 page not found\n"},
      {"GET /static HTTP/1.1", 404, "404 page not found\n"},
      {"GET /nowhere HTTP/1.1", 404, "404 page not found\n"},
      {"GET /api/calls/7/complete HTTP/1.1", 405, "Method Not Allowed\n"},
      {"POST /home HTTP/1.1", 405, "Method Not Allowed\n"},
  };
  for (const auto& tc : cases) {
    // Each case uses a fresh connection, and "Content-Length: 0" gives POST and DELETE an explicit
    // empty body.
    Response r = Fetch(
        srv.port(), tc.request_line + "\r\nHost: " + srv.host() + "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.status, tc.status) << tc.request_line;
    EXPECT_EQ(r.body, tc.body) << tc.request_line;
    // Every error body here is plain text, whether it is a 404 or a 405.
    if (tc.status >= 400) {
      EXPECT_EQ(r.headers.Get("Content-Type"), "text/plain; charset=utf-8") << tc.request_line;
    }
  }
}

TEST(RouterMatching, MethodNotAllowedListsTheAllowedMethods) {
  Router router;
  router.Post("/api/calls", Say("create"));
  router.Get("/api/calls", Say("list"));
  router.Post("/api/copilot/start", Say("start"));
  TestServer srv(router.AsHandler());
  Response put = Fetch(srv.port(), "PUT /api/calls HTTP/1.1\r\nHost: " + srv.host() +
                                       "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(put.status, 405);
  // Allow lists the methods in registration order, and HEAD follows GET because GET routes answer
  // it: POST, then GET, then HEAD.
  EXPECT_EQ(put.headers.Get("Allow"), "POST, GET, HEAD");
  Response get = Fetch(srv.port(), GetRequest(srv.host(), "/api/copilot/start"));
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.headers.Get("Allow"), "POST");
  // GET routes answer HEAD.
  Response head =
      Fetch(srv.port(), "HEAD /api/calls HTTP/1.1\r\nHost: " + srv.host() + "\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  // HEAD reports the GET body's length, 4 for "list", and sends no body; passing true to Fetch
  // keeps ReadResponse from waiting for those 4 bytes.
  EXPECT_EQ(head.headers.Get("Content-Length"), "4");
}

// The routes are registered wildcard first, parameter next and literal last, yet the literal still
// wins and the wildcard only takes paths deeper than one segment.
TEST(RouterMatching, LiteralSegmentsWinOverParametersWhateverTheOrder) {
  Router router;
  router.Get("/files/*", Say("rest"));
  router.Get("/files/{name}", Say("param"));
  router.Get("/files/index", Say("literal"));
  router.Get("/dup/{a}", Say("first"));
  router.Get("/dup/{b}", Say("second"));
  TestServer srv(router.AsHandler());
  EXPECT_EQ(Fetch(srv.port(), GetRequest(srv.host(), "/files/index")).body, "literal");
  EXPECT_EQ(Fetch(srv.port(), GetRequest(srv.host(), "/files/other")).body, "param name=other");
  EXPECT_EQ(Fetch(srv.port(), GetRequest(srv.host(), "/files/a/b")).body, "rest *=a/b");
  // For two parameter routes of the same shape, the first one registered is used, so the body
  // shows a=x and never b=x.
  EXPECT_EQ(Fetch(srv.port(), GetRequest(srv.host(), "/dup/x")).body, "first a=x");
}

TEST(RouterMatching, BadPatternsAndLateRegistrationAreRejected) {
  Router router;
  // A pattern has to start with '/', and '*' is accepted only as the final segment.
  EXPECT_THROW(router.Get("calls", Say("x")), std::invalid_argument);
  EXPECT_THROW(router.Get("/a/*/b", Say("x")), std::invalid_argument);
  router.Get("/", Say("x"));
  TestServer srv(router.AsHandler());
  EXPECT_EQ(Fetch(srv.port(), GetRequest(srv.host(), "/")).status, 200);
  // Once the router has been turned into a handler and is serving, adding a route or a middleware
  // throws.
  EXPECT_THROW(router.Get("/late", Say("x")), std::logic_error);
  EXPECT_THROW(router.Use([](Handler h) { return h; }), std::logic_error);
}

TEST(RouterMiddleware, RunInInstallOrderForEveryRequest) {
  std::mutex mu;
  std::vector<std::string> trace;
  // Each middleware records "name>" before calling next and "<name" after it returns. The mutex is
  // needed because the handler runs on the server's thread while the test thread reads the trace.
  auto tag = [&](std::string name) -> Middleware {
    return [&, name](Handler next) -> Handler {
      return [&, name, next](ResponseWriter& w, Request& r) {
        {
          std::lock_guard lock(mu);
          trace.push_back(name + ">");
        }
        next(w, r);
        std::lock_guard lock(mu);
        trace.push_back("<" + name);
      };
    };
  };
  Router router;
  // Middlewares installed in the order a, b, c nest with a outermost, so a is entered first and
  // left last.
  router.Use(tag("a"));
  router.Use(tag("b"));
  router.Use(tag("c"));
  router.Get("/x", [&](ResponseWriter& w, Request&) {
    {
      std::lock_guard lock(mu);
      trace.push_back("handler");
    }
    w.Write("x");
  });
  TestServer srv(router.AsHandler());
  const std::vector<std::string> around = {"a>", "b>", "c>", "<c", "<b", "<a"};
  // "/missing" goes through the same chain with no handler call, which shows that unrouted
  // requests are wrapped too.
  for (const char* path : {"/x", "/missing"}) {
    {
      std::lock_guard lock(mu);
      trace.clear();
    }
    Fetch(srv.port(), GetRequest(srv.host(), path));
    std::vector<std::string> expected = around;
    // For "/x" the handler sits at index 3, between "c>" and "<c".
    if (std::string(path) == "/x") expected.insert(expected.begin() + 3, "handler");
    std::lock_guard lock(mu);
    EXPECT_EQ(trace, expected) << path;
  }
}

class RequestLogTest : public ::testing::Test {
 protected:
  RequestLogTest() {
    // The logger is installed first, which makes it outermost, so it sees the status and byte
    // count after recovery and compression have acted.
    router_.Use(RequestLogger([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }));
    router_.Use(Recoverer());
    router_.Use(Compress(5));
    router_.Get("/static/htmx.min.js", [](ResponseWriter& w, Request&) {
      // The "image/png" type is left uncompressed, so the logged size is exactly the 5123 bytes
      // written.
      w.Header().Set("Content-Type", "image/png");  // not compressed, so the count is exact
      w.Write(std::string(5123, 'p'));
    });
    router_.Get("/auth/callback",
                [](ResponseWriter& w, Request& r) { Redirect(w, r, "/home", 303); });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  Router router_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(RequestLogTest, OneLinePerRequestWithoutTheQuery) {
  TestServer srv(router_.AsHandler());
  RawClient c(srv.port());
  // All three requests go over one connection and the test expects one log line for each.
  ASSERT_TRUE(c.Send(GetRequest(srv.host(), "/static/htmx.min.js?v=2")));
  EXPECT_EQ(c.ReadResponse().status, 200);
  ASSERT_TRUE(c.Send(GetRequest(srv.host(), "/auth/callback?code=SECRET&state=abc")));
  EXPECT_EQ(c.ReadResponse().status, 303);
  ASSERT_TRUE(c.Send(GetRequest(srv.host(), "/missing?token=SECRET")));
  EXPECT_EQ(c.ReadResponse().status, 404);

  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string host = "http://" + srv.host();
  // The line holds the date and time, the quoted request line with an absolute URL, the client
  // address and port, the status, the bytes sent and the duration with its unit.
  const std::regex shape(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "GET (\S+) HTTP/1\.1" from 127\.0\.0\.1:\d+ - (\d{3}) (\d+)B in [0-9.]+(ns|µs|ms|s)$)");
  // 32 is the length of the 303 body for "/home", `<a href="/home">See Other</a>.` followed by two
  // newlines, and 19 is the length of "404 page not found\n".
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {host + "/static/htmx.min.js", "200", "5123"},
      {host + "/auth/callback", "303", "32"},
      {host + "/missing", "404", "19"},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
    EXPECT_EQ(m.str(1), std::get<0>(expected[i])) << lines[i];
    EXPECT_EQ(m.str(2), std::get<1>(expected[i])) << lines[i];
    EXPECT_EQ(m.str(3), std::get<2>(expected[i])) << lines[i];
    // The whole query is dropped from the line, so values such as codes or tokens in it never
    // reach the log.
    EXPECT_EQ(lines[i].find("SECRET"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i].find('?'), std::string::npos) << lines[i];
  }
}

// The parser lets bytes from 0x80 up through to the path: what
// a terminal or viewer would act on (C1 and bidirectional controls, broken
// UTF-8) is escaped in the line, a long path is cut, and every other byte,
// the backslash included, is written as it came.
TEST_F(RequestLogTest, ControlsInThePathAreEscaped) {
  TestServer srv(router_.AsHandler());
  // A path of 3001 bytes is logged as its first 1024 bytes followed by "...[3001 bytes]".
  const std::string long_path = "/" + std::string(3000, 'a');  // 3001 bytes
  struct Case {
    const char* name;
    std::string target;
    std::string logged;
  } cases[] = {
      {"plain", "/calls/abc-1", "/calls/abc-1"},
      {"backslash and percent forms kept", "/a\\b/%E2%80%AE/%0a", "/a\\b/%E2%80%AE/%0a"},
      {"ordinary UTF-8 kept", "/caf\xC3\xA9/\xE2\x82\xAC", "/caf\xC3\xA9/\xE2\x82\xAC"},
      {"right-to-left override",
       "/a\xE2\x80\xAE"
       "b",
       "/a\\u202eb"},
      {"isolates and marks", "/\xE2\x81\xA6x\xE2\x81\xA9\xD8\x9C\xE2\x80\x8F",
       "/\\u2066x\\u2069\\u061c\\u200f"},
      {"C1 controls",
       "/\xC2\x85\xC2\x9B"
       "31m",
       "/\\u0085\\u009b31m"},
      {"line separator", "/\xE2\x80\xA8", "/\\u2028"},
      {"invalid UTF-8", "/\xFF\xC3(", "/\\xff\\xc3("},
      {"query still left out", "/x\xE2\x80\xAE?q=\xE2\x80\xAE", "/x\\u202e"},
      {"long path cut", long_path, long_path.substr(0, 1024) + "...[3001 bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count taken before each request shows that the request added exactly one line.
    const size_t before = Lines().size();
    RawClient client(srv.port());
    ASSERT_TRUE(client.Send("GET " + c.target + " HTTP/1.1\r\nHost: " + srv.host() +
                            "\r\nConnection: close\r\n\r\n"));
    // No route matches any of these paths, so every request gets a 404 and is still logged.
    EXPECT_EQ(client.ReadResponse().status, 404);
    const std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), before + 1);
    const std::string& line = lines.back();
    const std::string want = "\"GET http://" + srv.host() + c.logged + " HTTP/1.1\" from ";
    EXPECT_NE(line.find(want), std::string::npos) << line;
  }
}

TEST(RequestLogStdout, TheDefaultSinkIsStandardOutput) {
  // mkstemp replaces the XXXXXX and opens the file; stdout is flushed first so that text buffered
  // earlier does not end up in the file.
  char path[] = "/tmp/quendra-stdout-XXXXXX";
  int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  std::fflush(stdout);
  // The original stdout descriptor is kept so it can be put back after the check.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(file, STDOUT_FILENO);
  int port = 0;
  {
    Router router;
    router.Use(RequestLogger());
    router.Get("/x", Say("x"));
    TestServer srv(router.AsHandler());
    port = srv.port();
    Fetch(srv.port(), GetRequest(srv.host(), "/x?secret=1"));
  }
  // The line is queued: it is out once the end of a process would wait for it.
  EXPECT_TRUE(base::DrainStandardOutputs());
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string written(4096, '\0');
  // pread reads from offset 0 because the writes through stdout have moved the shared file offset
  // to the end; at most 4096 bytes are read.
  written.resize(static_cast<size_t>(::pread(file, written.data(), written.size(), 0)));
  ::close(file);
  ::unlink(path);
  EXPECT_NE(written.find("\"GET http://localhost:" + std::to_string(port) +
                         "/x HTTP/1.1\" from 127.0.0.1:"),
            std::string::npos)
      << written;
  EXPECT_EQ(written.find("secret"), std::string::npos) << written;
  EXPECT_EQ(written.back(), '\n');
  // A single newline at the end means exactly one line was written for the one request.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
}

TEST(RequestLogDuration, WrittenLikeTheRestOfTheLog) {
  using std::chrono::nanoseconds;
  // The unit changes at each power step; 512300 ns prints as 512.3µs with trailing zeros dropped,
  // and 3723.5 s splits into 1h, 2m and 3.5s.
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0s"},
      {999, "999ns"},
      {512'300, "512.3µs"},
      {1'000, "1µs"},
      {1'500'000, "1.5ms"},
      {12'345'678, "12.345678ms"},
      {2'250'000'000, "2.25s"},
      {63'000'000'000, "1m3s"},
      {3'723'500'000'000, "1h2m3.5s"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(FormatDuration(nanoseconds(ns)), text) << ns;
}

TEST(RecovererTest, ExceptionBecomes500AndServingGoesOn) {
  base::LogCapture logs;
  Router router;
  std::vector<std::string> lines;
  std::mutex mu;
  router.Use(RequestLogger([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }));
  router.Use(Recoverer());
  router.Use(Compress(5));
  router.Get("/boom", [](ResponseWriter&, Request&) { throw std::runtime_error("nil map"); });
  router.Get("/late", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write("started");
    // Flush sends the 200 head and the first chunk before the throw, so the status can no longer
    // be changed and the connection can only be cut.
    w.Flush();
    throw std::runtime_error("too late");
  });
  router.Get("/ok", Say("ok"));
  TestServer srv(router.AsHandler());

  RawClient c(srv.port());
  // The body is compared as plain text even though gzip was offered, so the 500 is expected back
  // uncompressed.
  ASSERT_TRUE(c.Send(GetRequest(srv.host(), "/boom", "Accept-Encoding: gzip\r\n")));
  Response boom = c.ReadResponse();
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "Internal Server Error\n");
  // The same connection still serves the next request after the recovered exception.
  ASSERT_TRUE(c.Send(GetRequest(srv.host(), "/ok")));
  EXPECT_EQ(c.ReadResponse().body, "ok");
  EXPECT_TRUE(logs.Contains("panic: nil map"));

  RawClient late(srv.port());
  ASSERT_TRUE(late.Send(GetRequest(srv.host(), "/late")));
  ASSERT_TRUE(late.ReadHead());
  EXPECT_EQ(late.ReadChunk(), "started");
  // The connection ends without the terminating zero-size chunk, so ReadChunk returns nullopt.
  EXPECT_FALSE(late.ReadChunk());  // cut off, not completed
  base::FlushLogLines();           // a second panic within a second is held back until then
  EXPECT_TRUE(logs.Contains("panic: too late"));

  std::lock_guard lock(mu);
  // The three lines are for /boom, /ok and /late, in that order, and the first one carries the
  // 500.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" - 500 "), std::string::npos) << lines[0];
}

TEST(RedirectTest, LocationAndBody) {
  Router router;
  // The target comes from the query and is resolved against /a/b: "c" becomes "/a/c", "../x/"
  // becomes "/x/" with its trailing slash kept, an escaped "%2F" is kept, and an absolute URL
  // passes through unchanged.
  router.Get("/a/b", [](ResponseWriter& w, Request& r) { Redirect(w, r, r.Query("to"), 303); });
  router.Post("/a/b", [](ResponseWriter& w, Request& r) { Redirect(w, r, "/login", 302); });
  TestServer srv(router.AsHandler());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/login", "/login"},
      {"c", "/a/c"},
      {"../x/", "/x/"},
      {"/calls/a%2Fb", "/calls/a%2Fb"},
      {"https://example.com/p?q=1", "https://example.com/p?q=1"},
  };
  for (const auto& [to, location] : cases) {
    // QueryEscape keeps the '/', '?' and '=' inside the target from being read as part of the
    // outer query.
    Response r = Fetch(srv.port(), GetRequest(srv.host(), "/a/b?to=" + QueryEscape(to)));
    EXPECT_EQ(r.status, 303) << to;
    EXPECT_EQ(r.headers.Get("Location"), location) << to;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8") << to;
  }
  Response home = Fetch(srv.port(), GetRequest(srv.host(), "/a/b?to=%2Fhome"));
  // A GET gets a short HTML link to the target as its body, while the POST below gets an empty
  // body.
  EXPECT_EQ(home.body, "<a href=\"/home\">See Other</a>.\n\n");
  Response post = Fetch(
      srv.port(), "POST /a/b HTTP/1.1\r\nHost: " + srv.host() + "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(post.status, 302);
  EXPECT_EQ(post.headers.Get("Location"), "/login");
  EXPECT_EQ(post.body, "");
}

}  // namespace
}  // namespace quendra::server::testing
