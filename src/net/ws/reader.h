#pragma once
// Internal to the WebSocket client: the buffered reader over the transport.
// The handshake response is read through it, so frame bytes that came with
// the response are kept for the first frame read.
//
// Threading and lifetime: one reader at a time (the handshake, then
// Conn::Read); it borrows the transport, which must outlive it.

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/ws/transport.h"

namespace quendra::net::ws::detail {

inline constexpr size_t kBufferSize = 4096;

class Reader {
 public:
  explicit Reader(Transport* t) : transport_(t), buf_(new char[kBufferSize]) {}

  // Reads exactly n bytes. Eof when nothing at all came; "unexpected EOF"
  // when the stream ended part-way.
  Error ReadFull(char* dst, size_t n, Deadline dl, Interrupt intr = {});

  // Reads up to and including '\n'; a line longer than `max` is an error.
  Error ReadLine(std::string* line, size_t max, Deadline dl, Interrupt intr);

 private:
  Error Fill(Deadline dl, Interrupt intr);

  Transport* transport_;
  std::unique_ptr<char[]> buf_;
  size_t r_ = 0;  // next unread byte of buf_
  size_t w_ = 0;  // end of the buffered bytes
};

}  // namespace quendra::net::ws::detail
