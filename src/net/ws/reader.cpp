/*
 * Buffers transport reads in a fixed array where r_ is the next unread byte and w_ the end of the
 * buffered data. ReadFull and ReadLine take from the buffer first and call Fill only when it is
 * empty.
 */
#include "net/ws/reader.h"

#include <algorithm>
#include <cstring>

namespace quendra::net::ws::detail {

Error Reader::Fill(Deadline dl, Interrupt intr) {
  // An empty buffer restarts at zero so the next read gets all of it.
  if (r_ == w_) r_ = w_ = 0;
  // Unread bytes move to the front only when no room is left at the end.
  if (w_ == kBufferSize) {
    std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  size_t got = 0;
  Error e = transport_->ReadSome(buf_.get() + w_, kBufferSize - w_, &got, dl, intr);
  w_ += got;
  return e;
}

Error Reader::ReadFull(char* dst, size_t n, Deadline dl, Interrupt intr) {
  size_t done = 0;
  while (done < n) {
    if (r_ < w_) {
      size_t k = std::min(n - done, w_ - r_);
      std::memcpy(dst + done, buf_.get() + r_, k);
      r_ += k;
      done += k;
      continue;
    }
    Error e;
    // With a buffer's worth or more still wanted, reading straight into dst saves a copy; e.g.
    // 10000 bytes on an empty buffer bypass it.
    if (n - done >= kBufferSize) {
      size_t got = 0;
      e = transport_->ReadSome(dst + done, n - done, &got, dl, intr);
      done += got;
    } else {
      e = Fill(dl, intr);
    }
    if (e) {
      // Some bytes already copied means the stream ended part-way; none means a clean Eof.
      if (e.IsEof() && done > 0) return Error("unexpected EOF");
      return e;
    }
  }
  return {};
}

Error Reader::ReadLine(std::string* line, size_t max, Deadline dl, Interrupt intr) {
  line->clear();
  for (;;) {
    const char* start = buf_.get() + r_;
    const void* nl = std::memchr(start, '\n', w_ - r_);
    if (nl) {
      // k counts the '\n', so the line keeps its "\r\n" and callers trim.
      size_t k = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
      line->append(start, k);
      r_ += k;
      if (line->size() > max) return Error("response header too large");
      return {};
    }
    line->append(start, w_ - r_);
    r_ = w_;
    // Checked before each Fill, so an endless line stops soon after passing max.
    if (line->size() > max) return Error("response header too large");
    if (Error e = Fill(dl, intr)) {
      if (e.IsEof() && !line->empty()) return Error("unexpected EOF");
      return e;
    }
  }
}

}  // namespace quendra::net::ws::detail
