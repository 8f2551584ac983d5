// The WebSocket client's frame reader, fed as the server's stream right after
// a valid upgrade answer. Whatever the bytes, each read ends in a message
// within the limit or an error; never a crash, a hang or unbounded memory.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "net/ws/conn.h"

namespace {

namespace ws = quendra::net::ws;

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// The server side: answers the upgrade, sends the input, ends its stream and
// takes whatever the client writes back (pongs, a close) until it goes.
void Serve(int fd, std::string_view input) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    req.append(buf, static_cast<size_t>(r));
  }
  const std::string_view name = "Sec-WebSocket-Key: ";
  const size_t at = req.find(name);
  if (at != std::string::npos) {
    const size_t start = at + name.size();
    const std::string key = req.substr(start, req.find("\r\n", start) - start);
    std::string out =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        ws::computeAccept(key) + "\r\n\r\n";
    out.append(input);
    SendAll(fd, out);
  }
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  std::thread server(Serve, sv[1], input);
  auto ctx = quendra::base::Context::Background();
  auto [conn, err] = ws::detail::DialConnected(ctx, sv[0], "ws://fuzz.invalid/");
  if (err) std::abort();  // the answer above is a valid upgrade
  for (;;) {
    ws::ReadResult r = conn->Read(ctx);
    if (r.payload.size() > ws::kMaxMessageSize) std::abort();
    if (r.err) break;
  }
  conn->Close(1000, "");
  server.join();
  return 0;
}
