#pragma once
// The system's own minimal WebSocket client (client side of RFC 6455): ws and
// wss, the upgrade handshake (status 101, accept key, Upgrade and Connection
// headers checked), masked single-frame text and binary writes, message reads
// that reassemble fragments and answer pings, and close with code and reason.
// No extensions, subprotocols or compression.
//
// Bounds: Dial (connect, TLS, request, response) ends within 10 s and on
// cancellation of its context; each frame write, close frame and pong within
// 5 s (or the context's earlier deadline); a write error is sticky; a message
// longer than kMaxMessageSize fails the connection (close 1009); a control
// frame longer than 125 bytes or fragmented, and fragments out of order, fail
// it with close 1002.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quendra::net::ws {

using base::Error;

namespace detail {
class Reader;
class Transport;
}  // namespace detail

enum Opcode : int {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// Large enough for a Base64 debug WAV of a long session.
inline constexpr uint64_t kMaxMessageSize = uint64_t{256} << 20;
inline constexpr std::chrono::seconds kDialTimeout{10};
inline constexpr std::chrono::seconds kWriteTimeout{5};

// Extra request headers: name (as given) to its values.
using Headers = std::map<std::string, std::vector<std::string>>;

// The parts of a ws/wss URL the client uses.
struct Url {
  std::string scheme;     // lower case
  std::string host;       // as written, with the port only when given
  std::string path;       // as written (still escaped)
  std::string raw_query;  // without the "?"
};

// Answers "" on success, else the reason the text is not a URL.
std::string ParseUrl(std::string_view text, Url* out);

// Address to dial: the host with ":443" (wss) or ":80" added when it names
// no port.
std::string hostPort(const Url& u);
// TLS server name: the host without its port.
std::string hostOnly(std::string_view host);
// The Sec-WebSocket-Accept value expected for a key.
std::string computeAccept(std::string_view key);

struct ReadResult {
  int opcode = 0;
  std::string payload;
  Error err;
};

class Conn;

struct DialResult {
  std::shared_ptr<Conn> conn;
  Error err;
};

// Opens a connection and runs the handshake. Headers with CR, LF or NUL in a
// name or value are refused before anything is sent.
DialResult Dial(const base::ContextPtr& ctx, std::string_view url, const Headers& headers = {});

namespace detail {
// Dial's handshake over a stream socket the caller connected itself (taken
// over, closed with the connection or on failure), for peers in the same
// process such as fuzzers. Bounded by the dial time-out and the context's
// deadline, not by its cancellation.
DialResult DialConnected(const base::ContextPtr& ctx, int fd, std::string_view url,
                         const Headers& headers = {});
}  // namespace detail

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One text (opcode 1) or binary (opcode 2) frame. Any number of threads may
  // write; frames never interleave.
  Error WriteText(const base::ContextPtr& ctx, std::string_view payload);
  Error WriteBinary(const base::ContextPtr& ctx, std::string_view payload);

  // Reads one message; one reader at a time. A fragmented message comes back
  // whole, with the opcode of its first frame. Pings (also those between
  // fragments) are answered and pongs swallowed; a close frame is answered
  // with close 1000 and surfaces as opcode 8 with the Eof error. Waits up to
  // the context's deadline, if any; Close() from another thread wakes it.
  ReadResult Read(const base::ContextPtr& ctx);

  // Sends a close frame with the code and reason, marks the connection closed
  // and shuts the socket down (waking a blocked reader). A second call does
  // nothing. Answers the error of shutting the socket down.
  Error Close(int code, std::string_view reason);

 private:
  friend DialResult Dial(const base::ContextPtr&, std::string_view, const Headers&);
  friend DialResult detail::DialConnected(const base::ContextPtr&, int, std::string_view,
                                          const Headers&);

  // The upgrade over a connected transport, up to `deadline`; wake_fd (or
  // -1) is an eventfd that interrupts it.
  static DialResult handshake(const base::ContextPtr& ctx,
                              std::unique_ptr<detail::Transport> transport, const Url& url,
                              const Headers& headers,
                              std::chrono::steady_clock::time_point deadline, int wake_fd);
  static DialResult DialFailure(const base::ContextPtr& ctx,
                                std::chrono::steady_clock::time_point deadline,
                                std::string_view prefix, Error e);

  Conn(std::unique_ptr<detail::Transport> transport, std::unique_ptr<detail::Reader> reader);

  Error writeFrame(const base::ContextPtr& ctx, int opcode, std::string_view payload);
  // Caller holds mu_.
  Error WriteFrameLocked(int opcode, std::string_view payload,
                         std::chrono::steady_clock::time_point deadline);
  Error CloseLocked(int code, std::string_view reason);
  // Caller holds mu_.
  bool NextMaskKey(unsigned char key[4]);

  std::unique_ptr<detail::Transport> conn_;
  std::unique_ptr<detail::Reader> br_;  // the reader that read the handshake, with what it buffered
  std::mutex mu_;                       // the write lock: every frame is written whole under it
  bool closed_ = false;
  Error write_err_;  // the first write failure; later writes answer it at once
  unsigned char mask_pool_[512];
  size_t mask_pool_used_ = sizeof mask_pool_;
};

}  // namespace quendra::net::ws
