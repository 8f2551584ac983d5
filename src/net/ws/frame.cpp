#include "net/ws/frame.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <openssl/rand.h>

#include "net/ws/conn.h"
#include "net/ws/reader.h"
#include "net/ws/transport.h"

namespace quendra::net::ws {

using detail::Clock;
using detail::Deadline;
using detail::kNoDeadline;

void detail::Mask(const unsigned char key[4], const char* src, char* dst, size_t n) {
  uint32_t k32;
  std::memcpy(&k32, key, 4);
  const uint64_t k64 = (uint64_t{k32} << 32) | k32;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= k64;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ key[i & 3]);
}

size_t detail::MaskedFrameHeaderSize(size_t n) {
  size_t header = 2 + 4;
  if (n > 65535) {
    header += 8;
  } else if (n > 125) {
    header += 2;
  }
  return header;
}

void detail::PutMaskedFrameHeader(unsigned char* h, int opcode, size_t n,
                                  const unsigned char key[4]) {
  h[0] = static_cast<unsigned char>(0x80 | (opcode & 0x0F));
  size_t pos = 2;
  if (n <= 125) {
    h[1] = static_cast<unsigned char>(0x80 | n);
  } else if (n <= 65535) {
    h[1] = 0x80 | 126;
    h[2] = static_cast<unsigned char>(n >> 8);
    h[3] = static_cast<unsigned char>(n);
    pos = 4;
  } else {
    h[1] = 0x80 | 127;
    for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<unsigned char>(uint64_t{n} >> (56 - 8 * i));
    pos = 10;
  }
  std::memcpy(h + pos, key, 4);
}

Error Conn::WriteText(const base::ContextPtr& ctx, std::string_view payload) {
  return writeFrame(ctx, kText, payload);
}

Error Conn::WriteBinary(const base::ContextPtr& ctx, std::string_view payload) {
  return writeFrame(ctx, kBinary, payload);
}

Error Conn::writeFrame(const base::ContextPtr& ctx, int opcode, std::string_view payload) {
  std::lock_guard lock(mu_);
  if (closed_) return Error::Eof();
  Deadline deadline = Clock::now() + kWriteTimeout;
  if (ctx->HasDeadline()) deadline = std::min(deadline, ctx->Deadline());
  return WriteFrameLocked(opcode, payload, deadline);
}

bool Conn::NextMaskKey(unsigned char key[4]) {
  // Mask keys come from the secure random source in blocks: one call per
  // frame costs more than the rest of a small frame's write.
  if (mask_pool_used_ + 4 > sizeof mask_pool_) {
    if (RAND_bytes(mask_pool_, sizeof mask_pool_) != 1) return false;
    mask_pool_used_ = 0;
  }
  std::memcpy(key, mask_pool_ + mask_pool_used_, 4);
  mask_pool_used_ += 4;
  return true;
}

Error Conn::WriteFrameLocked(int opcode, std::string_view payload, Deadline deadline) {
  if (write_err_) return write_err_;
  unsigned char key[4];
  if (!NextMaskKey(key)) return Error("mask rand: random source failed");
  const size_t n = payload.size();
  const size_t header = detail::MaskedFrameHeaderSize(n);
  auto frame = std::make_unique_for_overwrite<char[]>(header + n);
  detail::PutMaskedFrameHeader(reinterpret_cast<unsigned char*>(frame.get()), opcode, n, key);
  detail::Mask(key, payload.data(), frame.get() + header, n);
  if (Error e = conn_->WriteAll(frame.get(), header + n, deadline)) {
    write_err_ = e;
    return e;
  }
  return {};
}

