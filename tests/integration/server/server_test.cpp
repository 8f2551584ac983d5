// The connection layer: keep-alive, framing, limits, the Host/Origin guard,
// streaming, disconnects and concurrency, over real loopback sockets.

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "harness.h"
#include "server/http.h"
#include "server/server.h"
#include "server/websocket.h"

namespace quendra::server::testing {
namespace {

Handler Echo() {
  return [](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Write(r.method + " " + r.path + " " + r.body);
  };
}

TEST(ServerConnection, KeepAliveServesRequestsInTurnAndPipelined) {
  TestServer srv(Echo());
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send(GetRequest(srv.host(), "/one")));
  Response first = c.ReadResponse();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "GET /one ");
  EXPECT_EQ(first.headers.Get("Content-Length"), "9");
  EXPECT_FALSE(first.headers.Has("Connection"));

  // Two requests in one write: both answered, in order, on the same connection.
  ASSERT_TRUE(c.Send(GetRequest(srv.host(), "/two") + "POST /three HTTP/1.1\r\nHost: " +
                     srv.host() + "\r\nContent-Length: 4\r\n\r\nbody"));
  EXPECT_EQ(c.ReadResponse().body, "GET /two ");
  EXPECT_EQ(c.ReadResponse().body, "POST /three body");
}

TEST(ServerConnection, ConnectionCloseAndHttp10EndTheConnection) {
  TestServer srv(Echo());
  for (const std::string& request : {GetRequest(srv.host(), "/", "Connection: close\r\n"),
                                     "GET / HTTP/1.0\r\nHost: " + srv.host() + "\r\n\r\n"}) {
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send(request));
    Response r = c.ReadResponse();
    EXPECT_EQ(r.status, 200) << request;
    EXPECT_EQ(r.headers.Get("Connection"), "close") << request;
    EXPECT_TRUE(c.ReadsEof()) << request;
  }
}

TEST(ServerConnection, RemoteAddressAndRequestFieldsReachTheHandler) {
  std::promise<Request> seen;
  TestServer srv([&](ResponseWriter&, Request& r) {
    Request copy;
    copy.method = r.method;
    copy.target = r.target;
    copy.raw_path = r.raw_path;
    copy.path = r.path;
    copy.raw_query = r.raw_query;
    copy.host = r.host;
    copy.remote_addr = r.remote_addr;
    copy.proto = r.proto;
    seen.set_value(copy);
  });
  EXPECT_EQ(Fetch(srv.port(), GetRequest(srv.host(), "/calls/a%2Fb%20c?x=1&y=2")).status, 200);
  Request r = seen.get_future().get();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/calls/a%2Fb%20c?x=1&y=2");
  EXPECT_EQ(r.raw_path, "/calls/a%2Fb%20c");
  EXPECT_EQ(r.path, "/calls/a/b c");
  EXPECT_EQ(r.raw_query, "x=1&y=2");
  EXPECT_EQ(r.host, srv.host());
  EXPECT_EQ(r.proto, "HTTP/1.1");
  EXPECT_EQ(r.remote_addr.rfind("127.0.0.1:", 0), 0u) << r.remote_addr;
}

