#include "server/websocket.h"

#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket.hpp>

#include "base/base64.h"
#include "server/internal.h"

namespace quendra::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {
constexpr auto kHandshakeTimeout = std::chrono::milliseconds(10'000);

// A handshake key is 16 bytes in Base64: 22 characters of its alphabet and
// the padding "==".
bool ValidKey(std::string_view key) {
  std::string raw;
  return key.size() == 24 && base::DecodeBase64(key, &raw) && raw.size() == 16;
}
}  // namespace

// The taken-over socket with the bytes the server had already read past the
// request in front of it: frames a client sent in the same write as its
// upgrade are read first, then the socket.
class TakenOverStream : public beast::buffered_read_stream<beast::tcp_stream, beast::flat_buffer> {
 public:
  using buffered_read_stream::buffered_read_stream;
  // Runs on the I/O thread when the connection is being closed after a
  // close frame went out, ours or the answer to the peer's.
  std::function<void()> on_teardown;
};

// Closing the connection is the socket's business; the bytes in front of it
// are of no use by then.
void teardown(beast::role_type role, TakenOverStream& stream, error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Handler>
void async_teardown(beast::role_type role, TakenOverStream& stream, Handler&& handler) {
  if (stream.on_teardown) stream.on_teardown();
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// Every operation on the stream runs on the one I/O thread, which makes it the
// stream's strand; callers wait for the result on their own thread.
class WebSocket::Impl {
 public:
  Impl(int fd, int family, std::string remote, std::size_t max_message_bytes)
      : guard_(net::make_work_guard(io_)), ws_(io_), remote_(std::move(remote)) {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().assign(
        family == AF_INET6 ? net::ip::tcp::v6() : net::ip::tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(beast::http::field::server); }));
    // Checked against each frame header: a larger message is refused before
    // its payload is read (0 would mean no limit to Beast).
    ws_.read_message_max(std::max<std::size_t>(max_message_bytes, 1));
    // Once the peer's close frame is in, its code is kept, and the peer gets
    // the handshake's time to end its side after our answer: an open
    // connection may idle for as long as a call lasts, but a peer that never
    // ends a closed one would otherwise hold its reader for ever. The same
    // holds after our own close frame, when a message was refused.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      {
        std::lock_guard lock(close_mu_);
        got_close_ = true;
        // A close frame without a status code is the protocol's 1005.
        close_code_ = ws_.reason().code == websocket::close_code::none ? 1005 : ws_.reason().code;
        close_reason_ = std::string(ws_.reason().reason.c_str());
      }
      AwaitPeersEnd();
    });
    ws_.next_layer().on_teardown = [this] { AwaitPeersEnd(); };
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Impl() { Stop(); }

  // Closes the socket on the I/O thread and waits for that thread to end.
  void Stop() {
    std::call_once(stopped_, [this] {
      net::post(io_, [this] {
        close_timer_.cancel();
        error_code ignored;
        auto& sock = beast::get_lowest_layer(ws_).socket();
        sock.shutdown(net::socket_base::shutdown_both, ignored);
        sock.close(ignored);
      });
      guard_.reset();
      thread_.join();
    });
  }

  // Answers `request` (kept alive until this returns); `initial` is what the
  // client sent after it.
  error_code Accept(const beast::http::request<beast::http::empty_body>& request,
                    std::string_view initial) {
    auto& pending = ws_.next_layer().buffer();
    pending.commit(net::buffer_copy(pending.prepare(initial.size()),
                                    net::buffer(initial.data(), initial.size())));
    return Run([this, &request](auto done) { ws_.async_accept(request, done); }, kHandshakeTimeout);
  }

  error_code Read(Message& out) {
    auto result = std::make_shared<std::promise<error_code>>();
    auto future = result->get_future();
    net::post(io_, [this, result, &out] {
      ws_.async_read(rbuf_, [this, result, &out](error_code ec, std::size_t) {
        if (!ec) {
          out.kind = ws_.got_text() ? Kind::kText : Kind::kBinary;
          out.data = beast::buffers_to_string(rbuf_.data());
        } else {
          close_timer_.cancel();
          // The peer closed: answering it or waiting for its end may fail
          // (it hung up at once, or never ended its side), but the close
          // frame is what ended the connection.
          std::lock_guard lock(close_mu_);
          if (got_close_) ec = websocket::error::closed;
        }
        rbuf_.consume(rbuf_.size());
        result->set_value(ec);
      });
    });
    return future.get();
  }

  error_code Write(std::string_view data, Kind kind, std::chrono::milliseconds timeout) {
    std::lock_guard lock(write_mu_);
    if (write_error_) return write_error_;
    error_code ec = Run(
        [this, data, kind](auto done) {
          ws_.text(kind == Kind::kText);
          ws_.async_write(net::buffer(data.data(), data.size()),
                          [done](error_code e, std::size_t) { done(e); });
        },
        timeout);
    if (ec) write_error_ = ec;
    return ec;
  }

  error_code Close(uint16_t code, std::string_view reason, std::chrono::milliseconds timeout) {
    std::lock_guard lock(write_mu_);
    if (write_error_) return write_error_;
    websocket::close_reason cr(static_cast<websocket::close_code>(code),
                               beast::string_view(reason.data(), reason.size()));
    error_code ec = Run([this, cr](auto done) { ws_.async_close(cr, done); }, timeout);
    if (ec) write_error_ = ec;
    return ec;
  }

  void Shutdown() {
    net::post(io_, [this] {
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(net::socket_base::shutdown_both, ignored);
    });
  }

  uint16_t PeerCloseCode() const {
    std::lock_guard lock(close_mu_);
    return close_code_;
  }
  std::string PeerCloseReason() const {
    std::lock_guard lock(close_mu_);
    return close_reason_;
  }
  const std::string& remote() const { return remote_; }

 private:
  // On the I/O thread: past the handshake's time, the socket is shut down,
  // which ends the closing handshake and the read waiting on it.
  void AwaitPeersEnd() {
    close_timer_.expires_after(kHandshakeTimeout);
    close_timer_.async_wait([this](error_code waited) {
      if (waited) return;
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(net::socket_base::shutdown_both, ignored);
    });
  }

  // Starts an operation on the I/O thread and waits for it; past `timeout`
  // the socket is shut down, which ends the operation (and the connection).
  template <class Start>
  error_code Run(Start start, std::chrono::milliseconds timeout) {
    auto result = std::make_shared<std::promise<error_code>>();
    auto future = result->get_future();
    net::post(io_, [start, result]() mutable {
      start([result](error_code ec) { result->set_value(ec); });
    });
    if (future.wait_for(timeout) == std::future_status::timeout) {
      net::post(io_, [this] {
        error_code ignored;
        auto& sock = beast::get_lowest_layer(ws_).socket();
        sock.shutdown(net::socket_base::shutdown_both, ignored);
        sock.cancel(ignored);
      });
      future.wait();
      return beast::error::timeout;
    }
    return future.get();
  }

  net::io_context io_{1};
  net::executor_work_guard<net::io_context::executor_type> guard_;
  websocket::stream<TakenOverStream> ws_;
  beast::flat_buffer rbuf_;
  std::string remote_;
  std::thread thread_;
  std::once_flag stopped_;
  std::mutex write_mu_;
  error_code write_error_;
  net::steady_timer close_timer_{io_};  // used on the I/O thread only
  mutable std::mutex close_mu_;
  bool got_close_ = false;
  uint16_t close_code_ = 0;
  std::string close_reason_;
};

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() { impl_->Stop(); }

