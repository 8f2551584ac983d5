// The upgrade hand-off: a Beast client talks to AcceptWebSocket's connection.

#include <future>
#include <latch>
#include <mutex>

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

// Echoes every message, and reports how the connection ended.
struct EchoServer {
  EchoServer() {
    router.Use(RequestLogger([this](std::string_view line) {
      std::lock_guard lock(mu);
      log.emplace_back(line);
    }));
    router.Use(Recoverer());
    router.Use(Compress(5));
    router.Get("/api/copilot/ws", [this](ResponseWriter& w, Request& r) {
      auto ws = AcceptWebSocket(w, r);
      if (!ws) return;
      WebSocket::Message m;
      boost::system::error_code ec;
      while (!(ec = ws->Read(m))) {
        if (ws->Write(m.data, m.kind)) break;
      }
      ended.set_value({IsCloseError(ec), ws->PeerCloseCode()});
    });
  }
  Router router;
  std::mutex mu;
  std::vector<std::string> log;
  std::promise<std::pair<bool, uint16_t>> ended;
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
  auto [closed, code] = echo.ended.get_future().get();
  EXPECT_TRUE(closed);
  EXPECT_EQ(code, 1001);
  srv.Stop();
  std::lock_guard lock(echo.mu);
  ASSERT_EQ(echo.log.size(), 1u);
  EXPECT_NE(echo.log[0].find("\"GET http://localhost:" + std::to_string(srv.port()) + "/api/copilot/ws HTTP/1.1\""),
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
  auto [closed, code] = echo.ended.get_future().get();
  EXPECT_FALSE(closed);
  EXPECT_EQ(code, 0);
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
  Response no_key = Fetch(srv.port(), base + "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(no_key.status, 400);
  Response old = Fetch(srv.port(), base + "Connection: Upgrade\r\nUpgrade: websocket\r\n" + key +
                                        "Sec-WebSocket-Version: 8\r\n\r\n");
  EXPECT_EQ(old.status, 426);
  EXPECT_EQ(old.headers.Get("Sec-WebSocket-Version"), "13");
}

TEST(WebSocketTest, OneReaderAndSeveralWritersShareTheConnection) {
  constexpr int kPerWriter = 50;
  std::promise<int> received;
  Router router;
  router.Get("/api/copilot/ws", [&](ResponseWriter& w, Request& r) {
    auto ws = AcceptWebSocket(w, r);
    ASSERT_TRUE(ws);
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
      writers.emplace_back([&ws, t] {
        for (int i = 0; i < kPerWriter; ++i) ws->Write("w" + std::to_string(t) + ":" + std::to_string(i));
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
    auto ws = AcceptWebSocket(w, r);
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
    auto ws = AcceptWebSocket(w, r);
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

}  // namespace
}  // namespace quendra::server::testing