TEST(ServerConnection, FormsAndCookiesArriveParsed) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    w.Write(r.FormValue("call_nature") + "|" + r.FormValue("max_speakers") + "|" +
            r.Cookie("quendra.sid").value_or("-"));
  });
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"call_nature\"\r\n\r\ndemo call\r\n--XyZ--\r\n";
  Response multipart =
      Fetch(srv.port(), "POST /api/copilot/start?max_speakers=3 HTTP/1.1\r\nHost: " + srv.host() +
                            "\r\nCookie: theme=dark; quendra.sid=s3ss10n\r\n"
                            "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(multipart.body, "demo call|3|s3ss10n");
  const std::string form = "call_nature=follow+up&max_speakers=5";
  Response urlencoded = Fetch(
      srv.port(), "POST /api/copilot/start?max_speakers=3 HTTP/1.1\r\nHost: " + srv.host() +
                      "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(form.size()) + "\r\n\r\n" + form);
  EXPECT_EQ(urlencoded.body, "follow up|5|-");
}

TEST(ServerResponse, FramingFollowsWhatTheHandlerDid) {
  const std::string big(10000, 'x');
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path == "/big") {
      w.Header().Set("Content-Type", "text/plain");
      w.Write(big);
    } else if (r.path == "/declared") {
      w.Header().Set("Content-Length", "5");
      w.Write("hello");
      w.Flush();
    } else if (r.path == "/nocontent") {
      w.WriteHeader(204);
      EXPECT_FALSE(w.Write("not allowed"));
    } else if (r.path == "/html") {
      w.Write("<!DOCTYPE html><html><body>hi</body></html>");
    } else if (r.path == "/html-large") {
      w.Write("<html><body>" + big + "</body></html>");
    } else if (r.path == "/html-late") {
      // Its first piece alone reads as plain text.
      w.Write("\n  ");
      w.Write("<html><body>" + big + "</body></html>");
    } else if (r.path == "/status") {
      w.WriteHeader(201);
      w.WriteHeader(500);  // ignored: the first status stands
    }
  });
  RawClient c(srv.port());

  ASSERT_TRUE(c.Send(GetRequest(srv.host(), "/big")));
  Response big_answer = c.ReadResponse();
  EXPECT_EQ(big_answer.headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(big_answer.body, big);

  ASSERT_TRUE(c.Send(GetRequest(srv.host(), "/declared")));
  Response declared = c.ReadResponse();
  EXPECT_EQ(declared.headers.Get("Content-Length"), "5");
  EXPECT_FALSE(declared.headers.Has("Transfer-Encoding"));
  EXPECT_EQ(declared.body, "hello");

  ASSERT_TRUE(c.Send(GetRequest(srv.host(), "/nocontent")));
  Response none = c.ReadResponse();
  EXPECT_EQ(none.status, 204);
  EXPECT_FALSE(none.headers.Has("Content-Length"));

  // Pages that set no type are recognised from their content.
  ASSERT_TRUE(c.Send(GetRequest(srv.host(), "/html")));
  EXPECT_EQ(c.ReadResponse().headers.Get("Content-Type"), "text/html; charset=utf-8");
  // ... from their first bytes, however the handler wrote them.
  for (const char* path : {"/html-large", "/html-late"}) {
    ASSERT_TRUE(c.Send(GetRequest(srv.host(), path)));
    const Response page = c.ReadResponse();
    EXPECT_EQ(page.headers.Get("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_NE(page.body.find("<html><body>" + big + "</body></html>"), std::string::npos) << path;
  }

  ASSERT_TRUE(c.Send(GetRequest(srv.host(), "/status")));
  EXPECT_EQ(c.ReadResponse().status, 201);

  // HEAD: the length of the body that GET would send, and no body.
  ASSERT_TRUE(c.Send("HEAD /big HTTP/1.1\r\nHost: " + srv.host() + "\r\n\r\n"));
  Response head = c.ReadResponse(/*head_request=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), "10000");
  // The connection is still in step: the next answer parses.
  ASSERT_TRUE(c.Send(GetRequest(srv.host(), "/declared")));
  EXPECT_EQ(c.ReadResponse().body, "hello");
}

TEST(ServerResponse, HeaderWithLineBreakOrNulIsNeverSent) {
  TestServer srv([](ResponseWriter& w, Request&) {
    EXPECT_FALSE(w.Header().Set("X-Split", "a\r\nInjected: yes"));
    EXPECT_FALSE(w.Header().Add("X-Nul", std::string("a\0b", 3)));
    EXPECT_FALSE(w.Header().Set("Bad\nName", "v"));
    EXPECT_TRUE(w.Header().Set("X-Fine", "plain value"));
    w.Write("ok");
  });
  Response r = Fetch(srv.port(), GetRequest(srv.host(), "/"));
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.headers.Has("Injected"));
  EXPECT_FALSE(r.headers.Has("X-Split"));
  EXPECT_FALSE(r.headers.Has("X-Nul"));
  EXPECT_EQ(r.headers.Get("X-Fine"), "plain value");
}

struct BadRequestCase {
  const char* name;
  std::string request;
  int status;
};

TEST(ServerLimits, OversizedOrMalformedRequestsAreRefusedAndClosed) {
  std::atomic<int> handled{0};
  ServerOptions options;
  options.max_header_bytes = 16 * 1024;
  options.max_body_bytes = 64 * 1024;
  TestServer srv(
      [&](ResponseWriter& w, Request&) {
        ++handled;
        w.Write("ok");
      },
      options);
  const std::string host = "Host: " + srv.host() + "\r\n";
  const std::vector<BadRequestCase> cases = {
      {"header too big",
       "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(20 * 1024, 'a') + "\r\n\r\n", 431},
      {"declared body too big", "POST / HTTP/1.1\r\n" + host + "Content-Length: 70000\r\n\r\n",
       413},
      {"chunked body too big",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n11170\r\n" +
           std::string(70000, 'b') + "\r\n0\r\n\r\n",
       413},
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\n" + host + "\r\n", 400},
      {"two lengths",
       "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"bad escape in path", "GET /%zz HTTP/1.1\r\n" + host + "\r\n", 400},
      {"not a path", "GET * HTTP/1.1\r\n" + host + "\r\n", 400},
      {"authority form", "GET localhost:80 HTTP/1.1\r\n" + host + "\r\n", 400},
      {"not an http address", "GET https://" + srv.host() + "/ HTTP/1.1\r\n" + host + "\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"unknown version", "GET / HTTP/2.0\r\n" + host + "\r\n", 400},
      // Chunk-size lines and trailers are held whole until their end, so
      // each must fit in the head's limit.
      {"endless chunk extension",
       "POST / HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n1;ext=" + std::string(64 * 1024, 'e'),
       431},
      {"endless trailers",
       "POST / HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Trailer: " +
           std::string(64 * 1024, 't'),
       431},
      // Any coding but chunked leaves the end of the body unknown.
      {"gzip coding", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\nabc", 400},
      {"gzip then chunked",
       "POST / HTTP/1.1\r\n" + host +
           "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"identity coding",
       "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc",
       400},
      {"two coding fields",
       "POST / HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
  };
  for (const auto& tc : cases) {
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send(tc.request)) << tc.name;
    Response r = c.ReadResponse();
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.headers.Get("Connection"), "close") << tc.name;
    EXPECT_TRUE(c.ReadsEof()) << tc.name;
  }
  EXPECT_EQ(handled.load(), 0);
  // The server is unharmed.
  EXPECT_EQ(Fetch(srv.port(), GetRequest(srv.host(), "/")).body, "ok");
}

TEST(ServerLimits, BodyAtTheLimitIsAccepted) {
  ServerOptions options;
  options.max_body_bytes = 1000;
  TestServer srv([](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.size())); },
                 options);
  Response r = Fetch(srv.port(), "POST / HTTP/1.1\r\nHost: " + srv.host() +
                                     "\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'z'));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "1000");
}

TEST(ServerLimits, ChunkedBodiesWithExtensionsAndTrailersWithinBoundsAreRead) {
  ServerOptions options;
  options.max_header_bytes = 16 * 1024;
  TestServer srv([](ResponseWriter& w, Request& r) { w.Write(r.body); }, options);
  RawClient c(srv.port());
  const std::string ext(8 * 1024, 'e');  // half the limit, on every chunk
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: " + srv.host() +
                     "\r\nTransfer-Encoding: Chunked\r\n\r\n" + "3;x=" + ext +
                     "\r\nabc\r\n2;y=" + ext + "\r\nde\r\n0\r\nX-Sum: " + ext + "\r\n\r\n"));
  Response r = c.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "abcde");
  // The connection stays usable.
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: " + srv.host() + "\r\nContent-Length: 2\r\n\r\nok"));
  EXPECT_EQ(c.ReadResponse().body, "ok");
}

// A client that keeps sending a byte now and then, each well within the
// time-out, still has to finish the head, and then the body, in time.
TEST(ServerLimits, TricklingClientsAreCutOffAtTheOverallDeadline) {
  ServerOptions options;
  options.header_timeout = std::chrono::milliseconds(300);
  options.body_timeout = std::chrono::milliseconds(300);
  std::atomic<int> handled{0};
  TestServer srv(
      [&](ResponseWriter& w, Request&) {
        ++handled;
        w.Write("ok");
      },
      options);
  struct Case {
    const char* name;
    std::string start;
  };
  const std::vector<Case> cases = {
      {"head", "GET / HTTP/1.1\r\nHost: " + srv.host() + "\r\nX-Slow: "},
      {"body", "POST / HTTP/1.1\r\nHost: " + srv.host() + "\r\nContent-Length: 100000\r\n\r\n"},
      {"chunked body", "POST / HTTP/1.1\r\nHost: " + srv.host() +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n"},
  };
  for (const auto& tc : cases) {
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send(tc.start)) << tc.name;
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      while (!stop && c.Send("a")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    // The client's own safety net is 10 s; the server must end it long before.
    EXPECT_TRUE(c.ReadsEof()) << tc.name;
    stop = true;
    trickle.join();
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST(ServerLimits, ExpectContinueGetsAnInterimAnswer) {
  TestServer srv([](ResponseWriter& w, Request& r) { w.Write(r.body); });
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: " + srv.host() +
                     "\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("abc"));
  EXPECT_EQ(c.ReadResponse().body, "abc");
}

TEST(ServerLimits, SilentClientsAreDisconnected) {
  ServerOptions options;
  options.header_timeout = std::chrono::milliseconds(100);
  options.idle_timeout = std::chrono::milliseconds(100);
  TestServer srv([](ResponseWriter& w, Request&) { w.Write("ok"); }, options);
  {
    RawClient silent(srv.port());
    EXPECT_TRUE(silent.ReadsEof());
  }
  {
    RawClient half(srv.port());
    ASSERT_TRUE(half.Send("GET / HTTP/1.1\r\nHost: "));
    EXPECT_TRUE(half.ReadsEof());
  }
  {
    RawClient idle(srv.port());
    ASSERT_TRUE(idle.Send(GetRequest(srv.host(), "/")));
    EXPECT_EQ(idle.ReadResponse().status, 200);
    EXPECT_TRUE(idle.ReadsEof());  // kept alive, then closed when idle
  }
}

struct GuardCase {
  std::string method;
  std::string host;
  std::string origin;  // "" for none
  std::string upgrade;
  int status;
  std::string second_origin = {};  // a second Origin line, "" for none
};

TEST(ServerGuard, HostAndOriginMustBeOurOwn) {
  TestServer srv([](ResponseWriter& w, Request&) { w.Write("ok"); });
  const std::string p = std::to_string(srv.port());
  const std::string other = std::to_string(srv.port() == 65535 ? 1 : srv.port() + 1);
  const std::vector<GuardCase> cases = {
      {"GET", "localhost:" + p, "", "", 200},
      {"GET", "127.0.0.1:" + p, "", "", 200},
      {"GET", "[::1]:" + p, "", "", 200},
      {"GET", "LocalHost:" + p, "", "", 200},
      {"GET", "evil.example", "", "", 403},
      {"GET", "evil.example:" + p, "", "", 403},
      {"GET", "localhost", "", "", 403},
      {"GET", "localhost:" + other, "", "", 403},
      {"GET", "localhost.evil.example:" + p, "", "", 403},
      {"GET", "", "", "", 403},
      // A cross-site page may link to us, but never post or open a socket.
      {"GET", "localhost:" + p, "http://evil.example", "", 200},
      {"POST", "localhost:" + p, "http://evil.example", "", 403},
      {"POST", "localhost:" + p, "null", "", 403},
      {"POST", "localhost:" + p, "http://localhost:" + other, "", 403},
      {"POST", "localhost:" + p, "https://localhost:" + p, "", 403},
      {"POST", "localhost:" + p, "http://localhost:" + p, "", 200},
      {"POST", "127.0.0.1:" + p, "http://127.0.0.1:" + p, "", 200},
      {"DELETE", "localhost:" + p, "http://[::1]:" + p, "", 200},
      {"POST", "localhost:" + p, "", "", 200},
      {"GET", "localhost:" + p, "http://evil.example", "websocket", 403},
      {"GET", "localhost:" + p, "http://localhost:" + p, "websocket", 200},
      // Every Origin line counts, not only the first.
      {"POST", "localhost:" + p, "http://localhost:" + p, "", 403, "http://evil.example"},
      {"GET", "localhost:" + p, "http://localhost:" + p, "websocket", 403, "null"},
      {"POST", "localhost:" + p, "http://localhost:" + p, "", 200, "http://127.0.0.1:" + p},
  };
  for (const auto& tc : cases) {
    std::string request = tc.method + " /x HTTP/1.1\r\n";
    if (!tc.host.empty()) request += "Host: " + tc.host + "\r\n";
    if (!tc.origin.empty()) request += "Origin: " + tc.origin + "\r\n";
    if (!tc.second_origin.empty()) request += "Origin: " + tc.second_origin + "\r\n";
    if (!tc.upgrade.empty()) request += "Connection: Upgrade\r\nUpgrade: " + tc.upgrade + "\r\n";
    request += "Content-Length: 0\r\n\r\n";
    Response r = Fetch(srv.port(), request);
    EXPECT_EQ(r.status, tc.status)
        << tc.method << " Host=" << tc.host << " Origin=" << tc.origin << " " << tc.second_origin;
    if (tc.status == 403) {
      EXPECT_EQ(r.body, "Forbidden\n");
    }
  }
}

// A target in absolute form is taken like its path and query, judged by its
// authority (which wins over the Host header) with the Host check's rule.
TEST(ServerGuard, AbsoluteFormIsJudgedByItsAuthority) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    w.Write(r.target + " " + r.path + " " + r.raw_query + " " + r.host);
  });
  const std::string p = std::to_string(srv.port());
  const std::string other = std::to_string(srv.port() == 65535 ? 1 : srv.port() + 1);
  struct Case {
    std::string target;
    std::string host;  // the Host header, "" for none
    int status;
    std::string seen = {};  // target, path, query and host as the handler saw them
  };
  const std::vector<Case> cases = {
      {"http://localhost:" + p + "/home", "localhost:" + p, 200, "/home /home  localhost:" + p},
      {"http://127.0.0.1:" + p + "/calls/a%2Fb?x=1&y", "127.0.0.1:" + p, 200,
       "/calls/a%2Fb?x=1&y /calls/a/b x=1&y 127.0.0.1:" + p},
      {"HTTP://[::1]:" + p, "[::1]:" + p, 200, "/ /  [::1]:" + p},
      {"http://LocalHost:" + p + "?q=1", "localhost:" + p, 200, "/?q=1 / q=1 LocalHost:" + p},
      // The authority wins over the Host header, either way.
      {"http://localhost:" + p + "/home", "evil.example", 200, "/home /home  localhost:" + p},
      // HTTP/1.1 asks for a Host line all the same.
      {"http://localhost:" + p + "/home", "", 400},
      {"http://evil.example/home", "localhost:" + p, 403},
      {"http://evil.example:" + p + "/home", "localhost:" + p, 403},
      {"http://localhost:" + other + "/home", "localhost:" + p, 403},
      {"http://localhost/home", "localhost:" + p, 403},
      {"http://localhost:" + p + "@evil.example/home", "localhost:" + p, 403},
      {"http://evil.example@localhost:" + p + "/home", "localhost:" + p, 403},
      {"http:///home", "localhost:" + p, 403},
  };
  for (const Case& c : cases) {
    std::string request = "GET " + c.target + " HTTP/1.1\r\n";
    if (!c.host.empty()) request += "Host: " + c.host + "\r\n";
    Response r = Fetch(srv.port(), request + "\r\n");
    EXPECT_EQ(r.status, c.status) << c.target << " Host=" << c.host;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.seen) << c.target;
    }
  }
}

TEST(ServerListen, ServesOnIpv6LoopbackToo) {
  TestServer srv([](ResponseWriter& w, Request& r) { w.Write(r.remote_addr); });
  RawClient c(srv.port(), AF_INET6);
  if (!c.connected()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  ASSERT_TRUE(c.Send(GetRequest("[::1]:" + std::to_string(srv.port()), "/")));
  Response r = c.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.rfind("[::1]:", 0), 0u) << r.body;
}

TEST(ServerStreaming, FlushedChunksArriveWhileTheHandlerRuns) {
  std::latch first_seen(1);
  TestServer srv([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("data: one\n\n");
    EXPECT_TRUE(w.Flush());
    first_seen.wait();  // the client must have the first event before we go on
    w.Write("data: two\n\n");
    EXPECT_TRUE(w.Flush());
  });
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send(GetRequest(srv.host(), "/events")));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(head->headers.Has("Content-Length"));
  EXPECT_EQ(c.ReadChunk(), "data: one\n\n");
  first_seen.count_down();
  EXPECT_EQ(c.ReadChunk(), "data: two\n\n");
  EXPECT_EQ(c.ReadChunk(), "");
}

TEST(ServerStreaming, ClientHangupCancelsTheContextOfAnIdleHandler) {
  for (bool reset : {false, true}) {
    std::promise<bool> cancelled;
    std::latch started(1);
    TestServer srv([&](ResponseWriter&, Request& r) {
      started.count_down();
      // Not writing: only the server's watch on the socket can notice.
      cancelled.set_value(r.ctx->WaitFor(std::chrono::seconds(30)));
    });
    auto client = std::make_unique<RawClient>(srv.port());
    ASSERT_TRUE(client->Send(GetRequest(srv.host(), "/wait")));
    started.wait();
    if (reset) {
      client->Reset();
    } else {
      client.reset();
    }
    EXPECT_TRUE(cancelled.get_future().get()) << (reset ? "reset" : "close");
  }
}

// The hang-up comes while the first request is in its handler; the second,
// already sent, must start with its context cancelled, not wait.
TEST(ServerStreaming, HangupBeforeAHandlerStartsCancelsItAtOnce) {
  std::promise<bool> second;
  TestServer srv([&](ResponseWriter&, Request& r) {
    const bool cancelled = r.ctx->WaitFor(std::chrono::seconds(30));
    if (r.path == "/second") second.set_value(cancelled);
  });
  RawClient client(srv.port());
  ASSERT_TRUE(client.Send(GetRequest(srv.host(), "/first") + GetRequest(srv.host(), "/second")));
  client.ShutdownWrite();
  auto answer = second.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(answer.get());
}

TEST(ServerStreaming, WritesFailAfterTheClientIsGone) {
  std::promise<bool> result;
  std::latch started(1);
  TestServer srv([&](ResponseWriter& w, Request& r) {
    w.Write("first");
    w.Flush();
    started.count_down();
    r.ctx->Wait();
    // Keep writing until the kernel reports the reset; it must, and then
    // every write after it fails too.
    bool failed = false;
    for (int i = 0; i < 1000 && !failed; ++i)
      failed = !(w.Write(std::string(1024, 'x')) && w.Flush());
    result.set_value(failed && !w.Write("more") && !w.Flush());
  });
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send(GetRequest(srv.host(), "/")));
  started.wait();
  c.Reset();
  EXPECT_TRUE(result.get_future().get());
}

TEST(ServerConcurrency, ABlockedHandlerDoesNotHoldUpOtherConnections) {
  std::latch release(1);
  std::atomic<bool> slow_done{false};
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      release.wait();
      slow_done = true;
    }
    w.Write(r.path);
  });
  RawClient slow(srv.port());
  ASSERT_TRUE(slow.Send(GetRequest(srv.host(), "/slow")));
  for (int i = 0; i < 3; ++i) {
    Response fast = Fetch(srv.port(), GetRequest(srv.host(), "/fast"));
    EXPECT_EQ(fast.body, "/fast");
  }
  EXPECT_FALSE(slow_done);
  release.count_down();
  EXPECT_EQ(slow.ReadResponse().body, "/slow");
}

TEST(ServerConcurrency, ConnectionsBeyondTheCapAreRefused) {
  std::latch release(1);
  std::latch inside(1);
  ServerOptions options;
  options.max_connections = 1;
  base::LogCapture logs;
  TestServer srv(
      [&](ResponseWriter& w, Request&) {
        inside.count_down();
        release.wait();
        w.Write("done");
      },
      options);
  RawClient first(srv.port());
  ASSERT_TRUE(first.Send(GetRequest(srv.host(), "/")));
  inside.wait();
  RawClient second(srv.port());
  Response refused = second.ReadResponse();
  EXPECT_EQ(refused.status, 503);
  release.count_down();
  EXPECT_EQ(first.ReadResponse().body, "done");
  EXPECT_TRUE(logs.Contains("connections already, refusing"));
}

// With every slot taken by clients that have not finished a request (a
// trickled head, a trickled body, an idle kept-alive connection), a new
// connection, such as the window's, is still served: the stalest of them
// makes room.
TEST(ServerConcurrency, ANewConnectionTakesThePlaceOfTheStalestReader) {
  struct Case {
    const char* name;
    std::string request;  // "{host}" stands for the server's host
    bool answered;        // whether the stranger gets an answer before idling
  };
  const std::vector<Case> cases = {
      {"partial head", "GET /stranger HTTP/1.1\r\nHost: {host}\r\nX-Slow: a", false},
      {"partial body", "POST /stranger HTTP/1.1\r\nHost: {host}\r\nContent-Length: 100\r\n\r\nab",
       false},
      {"idle keep-alive", "GET /stranger HTTP/1.1\r\nHost: {host}\r\n\r\n", true},
  };
  for (const auto& tc : cases) {
    ServerOptions options;
    options.max_connections = 3;
    std::atomic<int> handled{0};
    TestServer srv(
        [&](ResponseWriter& w, Request& r) {
          ++handled;
          w.Write(r.path);
        },
        options);
    std::string request = tc.request;
    request.replace(request.find("{host}"), 6, srv.host());
    std::vector<std::unique_ptr<RawClient>> strangers;
    for (int i = 0; i < 3; ++i) {
      strangers.push_back(std::make_unique<RawClient>(srv.port()));
      ASSERT_TRUE(strangers.back()->Send(request)) << tc.name;
      if (tc.answered) {
        ASSERT_EQ(strangers.back()->ReadResponse().body, "/stranger") << tc.name;
      }
    }
    // Two window connections, both kept open: each takes the place of the
    // oldest stranger.
    RawClient window1(srv.port());
    ASSERT_TRUE(window1.Send(GetRequest(srv.host(), "/window")));
    Response r1 = window1.ReadResponse();
    EXPECT_EQ(r1.status, 200) << tc.name;
    EXPECT_EQ(r1.body, "/window") << tc.name;
    RawClient window2(srv.port());
    ASSERT_TRUE(window2.Send(GetRequest(srv.host(), "/window")));
    Response r2 = window2.ReadResponse();
    EXPECT_EQ(r2.status, 200) << tc.name;
    EXPECT_EQ(r2.body, "/window") << tc.name;
    if (tc.answered) {
      // An idle stranger counts from when its worker went back to reading,
      // which may come after the test already connected the next one: any
      // two of the three make room, and they are closed by the time the
      // window's answers arrive.
      int closed = 0;
      for (auto& s : strangers) closed += s->ClosedWithin(std::chrono::seconds(2)) ? 1 : 0;
      EXPECT_EQ(closed, 2) << tc.name;
    } else {
      EXPECT_TRUE(strangers[0]->ReadsEof()) << tc.name;
      EXPECT_TRUE(strangers[1]->ReadsEof()) << tc.name;
    }
    EXPECT_EQ(handled.load(), tc.answered ? 5 : 2) << tc.name;
  }
}

// Connections that stay open for as long as a page does, WebSockets and
// event streams, have slots of their own: with all of those taken, every
// request slot still serves requests. Beyond their own bound they are
// answered 503, and a slot that one of them frees is taken again.
TEST(ServerConcurrency, LongLivedConnectionsHaveSlotsOfTheirOwn) {
  ServerOptions options;
  options.max_connections = 2;
  options.max_long_lived = 3;
  std::latch held(2);
  std::latch release(1);
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/api/copilot/ws") {
          auto ws = AcceptWebSocket(w, r, 1024);
          WebSocket::Message m;
          while (ws && !ws->Read(m)) {
          }
        } else if (r.path == "/events") {
          if (!w.StayOpen()) {
            Error(w, "Service Unavailable", 503);
            return;
          }
          w.Header().Set("Content-Type", "text/event-stream");
          w.Write("data: hello\n\n");
          w.Flush();
          r.ctx->Wait();
        } else if (r.path == "/hold") {
          held.count_down();
          release.wait();
          w.Write("held");
        } else {
          w.Write(r.path);
        }
      },
      options);

  auto upgrade = [&](RawClient& c) {
    if (!c.Send(UpgradeRequest(srv.host()))) return 0;
    auto head = c.ReadHead();
    return head ? head->status : 0;
  };
  auto stream = [&](RawClient& c, std::string_view extra = {}) {
    if (!c.Send(GetRequest(srv.host(), "/events", extra))) return 0;
    auto head = c.ReadHead();
    if (!head) return 0;
    if (head->status == 200 && c.ReadChunk() != "data: hello\n\n") return -1;
    return head->status;
  };

  // Each client connects as it is used: a connection that has not sent its
  // request yet may make room for a newer one. One whose answer has just
  // gone out still counts as in its handler for a moment, so the requests
  // below close their connections ("Connection: close", and the end is
  // read), which leaves their slots free to be taken.
  RawClient ws1(srv.port());
  ASSERT_EQ(upgrade(ws1), 101);
  RawClient ws2(srv.port());
  ASSERT_EQ(upgrade(ws2), 101);
  RawClient events(srv.port());
  ASSERT_EQ(stream(events), 200);

  // Both request slots serve requests at once, and then more.
  RawClient hold1(srv.port());
  ASSERT_TRUE(hold1.Send(GetRequest(srv.host(), "/hold", "Connection: close\r\n")));
  RawClient hold2(srv.port());
  ASSERT_TRUE(hold2.Send(GetRequest(srv.host(), "/hold", "Connection: close\r\n")));
  held.wait();
  release.count_down();
  for (RawClient* c : {&hold1, &hold2}) {
    EXPECT_EQ(c->ReadResponse().body, "held");
    EXPECT_TRUE(c->ReadsEof());
  }
  for (int i = 0; i < 5; ++i) {
    RawClient page(srv.port());
    ASSERT_TRUE(page.Send(GetRequest(srv.host(), "/page", "Connection: close\r\n")));
    EXPECT_EQ(page.ReadResponse().body, "/page");
    EXPECT_TRUE(page.ReadsEof());
  }

  // One more long-lived connection of either kind is refused.
  RawClient events2(srv.port());
  EXPECT_EQ(stream(events2, "Connection: close\r\n"), 503);
  EXPECT_TRUE(events2.ReadsEof());
  RawClient ws3(srv.port());
  EXPECT_EQ(upgrade(ws3), 503);

  // A WebSocket that closes and an event stream whose page leaves each give
  // their slot back. The release follows the handler's end on the server's
  // side, so the new connection is tried until it fits (each refusal is
  // answered at once).
  auto fits = [&](const std::function<int(RawClient&)>& open, int ok) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto c = std::make_unique<RawClient>(srv.port());
      const int status = open(*c);
      if (status == ok) return true;
      if (status != 503 || std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  ASSERT_TRUE(ws1.Send(ClientFrame(8, "\x03\xe8")));  // close, 1000
  ws1.ShutdownWrite();
  ASSERT_TRUE(ws1.ReadsEof());
  EXPECT_TRUE(fits(upgrade, 101));
  events.Reset();
  EXPECT_TRUE(fits(stream, 200));
}

TEST(ServerConcurrency, IdleWorkersEnd) {
  ServerOptions options;
  options.worker_idle_timeout = std::chrono::milliseconds(50);
  std::latch inside(4);
  std::latch release(1);
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/hold") {
          inside.count_down();
          release.wait();
        }
        w.Write(r.path);
      },
      options);
  {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(std::make_unique<RawClient>(srv.port()));
      ASSERT_TRUE(clients.back()->Send(GetRequest(srv.host(), "/hold")));
    }
    inside.wait();
    EXPECT_EQ(srv.server().Workers(), 4u);
    release.count_down();
    for (auto& c : clients) EXPECT_EQ(c->ReadResponse().body, "/hold");
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (srv.server().Workers() > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(srv.server().Workers(), 0u);
  // Work arriving around the moment workers leave is still served.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(Fetch(srv.port(), GetRequest(srv.host(), "/again")).body, "/again") << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * (i % 15)));
  }
}

TEST(ServerConcurrency, ManyClientsAtOnce) {
  TestServer srv([](ResponseWriter& w, Request& r) { w.Write(r.Query("n")); });
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&, t] {
      RawClient c(srv.port());
      for (int i = 0; i < 20; ++i) {
        std::string n = std::to_string(t * 100 + i);
        if (!c.Send(GetRequest(srv.host(), "/?n=" + n))) return;
        if (c.ReadResponse().body == n) ++ok;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 16 * 20);
}

TEST(ServerFailures, AnExceptionWithoutRecovererStillAnswers500) {
  base::LogCapture logs;
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path == "/boom") throw std::runtime_error("kaput");
    if (r.path == "/late") {
      w.Write("partial");
      w.Flush();
      throw std::runtime_error("after writing");
    }
    w.Write("fine");
  });
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send(GetRequest(srv.host(), "/boom")));
  Response boom = c.ReadResponse();
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "Internal Server Error\n");
  ASSERT_TRUE(c.Send(GetRequest(srv.host(), "/ok")));  // same connection goes on
  EXPECT_EQ(c.ReadResponse().body, "fine");
  EXPECT_TRUE(logs.Contains("kaput"));

  // Once the answer has started it cannot become a 500: the connection is
  // dropped, so the client sees a cut answer rather than a complete one.
  RawClient late(srv.port());
  ASSERT_TRUE(late.Send(GetRequest(srv.host(), "/late")));
  auto head = late.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(late.ReadChunk(), "partial");
  EXPECT_FALSE(late.ReadChunk());
}

TEST(ServerLifecycle, StopCancelsHandlersAndServeReturns) {
  std::latch started(1);
  std::promise<bool> cancelled;
  auto srv = std::make_unique<TestServer>([&](ResponseWriter&, Request& r) {
    started.count_down();
    cancelled.set_value(r.ctx->WaitFor(std::chrono::seconds(30)));
  });
  RawClient busy(srv->port());
  RawClient idle(srv->port());
  ASSERT_TRUE(busy.Send(GetRequest(srv->host(), "/")));
  started.wait();
  srv->Stop();
  EXPECT_TRUE(cancelled.get_future().get());
  EXPECT_EQ(srv->error(), "");
  EXPECT_TRUE(idle.ReadsEof());
  // Nothing listens any more.
  RawClient late(srv->port());
  EXPECT_FALSE(late.connected());
}

TEST(ServerLifecycle, ServeReportsWhyItCouldNotBind) {
  util::Listener holder = util::Listen(0);
  ASSERT_TRUE(holder.Bound());
  Server srv([](ResponseWriter&, Request&) {});
  std::string err = srv.Serve(util::Listener(holder.Port(), {}, ""));
  EXPECT_NE(err.find("bind: address already in use"), std::string::npos) << err;
}

TEST(ServerLifecycle, StopBeforeServeMakesServeReturnAtOnce) {
  Server srv([](ResponseWriter&, Request&) {});
  srv.Stop();
  EXPECT_EQ(srv.Serve(util::Listen(0)), "");
}

}  // namespace
}  // namespace quendra::server::testing