error_code WebSocket::Read(Message& out) { return impl_->Read(out); }
error_code WebSocket::Write(std::string_view data, Kind kind, std::chrono::milliseconds timeout) {
  return impl_->Write(data, kind, timeout);
}
error_code WebSocket::Close(uint16_t code, std::string_view reason,
                            std::chrono::milliseconds timeout) {
  return impl_->Close(code, reason, timeout);
}
void WebSocket::Shutdown() { impl_->Shutdown(); }
uint16_t WebSocket::PeerCloseCode() const { return impl_->PeerCloseCode(); }
std::string WebSocket::PeerCloseReason() const { return impl_->PeerCloseReason(); }
const std::string& WebSocket::RemoteAddress() const { return impl_->remote(); }

bool IsCloseError(const error_code& ec) { return ec == websocket::error::closed; }
bool IsMessageTooBig(const error_code& ec) { return ec == websocket::error::message_too_big; }

std::unique_ptr<WebSocket> AcceptWebSocket(ResponseWriter& w, Request& r,
                                           std::size_t max_message_bytes) {
  // The protocol's upgrade is an HTTP/1.1 GET with exactly one key: with two,
  // which one the accept value answers is anyone's guess.
  const std::vector<std::string> keys = r.headers.Values("Sec-WebSocket-Key");
  if (r.method != "GET" || r.proto != "HTTP/1.1" ||
      !HasToken(r.headers.Get("Connection"), "upgrade") ||
      !HasToken(r.headers.Get("Upgrade"), "websocket") || keys.size() != 1 ||
      !ValidKey(keys.front())) {
    Error(w, "Bad Request", 400);
    return nullptr;
  }
  if (r.headers.Get("Sec-WebSocket-Version") != "13") {
    w.Header().Set("Sec-WebSocket-Version", "13");
    Error(w, "Upgrade Required", 426);
    return nullptr;
  }
  std::unique_ptr<HijackedConn> conn = w.Hijack();
  if (!conn) {
    // No room for another long-lived connection (or the client is gone).
    Error(w, "Service Unavailable", 503);
    return nullptr;
  }
  // Beast answers the handshake from the request as the server parsed it;
  // the fields were checked when they were read. Beast takes HTTP/1.1 only,
  // and the checks above are the ones an upgrade has to pass here.
  beast::http::request<beast::http::empty_body> request;
  request.method(beast::http::verb::get);
  request.target(r.target);
  request.version(11);
  for (const auto& [name, value] : r.headers.Entries()) request.insert(name, value);

  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(conn->Fd(), reinterpret_cast<sockaddr*>(&ss), &len);
  auto impl = std::make_shared<WebSocket::Impl>(conn->Release(), ss.ss_family, r.remote_addr,
                                                max_message_bytes);
  if (impl->Accept(request, conn->Buffered())) return nullptr;

  auto ws = std::make_unique<WebSocket>(impl);
  std::weak_ptr<WebSocket::Impl> weak = impl;
  r.ctx->OnDone([weak] {
    if (auto alive = weak.lock()) alive->Shutdown();
  });
  return ws;
}

}  // namespace quendra::server
