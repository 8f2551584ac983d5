#pragma once
// Server-side WebSocket connections, taken over from an upgrade request.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "server/http.h"

namespace quendra::server {

// One accepted WebSocket connection. Its socket runs on an I/O thread of its
// own, so one thread may block in Read while others Write; writes are
// serialised, so whole messages never interleave.
class WebSocket {
 public:
  enum class Kind { kText, kBinary };
  struct Message {
    Kind kind = Kind::kText;
    std::string data;
  };
  static constexpr std::chrono::milliseconds kWriteTimeout{5000};

  class Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  // Shuts the connection down and joins its I/O thread.
  ~WebSocket();

  // Blocks until the next whole message; one reader at a time. Pings are
  // answered on the way. A close frame from the peer is answered, and Read
  // then fails with IsCloseError(ec) true and PeerCloseCode() set; a
  // connection lost without one fails with another error. A message over
  // the connection's limit is refused as soon as a frame header shows it,
  // before its payload is read: the connection is closed with code 1009
  // and Read fails with IsMessageTooBig(ec) true.
  boost::system::error_code Read(Message& out);

  // Sends one message within `timeout`. A write that fails or times out shuts
  // the connection down, and every later write fails at once with that error.
  boost::system::error_code Write(std::string_view data, Kind kind = Kind::kText,
                                  std::chrono::milliseconds timeout = kWriteTimeout);

  // Sends a close frame within `timeout`; a pending Read then completes when
  // the peer answers.
  boost::system::error_code Close(uint16_t code = 1000, std::string_view reason = {},
                                  std::chrono::milliseconds timeout = kWriteTimeout);

  // Wakes a blocked Read (it fails) and makes later operations fail.
  void Shutdown();

  // The peer's close frame: code 0 and "" until one arrived; 1005 for one
  // that carried no status code.
  uint16_t PeerCloseCode() const;
  std::string PeerCloseReason() const;
  const std::string& RemoteAddress() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// True when a Read failed because the peer sent a close frame.
bool IsCloseError(const boost::system::error_code& ec);
// True when a Read failed because a message was over the limit.
bool IsMessageTooBig(const boost::system::error_code& ec);

// Answers an upgrade request with 101 and returns the connection, or answers
// an error status (400 for a request that is not a valid upgrade, 426 with
// Sec-WebSocket-Version: 13 for another protocol version, 503 when the server
// holds as many long-lived connections as it takes) and returns nullptr.
// Messages from the peer may be up to `max_message_bytes` long (fragments
// together). The connection is shut down when the request's context ends:
// when the server stops or the handler returns.
std::unique_ptr<WebSocket> AcceptWebSocket(ResponseWriter& w, Request& r,
                                           std::size_t max_message_bytes);

}  // namespace quendra::server
