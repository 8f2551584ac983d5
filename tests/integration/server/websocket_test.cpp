// The upgrade hand-off: a Beast client talks to AcceptWebSocket's connection.

#include <algorithm>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "harness.h"
#include "server/middleware.h"
#include "server/router.h"
#include "server/websocket.h"

namespace quendra::server::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

class Client {
 public:
  explicit Client(int port, std::string origin = {}) : ws_(io_) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    ws_.next_layer().connect(ep);
    if (!origin.empty()) {
      ws_.set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    }
    ws_.handshake(res_, "localhost:" + std::to_string(port), "/api/copilot/ws", ec_);
  }
  websocket::stream<tcp::socket>& ws() { return ws_; }
  const beast::error_code& handshake_error() const { return ec_; }
  int status() const { return res_.result_int(); }
  std::string Read() {
    beast::flat_buffer b;
    ws_.read(b);
    return beast::buffers_to_string(b.data());
  }

 private:
  net::io_context io_;
  websocket::stream<tcp::socket> ws_;
  websocket::response_type res_;
  beast::error_code ec_;
};

// The message limit of the connections here, unless a test sets its own.
constexpr size_t kMessageLimit = 64 * 1024;

// How a connection's reader ended.
struct Ended {
  bool closed = false;   // the peer's close frame
  uint16_t code = 0;     // its code
  bool too_big = false;  // a message over the limit
};

// Echoes every message, and reports how the connection ended.
struct EchoServer {
  explicit EchoServer(size_t limit = kMessageLimit) {
    router.Use(RequestLogger([this](std::string_view line) {
      std::lock_guard lock(mu);
      log.emplace_back(line);
    }));
    router.Use(Recoverer());
    router.Use(Compress(5));
    router.Get("/api/copilot/ws", [this, limit](ResponseWriter& w, Request& r) {
      auto ws = AcceptWebSocket(w, r, limit);
      if (!ws) return;
      WebSocket::Message m;
      boost::system::error_code ec;
      while (!(ec = ws->Read(m))) {
        if (ws->Write(m.data, m.kind)) break;
      }
      ended.set_value({IsCloseError(ec), ws->PeerCloseCode(), IsMessageTooBig(ec)});
    });
  }
  Router router;
  std::mutex mu;
  std::vector<std::string> log;
  std::promise<Ended> ended;
};

TEST(WebSocketTest, EchoesTextAndBinaryAndSeesTheCloseCode) {
  EchoServer echo;
  TestServer srv(echo.router.AsHandler());
  {
    Client c(srv.port());
    ASSERT_FALSE(c.handshake_error()) << c.handshake_error().message();
    EXPECT_EQ(c.status(), 101);
    c.ws().text(true);
    c.ws().write(net::buffer(std::string("hello")));
    EXPECT_EQ(c.Read(), "hello");
    EXPECT_TRUE(c.ws().got_text());
    c.ws().binary(true);
    c.ws().write(net::buffer(std::string("\x01\x02", 2)));
    EXPECT_EQ(c.Read(), std::string("\x01\x02", 2));
    EXPECT_TRUE(c.ws().got_binary());
    c.ws().close(websocket::close_reason(websocket::close_code::going_away));
  }
  const Ended how = echo.ended.get_future().get();
  EXPECT_TRUE(how.closed);
  EXPECT_EQ(how.code, 1001);
  srv.Stop();
  std::lock_guard lock(echo.mu);
  ASSERT_EQ(echo.log.size(), 1u);
  EXPECT_NE(echo.log[0].find("\"GET http://localhost:" + std::to_string(srv.port()) +
                             "/api/copilot/ws HTTP/1.1\""),
            std::string::npos)
      << echo.log[0];
  EXPECT_NE(echo.log[0].find(" - 101 "), std::string::npos) << echo.log[0];
}

TEST(WebSocketTest, ADroppedConnectionIsNotACloseFrame) {
  EchoServer echo;
  TestServer srv(echo.router.AsHandler());
  {
    Client c(srv.port());
    ASSERT_FALSE(c.handshake_error());
    c.ws().next_layer().close();
  }
  const Ended how = echo.ended.get_future().get();
  EXPECT_FALSE(how.closed);
  EXPECT_EQ(how.code, 0);
}