ReadResult Conn::Read(const base::ContextPtr& ctx) {
  const Deadline deadline = ctx->HasDeadline() ? ctx->Deadline() : kNoDeadline;
  // The message being assembled; a fragmented one grows frame by frame.
  ReadResult msg;
  bool in_message = false;
  // Past the first byte of a frame or of a fragmented message, an end of
  // stream is unexpected.
  auto cut_short = [](Error e) { return e.IsEof() ? Error("unexpected EOF") : e; };
  auto failed = [](Error e) {
    ReadResult out;
    out.err = std::move(e);
    return out;
  };
  // A peer that breaks the protocol gets a close with `code` and the
  // connection ends.
  auto fail = [&](int code, std::string_view reason, std::string text) {
    Close(code, reason);
    return failed(Error("websocket: " + std::move(text)));
  };
  for (;;) {
    unsigned char h[2];
    if (Error e = br_->ReadFull(reinterpret_cast<char*>(h), 2, deadline)) {
      return failed(in_message ? cut_short(e) : e);
    }
    const bool fin = (h[0] & 0x80) != 0;
    const int opcode = h[0] & 0x0F;
    const bool control = (opcode & 0x08) != 0;
    uint64_t len = h[1] & 0x7F;
    // Control frames are small and whole; checked before any of the payload
    // is read, so an oversized ping costs nothing.
    if (control && !fin) return fail(1002, "protocol error", "fragmented control frame");
    if (control && len > 125) {
      return fail(1002, "protocol error", "control frame longer than 125 bytes");
    }
    if (!control && opcode == kContinuation && !in_message) {
      return fail(1002, "protocol error", "continuation frame without a message to continue");
    }
    if (!control && opcode != kContinuation && in_message) {
      return fail(1002, "protocol error", "new message before the fragmented one ended");
    }
    if (len == 126 || len == 127) {
      unsigned char ext[8];
      const size_t k = len == 126 ? 2 : 8;
      if (Error e = br_->ReadFull(reinterpret_cast<char*>(ext), k, deadline))
        return failed(cut_short(e));
      len = 0;
      for (size_t i = 0; i < k; ++i) len = (len << 8) | ext[i];
    }
    const size_t base = control ? 0 : msg.payload.size();
    if (len > kMaxMessageSize - base) {
      return fail(1009, "message too big",
                  (base == 0 ? "frame of " + std::to_string(len) + " bytes"
                             : "message of " + std::to_string(base) + " + " + std::to_string(len) +
                                   " bytes") +
                      " exceeds the limit of " + std::to_string(kMaxMessageSize) + " bytes");
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    const bool masked = (h[1] & 0x80) != 0;
    if (masked) {
      if (Error e = br_->ReadFull(reinterpret_cast<char*>(mask), 4, deadline))
        return failed(cut_short(e));
    }
    // Data goes straight onto the message; a control frame's payload is kept
    // apart so that it never mixes with the fragments around it. The buffer
    // grows as bytes arrive rather than trusting the length up front.
    std::string control_payload;
    std::string& payload = control ? control_payload : msg.payload;
    size_t have = 0;
    while (have < len) {
      const size_t target =
          static_cast<size_t>(std::min<uint64_t>(len, std::max<size_t>(have * 2, 64 * 1024)));
      payload.resize(base + target);
      if (Error e = br_->ReadFull(payload.data() + base + have, target - have, deadline)) {
        return failed(cut_short(e));
      }
      have = target;
    }
    if (masked)
      detail::Mask(mask, payload.data() + base, payload.data() + base, static_cast<size_t>(len));

    switch (opcode) {
      case kClose: {
        Close(1000, "");
        ReadResult out;
        out.opcode = kClose;
        out.payload = std::move(control_payload);
        out.err = Error::Eof();
        return out;
      }
      case kPing: {
        std::lock_guard lock(mu_);
        if (!closed_) WriteFrameLocked(kPong, control_payload, Clock::now() + kWriteTimeout);
        continue;
      }
      case kPong: continue;
      default: break;
    }
    if (control) {
      // A reserved control opcode surfaces as it came, unless it would cut a
      // fragmented message in two.
      if (in_message)
        return fail(1002, "protocol error", "unknown control frame inside a fragmented message");
      ReadResult out;
      out.opcode = opcode;
      out.payload = std::move(control_payload);
      return out;
    }
    if (opcode != kContinuation) msg.opcode = opcode;
    if (fin) return msg;
    in_message = true;
  }
}

Error Conn::Close(int code, std::string_view reason) {
  std::lock_guard lock(mu_);
  return CloseLocked(code, reason);
}

Error Conn::CloseLocked(int code, std::string_view reason) {
  if (closed_) return {};
  std::string payload;
  payload.reserve(2 + reason.size());
  payload += static_cast<char>((code >> 8) & 0xFF);
  payload += static_cast<char>(code & 0xFF);
  payload += reason;
  WriteFrameLocked(kClose, payload, Clock::now() + kWriteTimeout);  // its failure changes nothing
  closed_ = true;
  return conn_->Shutdown();
}

}  // namespace quendra::net::ws
