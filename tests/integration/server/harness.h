#pragma once
// A served handler on a loopback port and a raw HTTP client that reads
// answers piece by piece, so tests see exactly what went over the wire.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "server/http.h"
#include "server/server.h"
#include "util/port.h"

namespace quendra::server::testing {

// Serves `handler` on a system-assigned loopback port until destroyed.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {})
      : server_(std::move(handler), options) {
    util::Listener listener = util::Listen(0);
    EXPECT_TRUE(listener.Bound()) << listener.Error();
    port_ = listener.Port();
    thread_ = std::thread(
        [this, l = std::move(listener)]() mutable { error_ = server_.Serve(std::move(l)); });
  }
  ~TestServer() { Stop(); }

  void Stop() {
    server_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string host() const { return "localhost:" + std::to_string(port_); }
  // Serve's answer, once stopped.
  const std::string& error() const { return error_; }
  Server& server() { return server_; }

 private:
  Server server_;
  int port_ = 0;
  std::string error_;
  std::thread thread_;
};

struct Response {
  int status = 0;  // 0: no answer could be read
  Headers headers;
  std::string body;
};

class RawClient {
 public:
  explicit RawClient(int port, int family = AF_INET) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A safety net so that a broken server fails the test instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *a;
    }
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Bytes up to and including `delim`; nullopt when the connection ends first.
  std::optional<std::string> ReadUntil(std::string_view delim) {
    for (;;) {
      size_t at = buf_.find(delim);
      if (at != std::string::npos) {
        std::string out = buf_.substr(0, at + delim.size());
        buf_.erase(0, at + delim.size());
        return out;
      }
      if (!Fill()) return std::nullopt;
    }
  }

  std::optional<std::string> ReadN(size_t n) {
    while (buf_.size() < n) {
      if (!Fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // Status line and headers of the next answer.
  std::optional<Response> ReadHead() {
    auto head = ReadUntil("\r\n\r\n");
    if (!head || head->size() < 12 || head->rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
    Response r;
    r.status = std::stoi(head->substr(9, 3));
    size_t pos = head->find("\r\n") + 2;
    while (pos < head->size() - 2) {
      size_t eol = head->find("\r\n", pos);
      std::string line = head->substr(pos, eol - pos);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.Add(line.substr(0, colon), value);
      pos = eol + 2;
    }
    return r;
  }

  // One chunk of a chunked body; "" for the last one (its trailer is read too).
  std::optional<std::string> ReadChunk() {
    auto line = ReadUntil("\r\n");
    if (!line) return std::nullopt;
    size_t size = std::stoul(*line, nullptr, 16);
    if (size == 0) {
      if (!ReadUntil("\r\n")) return std::nullopt;
      return std::string();
    }
    auto data = ReadN(size + 2);
    if (!data) return std::nullopt;
    return data->substr(0, size);
  }

  // A whole answer; `head_request` for the answer to HEAD.
  Response ReadResponse(bool head_request = false) {
    auto r = ReadHead();
    if (!r) return {};
    if (head_request || r->status == 204 || r->status == 304) return *r;
    if (r->headers.Get("Transfer-Encoding") == "chunked") {
      for (;;) {
        auto chunk = ReadChunk();
        if (!chunk) return {};
        if (chunk->empty()) break;
        r->body += *chunk;
      }
    } else if (r->headers.Has("Content-Length")) {
      auto body = ReadN(std::stoul(r->headers.Get("Content-Length")));
      if (!body) return {};
      r->body = *body;
    } else {
      while (Fill()) {
      }
      r->body = std::exchange(buf_, {});
    }
    return *r;
  }

  // True when the server closed the connection (after any data still queued).
  bool ReadsEof() {
    while (Fill()) buf_.clear();
    return eof_;
  }

  // True when the server has closed the connection within `wait` (data
  // still queued before the end is read and dropped).
  bool ClosedWithin(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      if (!Fill()) return eof_;
      buf_.clear();
    }
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset instead of a FIN.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool Fill() {
    char tmp[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      eof_ = n == 0 || errno == ECONNRESET;
      return false;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

// A client frame's head as a browser writes it, masked, with the length in
// its shortest form; `fin` false for a fragment that others follow. Sent
// alone, it shows what the server does from the head before any payload.
inline std::string ClientFrameHead(uint8_t opcode, uint64_t length, bool fin = true) {
  std::string f(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (length < 126) {
    f += static_cast<char>(0x80 | length);
  } else if (length <= 0xffff) {
    f += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) f += static_cast<char>((length >> shift) & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((length >> shift) & 0xff);
  }
  return f + "\x37\xfa\x21\x3d";  // the mask key
}

// A whole client frame: its head and the payload masked with the head's key.
inline std::string ClientFrame(uint8_t opcode, std::string_view payload, bool fin = true) {
  std::string f = ClientFrameHead(opcode, payload.size(), fin);
  const std::string key = f.substr(f.size() - 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

// The next server frame (unmasked, final) as opcode and payload.
inline std::optional<std::pair<int, std::string>> ReadServerFrame(RawClient& c) {
  auto head = c.ReadN(2);
  if (!head) return std::nullopt;
  const int opcode = (*head)[0] & 0x0f;
  size_t size = static_cast<uint8_t>((*head)[1]) & 0x7f;
  if (size == 126) {
    auto ext = c.ReadN(2);
    if (!ext) return std::nullopt;
    size =
        static_cast<size_t>(static_cast<uint8_t>((*ext)[0])) << 8 | static_cast<uint8_t>((*ext)[1]);
  }
  auto payload = c.ReadN(size);
  if (!payload) return std::nullopt;
  return std::pair{opcode, *payload};
}

// The close code of a close frame's payload; 0 when it carries none.
inline int CloseCode(std::string_view payload) {
  if (payload.size() < 2) return 0;
  return static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]);
}

inline std::string UpgradeRequest(const std::string& host, std::string_view extra = {}) {
  return "GET /api/copilot/ws HTTP/1.1\r\nHost: " + host +
         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n" +
         std::string(extra) + "\r\n";
}

inline std::string GetRequest(const std::string& host, std::string_view target,
                              std::string_view extra = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + host + "\r\n" + std::string(extra) +
         "\r\n";
}

// One request on a fresh connection.
inline Response Fetch(int port, const std::string& request, bool head_request = false) {
  RawClient c(port);
  if (!c.Send(request)) return {};
  return c.ReadResponse(head_request);
}

// Inflates a gzip stream; nullopt when it is not valid gzip. `complete`
// demands the stream's end (a flushed prefix is enough otherwise).
inline std::optional<std::string> Gunzip(std::string_view data, bool complete = true) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  int rc = Z_OK;
  char buf[16384];
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_SYNC_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  inflateEnd(&zs);
  if (rc == Z_STREAM_END || (!complete && (rc == Z_OK || rc == Z_BUF_ERROR))) return out;
  return std::nullopt;
}

}  // namespace quendra::server::testing
