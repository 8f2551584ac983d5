// The server side of a WebSocket upgrade: a request read by the server's
// own reader, then handed to AcceptWebSocket, which answers an error or
// takes the connection over (a real loopback socket) and has Beast answer
// from the parsed request, with whatever the client sent after it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "base/context.h"
#include "memory_stream.h"
#include "server/reader.h"
#include "server/websocket.h"

namespace {

using namespace quendra;
using namespace quendra::server;

using quendra::fuzz::MemoryStream;

// A loopback listener for the connections that get taken over.
struct Loopback {
  int listener = -1;
  sockaddr_in addr{};
  Loopback() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
  }
};

class UpgradeWriter final : public ResponseWriter {
 public:
  UpgradeWriter(Loopback& loopback, std::string buffered)
      : loopback_(loopback), buffered_(std::move(buffered)) {}
  ~UpgradeWriter() override {
    if (client_ >= 0) ::close(client_);
  }
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view) override {
    if (status_ == 0) status_ = 200;
    return true;
  }
  bool Flush() override { return true; }
  std::unique_ptr<HijackedConn> Hijack() override {
    if (status_ != 0 || client_ >= 0) return nullptr;
    client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client_, reinterpret_cast<sockaddr*>(&loopback_.addr), sizeof loopback_.addr) !=
        0)
      std::abort();
    int fd = ::accept4(loopback_.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) std::abort();
    return std::make_unique<HijackedConn>(fd, buffered_);
  }
  bool StayOpen() override { return true; }
  int status() const { return status_; }

 private:
  Loopback& loopback_;
  std::string buffered_;
  Headers header_;
  int status_ = 0;
  int client_ = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Loopback loopback;
  ServerOptions opts;
  opts.max_header_bytes = 2048;
  opts.max_body_bytes = 1024;
  MemoryStream stream(std::string_view(reinterpret_cast<const char*>(data), size));
  boost::beast::flat_buffer buffer(ReadBufferLimit(opts));
  ReadOutcome read = ReadRequest(stream, buffer, opts, [] {});
  if (read.status != 0) return 0;
  auto request = BuildRequest(std::move(read.message), "127.0.0.1:40000");
  if (!request) return 0;
  base::CancelableContext ctx = base::WithCancel(base::Context::Background());
  request->ctx = ctx.ctx;
  UpgradeWriter w(loopback, boost::beast::buffers_to_string(buffer.data()));
  std::unique_ptr<WebSocket> ws = AcceptWebSocket(w, *request, 1024);
  if (ws && w.status() != 0) std::abort();  // an error answer and a connection at once
  ctx.cancel();
  return 0;
}