TEST(WebSocketTest, ForeignOriginIsRefusedBeforeTheUpgrade) {
  EchoServer echo;
  TestServer srv(echo.router.AsHandler());
  Client evil(srv.port(), "http://evil.example");
  EXPECT_EQ(evil.handshake_error(), websocket::error::upgrade_declined);
  EXPECT_EQ(evil.status(), 403);
  Client own(srv.port(), "http://localhost:" + std::to_string(srv.port()));
  EXPECT_FALSE(own.handshake_error());
}

TEST(WebSocketTest, RequestsThatAreNoUpgradeGetAnError) {
  EchoServer echo;
  TestServer srv(echo.router.AsHandler());
  const std::string base = "GET /api/copilot/ws HTTP/1.1\r\nHost: " + srv.host() + "\r\n";
  const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  Response plain = Fetch(srv.port(), base + "\r\n");
  EXPECT_EQ(plain.status, 400);
  Response no_key = Fetch(
      srv.port(),
      base + "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(no_key.status, 400);
  Response old = Fetch(srv.port(), base + "Connection: Upgrade\r\nUpgrade: websocket\r\n" + key +
                                       "Sec-WebSocket-Version: 8\r\n\r\n");
  EXPECT_EQ(old.status, 426);
  EXPECT_EQ(old.headers.Get("Sec-WebSocket-Version"), "13");
}

// The protocol's handshake is an HTTP/1.1 GET with one key of 16 bytes in
// Base64; anything else is answered 400 before the socket is taken over.
TEST(WebSocketTest, OnlyAnHttp11UpgradeWithOneKeyOf16BytesIsAccepted) {
  Router router;
  router.Get("/api/copilot/ws",
             [](ResponseWriter& w, Request& r) { (void)AcceptWebSocket(w, r, kMessageLimit); });
  TestServer srv(router.AsHandler());
  const std::string sample = "dGhlIHNhbXBsZSBub25jZQ==";
  struct Case {
    const char* what;
    std::string proto;
    std::vector<std::string> keys;  // one Sec-WebSocket-Key line each
    int status;
  } cases[] = {
      {"the protocol's sample", "HTTP/1.1", {sample}, 101},
      {"every alphabet character", "HTTP/1.1", {"az09+/AZaz09+/AZaz09+w=="}, 101},
      {"HTTP/1.0", "HTTP/1.0", {sample}, 400},
      {"not Base64", "HTTP/1.1", {"!!!!!!!!!!!!!!!!!!!!!!=="}, 400},
      {"URL-safe alphabet", "HTTP/1.1", {"dGhlIHNhbXBsZSBub25-_Q=="}, 400},
      {"padding inside", "HTTP/1.1", {"dGhlIHNh=XBsZSBub25jZQ=="}, 400},
      {"17 bytes", "HTTP/1.1", {"dGhlIHNhbXBsZSBub25jZQE="}, 400},
      {"15 bytes", "HTTP/1.1", {"dGhlIHNhbXBsZSBub25j"}, 400},
      {"18 bytes", "HTTP/1.1", {"dGhlIHNhbXBsZSBub25jZQEB"}, 400},
      {"two keys", "HTTP/1.1", {sample, "az09+/AZaz09+/AZaz09+w=="}, 400},
      {"the same key twice", "HTTP/1.1", {sample, sample}, 400},
      {"a valid key, then an empty one", "HTTP/1.1", {sample, ""}, 400},
  };
  for (const Case& c : cases) {
    std::string key_lines;
    for (const std::string& key : c.keys) key_lines += "Sec-WebSocket-Key: " + key + "\r\n";
    RawClient client(srv.port());
    ASSERT_TRUE(client.Send("GET /api/copilot/ws " + c.proto + "\r\nHost: " + srv.host() +
                            "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + key_lines +
                            "Sec-WebSocket-Version: 13\r\n\r\n"));
    auto head = client.ReadHead();
    EXPECT_EQ(head ? head->status : 0, c.status) << c.what;
  }
}

TEST(WebSocketTest, OneReaderAndSeveralWritersShareTheConnection) {
  constexpr int kPerWriter = 50;
  std::promise<int> received;
  Router router;
  router.Get("/api/copilot/ws", [&](ResponseWriter& w, Request& r) {
    auto ws = AcceptWebSocket(w, r, kMessageLimit);
    ASSERT_TRUE(ws);
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
      writers.emplace_back([&ws, t] {
        for (int i = 0; i < kPerWriter; ++i)
          ws->Write("w" + std::to_string(t) + ":" + std::to_string(i));
      });
    }
    int count = 0;
    WebSocket::Message m;
    while (!ws->Read(m)) ++count;
    for (auto& t : writers) t.join();
    received.set_value(count);
  });
  TestServer srv(router.AsHandler());
  Client c(srv.port());
  ASSERT_FALSE(c.handshake_error());
  std::map<int, int> next;  // per writer, messages arrive whole and in order
  for (int i = 0; i < 3 * kPerWriter; ++i) {
    std::string m = c.Read();
    int writer = m[1] - '0';
    EXPECT_EQ(m, "w" + std::to_string(writer) + ":" + std::to_string(next[writer]++));
    c.ws().write(net::buffer(m));
  }
  c.ws().close(websocket::close_code::normal);
  EXPECT_EQ(received.get_future().get(), 3 * kPerWriter);
}

TEST(WebSocketTest, StoppingTheServerEndsABlockedRead) {
  std::promise<bool> read_failed;
  std::latch accepted(1);
  Router router;
  router.Get("/api/copilot/ws", [&](ResponseWriter& w, Request& r) {
    auto ws = AcceptWebSocket(w, r, kMessageLimit);
    ASSERT_TRUE(ws);
    accepted.count_down();
    WebSocket::Message m;
    read_failed.set_value(static_cast<bool>(ws->Read(m)));
  });
  TestServer srv(router.AsHandler());
  Client c(srv.port());
  ASSERT_FALSE(c.handshake_error());
  accepted.wait();
  srv.Stop();
  EXPECT_TRUE(read_failed.get_future().get());
}

TEST(WebSocketTest, ServerSideCloseAndWritesAfterIt) {
  std::promise<void> done;
  Router router;
  router.Get("/api/copilot/ws", [&](ResponseWriter& w, Request& r) {
    auto ws = AcceptWebSocket(w, r, kMessageLimit);
    ASSERT_TRUE(ws);
    EXPECT_FALSE(ws->Write("bye"));
    EXPECT_FALSE(ws->Close(1000, "done"));
    EXPECT_TRUE(ws->Write("too late"));
    done.set_value();
  });
  TestServer srv(router.AsHandler());
  Client c(srv.port());
  ASSERT_FALSE(c.handshake_error());
  EXPECT_EQ(c.Read(), "bye");
  beast::flat_buffer b;
  beast::error_code ec;
  c.ws().read(b, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(c.ws().reason().code, 1000);
  done.get_future().wait();
}

// A client may write its first frames right behind the upgrade request; the
// server has read them with the request and must hand them on, in order,
// before anything read later. The 101 answer has no body, so the client reads
// its head only and the echoed frames after it.
TEST(WebSocketTest, FramesSentWithTheUpgradeAreReadInOrder) {
  const std::string big(3000, 'b');  // more than the server's first read and Beast's frame buffer
  const std::string cookie = "Cookie: session=" + std::string(4000, 'c') + "\r\n";
  struct Case {
    const char* name;
    std::string extra_headers;
    std::vector<std::pair<int, std::string>> frames;  // opcode, payload
    size_t with_upgrade;  // bytes of the frames written with the request (a frame of
                          // three bytes takes nine); the rest follow once the 101 is in
  };
  const std::vector<Case> cases = {
      {"two frames", "", {{1, "first"}, {2, std::string("\x00\x02", 2)}}, std::string::npos},
      {"a large frame, partly read with the request",
       "",
       {{1, "small"}, {2, big}},
       std::string::npos},
      {"a frame cut short, its rest sent later", "", {{1, "one"}, {1, "two"}}, 9 + 5},
      {"a long head and a large frame",
       cookie,
       {{1, "after the cookie"}, {2, big}},
       std::string::npos},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EchoServer echo;
    TestServer srv(echo.router.AsHandler());
    std::string frames;
    for (const auto& [opcode, payload] : tc.frames)
      frames += ClientFrame(static_cast<uint8_t>(opcode), payload);
    const size_t first = std::min(tc.with_upgrade, frames.size());
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send(UpgradeRequest(srv.host(), tc.extra_headers) + frames.substr(0, first)));
    auto head = c.ReadHead();
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 101);
    ASSERT_TRUE(c.Send(frames.substr(first)));
    for (const auto& [opcode, payload] : tc.frames) {
      auto got = ReadServerFrame(c);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->first, opcode);
      EXPECT_EQ(got->second, payload);
    }
    // The closing handshake as a browser ends it: the server answers the
    // close and ends its side, the client then ends its own. (The server's
    // read reports the close only once the client's side is closed too.)
    ASSERT_TRUE(c.Send(ClientFrame(8, "\x03\xe8")));  // close, 1000
    auto answer = ReadServerFrame(c);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first, 8);
    EXPECT_TRUE(c.ReadsEof());
    c.ShutdownWrite();
    const Ended how = echo.ended.get_future().get();
    EXPECT_TRUE(how.closed);
    EXPECT_EQ(how.code, 1000);
  }
}

// However a peer ends the connection after its close frame (as a browser
// does, at once without waiting for our answer, or not at all), the reader
// sees the close and its code, and a peer that never ends its side does not
// hold the reader past the handshake's time.
TEST(WebSocketTest, ThePeersCloseEndsTheReaderHoweverItsSideEnds) {
  enum class Then { kEndsAfterTheAnswer, kHangsUpAtOnce, kKeepsItsSideOpen };
  const std::vector<std::pair<const char*, Then>> cases = {
      {"ends its side after the answer", Then::kEndsAfterTheAnswer},
      {"hangs up at once", Then::kHangsUpAtOnce},
      {"keeps its side open", Then::kKeepsItsSideOpen},
  };
  for (const auto& [name, then] : cases) {
    SCOPED_TRACE(name);
    EchoServer echo;
    TestServer srv(echo.router.AsHandler());
    auto c = std::make_unique<RawClient>(srv.port());
    ASSERT_TRUE(c->Send(UpgradeRequest(srv.host())));
    auto head = c->ReadHead();
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 101);
    ASSERT_TRUE(c->Send(ClientFrame(8, "\x03\xe9")));  // close, 1001
    if (then == Then::kHangsUpAtOnce) {
      c.reset();
    } else {
      auto answer = ReadServerFrame(*c);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->first, 8);
      if (then == Then::kEndsAfterTheAnswer) c->ShutdownWrite();
    }
    // The guard is well past the server's 10 s closing time; without that
    // limit a peer that keeps its side open holds the read for ever.
    auto ended = echo.ended.get_future();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Ended how = ended.get();
    EXPECT_TRUE(how.closed);
    EXPECT_EQ(how.code, 1001);
    if (c) {
      EXPECT_TRUE(c->ReadsEof());
    }
  }
}

// A message over the limit is refused from the frame head that shows it:
// here the payload of such a frame is never sent, so the close frame proves
// that the server did not wait for it. The reader ends, and a peer that keeps
// its side open afterwards is cut off after the closing time, as after its
// own close frame.
TEST(WebSocketTest, AMessageOverTheLimitIsRefusedFromItsFrameHead) {
  constexpr size_t kLimit = 1000;
  const std::string half(kLimit / 2, 'h');
  struct Case {
    const char* name;
    std::string frames;  // what the client sends
    bool refused;
    bool keeps_its_side_open = false;
  };
  const std::vector<Case> cases = {
      {"one frame at the limit", ClientFrame(1, std::string(kLimit, 'a')), false},
      {"fragments adding up to the limit", ClientFrame(1, half, false) + ClientFrame(0, half),
       false},
      {"one byte over", ClientFrameHead(1, kLimit + 1), true},
      {"a fragment that takes the message over",
       ClientFrame(1, half, false) + ClientFrameHead(0, half.size() + 1), true},
      {"15 MiB, and the peer never ends its side", ClientFrameHead(2, 15 << 20), true, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EchoServer echo(kLimit);
    TestServer srv(echo.router.AsHandler());
    RawClient c(srv.port());
    ASSERT_TRUE(c.Send(UpgradeRequest(srv.host())));
    auto head = c.ReadHead();
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 101);
    ASSERT_TRUE(c.Send(tc.frames));
    auto answer = ReadServerFrame(c);
    ASSERT_TRUE(answer);
    if (!tc.refused) {
      EXPECT_EQ(answer->first, 1);
      EXPECT_EQ(answer->second.size(), kLimit);
      continue;
    }
    EXPECT_EQ(answer->first, 8);
    EXPECT_EQ(CloseCode(answer->second), 1009);
    if (!tc.keeps_its_side_open) c.ShutdownWrite();
    // The guard is well past the server's 10 s closing time.
    auto ended = echo.ended.get_future();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const Ended how = ended.get();
    EXPECT_TRUE(how.too_big);
    EXPECT_FALSE(how.closed);
    EXPECT_TRUE(c.ReadsEof());
  }
}

}  // namespace
}  // namespace quendra::server::testing
