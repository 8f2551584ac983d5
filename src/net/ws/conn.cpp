#include "net/ws/conn.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/strings.h"
#include "net/ws/transport.h"

namespace quendra::net::ws {

using detail::Clock;
using detail::Deadline;
using detail::Interrupt;
using detail::kNoDeadline;

namespace {

constexpr size_t kBufferSize = 4096;
// A single handshake response line or header block longer than this is not a
// WebSocket server talking.
constexpr size_t kMaxResponseHeader = 64 * 1024;
constexpr const char* kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string Base64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

using base::EqualFold;
std::string_view Trim(std::string_view s) { return base::TrimSpace(s); }

// Double-quoted with escapes, for texts quoted inside error messages.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Whether a comma-separated header value lists `token` (letter case aside).
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (EqualFold(Trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool HasForbiddenHeaderByte(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void IgnoreSigpipeOnce() {
  // Writes to a peer that went away must fail, not end the process. The
  // program ignores SIGPIPE at start-up; doing it here too keeps the client
  // safe in tests and tools that use it alone.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

void Mask(const unsigned char key[4], const char* src, char* dst, size_t n) {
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

// Closes its eventfd when the last holder (the dial or a late cancel
// callback) lets go.
struct WakeFd {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The buffered reader over the transport. The handshake response is read
// through it, so frame bytes that came with the response are kept.
struct Conn::Reader {
  explicit Reader(detail::Transport* t) : transport(t), buf(new char[kBufferSize]) {}

  Error Fill(Deadline dl, Interrupt intr) {
    if (r == w) r = w = 0;
    if (w == kBufferSize) {
      std::memmove(buf.get(), buf.get() + r, w - r);
      w -= r;
      r = 0;
    }
    size_t got = 0;
    Error e = transport->ReadSome(buf.get() + w, kBufferSize - w, &got, dl, intr);
    w += got;
    return e;
  }

  // Reads exactly n bytes. Eof when nothing at all came; "unexpected EOF"
  // when the stream ended part-way.
  Error ReadFull(char* dst, size_t n, Deadline dl, Interrupt intr = {}) {
    size_t done = 0;
    while (done < n) {
      if (r < w) {
        size_t k = std::min(n - done, w - r);
        std::memcpy(dst + done, buf.get() + r, k);
        r += k;
        done += k;
        continue;
      }
      Error e;
      if (n - done >= kBufferSize) {
        size_t got = 0;
        e = transport->ReadSome(dst + done, n - done, &got, dl, intr);
        done += got;
      } else {
        e = Fill(dl, intr);
      }
      if (e) {
        if (e.IsEof() && done > 0) return Error("unexpected EOF");
        return e;
      }
    }
    return {};
  }

  // Reads up to and including '\n'.
  Error ReadLine(std::string* line, size_t max, Deadline dl, Interrupt intr) {
    line->clear();
    for (;;) {
      const char* start = buf.get() + r;
      const void* nl = std::memchr(start, '\n', w - r);
      if (nl) {
        size_t k = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
        line->append(start, k);
        r += k;
        if (line->size() > max) return Error("response header too large");
        return {};
      }
      line->append(start, w - r);
      r = w;
      if (line->size() > max) return Error("response header too large");
      if (Error e = Fill(dl, intr)) {
        if (e.IsEof() && !line->empty()) return Error("unexpected EOF");
        return e;
      }
    }
  }

  detail::Transport* transport;
  std::unique_ptr<char[]> buf;
  size_t r = 0;
  size_t w = 0;
};

std::string ParseUrl(std::string_view text, Url* out) {
  *out = Url{};
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return "invalid control character in URL";
  }
  std::string_view rest = text.substr(0, text.find('#'));
  // Scheme: a letter, then letters, digits, "+", "-" or "."; no scheme when
  // another character comes before the colon.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool more = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (i > 0 && more)) continue;
    if (c == ':') {
      if (i == 0) return "missing protocol scheme";
      out->scheme = std::string(rest.substr(0, i));
      for (char& s : out->scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out->raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    std::string_view port_part;
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return "missing ']' in host";
      port_part = authority.substr(close + 1);
      if (!port_part.empty() && port_part[0] != ':') return "invalid port after host";
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      port_part = authority.substr(colon);
    }
    if (!port_part.empty()) {
      for (char c : port_part.substr(1)) {
        if (c < '0' || c > '9') return "invalid port " + Quote(port_part) + " after host";
      }
    }
    out->host = std::string(authority);
  }
  out->path = std::string(rest);
  return "";
}

std::string hostPort(const Url& u) {
  // A colon after a bracketed literal, or any colon in a plain host, is a port.
  std::string_view h = u.host;
  size_t close = h.rfind(']');
  std::string_view after = close == std::string_view::npos ? h : h.substr(close);
  if (after.find(':') != std::string_view::npos) return u.host;
  return u.host + (u.scheme == "wss" ? ":443" : ":80");
}

std::string hostOnly(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close != std::string_view::npos) return std::string(host.substr(1, close - 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

std::string computeAccept(std::string_view key) {
  std::string text = std::string(key) + kAcceptGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Base64(digest, sizeof digest);
}

namespace {

// Splits "host:port" / "[v6]:port" for the resolver.
void SplitHostPort(const std::string& hp, std::string* host, std::string* port) {
  size_t colon = hp.rfind(':');
  *host = hp.substr(0, colon);
  *port = hp.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
}

}  // namespace

namespace {

// Checks the URL and the extra headers before anything is dialled.
Error CheckDialArgs(std::string_view url_text, const Headers& headers, Url* url) {
  if (std::string e = ParseUrl(url_text, url); !e.empty()) return Error("parse url: " + e);
  if (url->scheme != "ws" && url->scheme != "wss") {
    return Error("unsupported scheme " + Quote(url->scheme));
  }
  for (const auto& [name, values] : headers) {
    bool bad = HasForbiddenHeaderByte(name);
    for (const auto& v : values) bad = bad || HasForbiddenHeaderByte(v);
    if (bad) return Error("invalid header field " + Quote(name));
  }
  return {};
}

// The whole dial, handshake response included, has one deadline.
Deadline DialDeadline(const base::ContextPtr& ctx) {
  Deadline deadline = Clock::now() + kDialTimeout;
  if (ctx->HasDeadline()) deadline = std::min(deadline, ctx->Deadline());
  return deadline;
}

}  // namespace

// The context's own end is reported as the context's error, whichever of its
// callback or our poll time-out noticed it first.
DialResult Conn::dialFailure(const base::ContextPtr& ctx, Clock::time_point deadline, std::string_view prefix,
                             Error e) {
  const bool ctx_deadline = ctx->HasDeadline() && ctx->Deadline() == deadline;
  if (e.kind() == Error::Kind::kCanceled || (e.kind() == Error::Kind::kTimeout && ctx_deadline)) {
    base::ContextError why = ctx->Err();
    if (why == base::ContextError::kNone || e.kind() == Error::Kind::kTimeout) {
      why = base::ContextError::kDeadlineExceeded;
    }
    e = Error(base::ContextErrorText(why), why == base::ContextError::kDeadlineExceeded ? Error::Kind::kTimeout
                                                                                       : Error::Kind::kCanceled);
  }
  return DialResult{nullptr, e.Wrap(prefix)};
}

DialResult Dial(const base::ContextPtr& ctx, std::string_view url_text, const Headers& headers) {
  IgnoreSigpipeOnce();
  Url url;
  if (Error e = CheckDialArgs(url_text, headers, &url)) return {nullptr, e};
  const Deadline deadline = DialDeadline(ctx);

  auto wake = std::make_shared<WakeFd>();
  if (wake->fd < 0) return {nullptr, Error("dial: eventfd: " + detail::ErrnoText(errno))};
  auto ioc = std::make_shared<boost::asio::io_context>(1);
  const uint64_t cb = ctx->OnDone([wake, ioc] {
    uint64_t one = 1;
    ssize_t ignored = ::write(wake->fd, &one, sizeof one);
    (void)ignored;
    ioc->stop();
  });
  struct RemoveOnExit {
    const base::ContextPtr& ctx;
    uint64_t id;
    ~RemoveOnExit() { ctx->RemoveCallback(id); }
  } remove_on_exit{ctx, cb};
  const Interrupt intr{wake->fd};
  auto fail = [&](std::string_view prefix, Error e) { return Conn::dialFailure(ctx, deadline, prefix, e); };

  // Connect through Asio's resolver and connector, bounded by the deadline
  // and the context; the connected socket then belongs to the transport.
  int fd = -1;
  {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    std::string host, port;
    SplitHostPort(hostPort(url), &host, &port);
    tcp::resolver resolver(*ioc);
    tcp::socket sock(*ioc);
    boost::system::error_code result = asio::error::would_block;
    resolver.async_resolve(host, port, [&](const boost::system::error_code& ec,
                                           const tcp::resolver::results_type& results) {
      if (ec) {
        result = ec;
        return;
      }
      asio::async_connect(sock, results, [&](const boost::system::error_code& cec,
                                             const tcp::endpoint&) { result = cec; });
    });
    ioc->run_until(deadline);
    if (result == asio::error::would_block) {
      Error why = ctx->Done() ? Error("", Error::Kind::kCanceled) : Error::Timeout();
      resolver.cancel();
      boost::system::error_code ignored;
      sock.close(ignored);
      ioc->restart();
      ioc->run();  // lets the aborted handlers finish before the objects go
      return fail("dial", why);
    }
    if (result) return fail("dial", Error(result.message()));
    boost::system::error_code ec;
    fd = sock.release(ec);
    if (ec) return fail("dial", Error(ec.message()));
  }
  return Conn::handshake(ctx, std::make_unique<detail::Transport>(fd), url, headers, deadline, intr.wake_fd);
}

DialResult detail::DialConnected(const base::ContextPtr& ctx, int fd, std::string_view url_text,
                                 const Headers& headers) {
  IgnoreSigpipeOnce();
  auto transport = std::make_unique<detail::Transport>(fd);
  Url url;
  if (Error e = CheckDialArgs(url_text, headers, &url)) return {nullptr, e};
  return Conn::handshake(ctx, std::move(transport), url, headers, DialDeadline(ctx), -1);
}

DialResult Conn::handshake(const base::ContextPtr& ctx, std::unique_ptr<detail::Transport> transport,
                           const Url& url, const Headers& headers, Clock::time_point deadline, int wake_fd) {
  const Interrupt intr{wake_fd};
  auto fail = [&](std::string_view prefix, Error e) { return dialFailure(ctx, deadline, prefix, e); };
  if (url.scheme == "wss") {
    if (Error e = transport->StartTls(hostOnly(url.host), deadline, intr)) return fail("dial", e);
  }
  unsigned char raw_key[16];
  if (RAND_bytes(raw_key, sizeof raw_key) != 1) return fail("rand", Error("random source failed"));
  const std::string key = Base64(raw_key, sizeof raw_key);

  std::string target = url.path.empty() ? "/" : url.path;
  if (!url.raw_query.empty()) target += "?" + url.raw_query;
  std::string req;
  req.reserve(256);
  req += "GET " + target + " HTTP/1.1\r\n";
  req += "Host: " + url.host + "\r\n";
  req += "Upgrade: websocket\r\n";
  req += "Connection: Upgrade\r\n";
  req += "Sec-WebSocket-Key: " + key + "\r\n";
  req += "Sec-WebSocket-Version: 13\r\n";
  for (const auto& [name, values] : headers) {
    for (const auto& v : values) req += name + ": " + v + "\r\n";
  }
  req += "\r\n";
  if (Error e = transport->WriteAll(req.data(), req.size(), deadline, intr)) {
    return fail("write handshake", e);
  }

  auto reader = std::make_unique<Conn::Reader>(transport.get());
  std::string line;
  if (Error e = reader->ReadLine(&line, kMaxResponseHeader, deadline, intr)) {
    return fail("read status", e);
  }
  if (line.rfind("HTTP/1.1 101", 0) != 0) {
    return {nullptr, Error("unexpected status: " + std::string(Trim(line)))};
  }
  std::string accept;
  bool have_accept = false;
  std::string upgrade;  // every Upgrade line, joined as one list
  bool connection_upgrade = false;
  size_t header_bytes = 0;
  for (;;) {
    if (Error e = reader->ReadLine(&line, kMaxResponseHeader, deadline, intr)) {
      return fail("read header", e);
    }
    header_bytes += line.size();
    if (header_bytes > kMaxResponseHeader) {
      return fail("read header", Error("response header too large"));
    }
    std::string_view l = Trim(line);
    if (l.empty()) break;
    size_t colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trim(l.substr(0, colon));
    const std::string_view value = Trim(l.substr(colon + 1));
    if (!have_accept && EqualFold(name, "Sec-WebSocket-Accept")) {
      accept = std::string(value);
      have_accept = true;
    } else if (EqualFold(name, "Upgrade")) {
      if (!upgrade.empty()) upgrade += ", ";
      upgrade += value;
    } else if (EqualFold(name, "Connection")) {
      connection_upgrade = connection_upgrade || HasToken(value, "upgrade");
    }
  }
  if (!have_accept || !EqualFold(accept, computeAccept(key))) {
    return {nullptr, Error("invalid websocket accept header")};
  }
  if (!EqualFold(upgrade, "websocket")) return {nullptr, Error("invalid websocket upgrade header")};
  if (!connection_upgrade) return {nullptr, Error("invalid websocket connection header")};
  return {std::shared_ptr<Conn>(new Conn(std::move(transport), std::move(reader))), {}};
}

Conn::Conn(std::unique_ptr<detail::Transport> transport, std::unique_ptr<Reader> reader)
    : conn_(std::move(transport)), br_(std::move(reader)) {}

Conn::~Conn() = default;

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
  return writeFrameLocked(opcode, payload, deadline);
}

bool Conn::nextMaskKey(unsigned char key[4]) {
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

Error Conn::writeFrameLocked(int opcode, std::string_view payload, Deadline deadline) {
  if (write_err_) return write_err_;
  unsigned char key[4];
  if (!nextMaskKey(key)) return Error("mask rand: random source failed");
  const size_t n = payload.size();
  size_t header = 2 + 4;
  if (n > 65535) {
    header += 8;
  } else if (n > 125) {
    header += 2;
  }
  auto frame = std::make_unique_for_overwrite<char[]>(header + n);
  unsigned char* h = reinterpret_cast<unsigned char*>(frame.get());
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
  Mask(key, payload.data(), frame.get() + header, n);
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
      if (Error e = br_->ReadFull(reinterpret_cast<char*>(ext), k, deadline)) return failed(cut_short(e));
      len = 0;
      for (size_t i = 0; i < k; ++i) len = (len << 8) | ext[i];
    }
    const size_t base = control ? 0 : msg.payload.size();
    if (len > kMaxMessageSize - base) {
      return fail(1009, "message too big",
                  (base == 0 ? "frame of " + std::to_string(len) + " bytes"
                             : "message of " + std::to_string(base) + " + " + std::to_string(len) + " bytes") +
                      " exceeds the limit of " + std::to_string(kMaxMessageSize) + " bytes");
    }
    unsigned char mask[4] = {0, 0, 0, 0};
    const bool masked = (h[1] & 0x80) != 0;
    if (masked) {
      if (Error e = br_->ReadFull(reinterpret_cast<char*>(mask), 4, deadline)) return failed(cut_short(e));
    }
    // Data goes straight onto the message; a control frame's payload is kept
    // apart so that it never mixes with the fragments around it. The buffer
    // grows as bytes arrive rather than trusting the length up front.
    std::string control_payload;
    std::string& payload = control ? control_payload : msg.payload;
    size_t have = 0;
    while (have < len) {
      const size_t target = static_cast<size_t>(std::min<uint64_t>(len, std::max<size_t>(have * 2, 64 * 1024)));
      payload.resize(base + target);
      if (Error e = br_->ReadFull(payload.data() + base + have, target - have, deadline)) {
        return failed(cut_short(e));
      }
      have = target;
    }
    if (masked) Mask(mask, payload.data() + base, payload.data() + base, static_cast<size_t>(len));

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
        if (!closed_) writeFrameLocked(kPong, control_payload, Clock::now() + kWriteTimeout);
        continue;
      }
      case kPong:
        continue;
      default:
        break;
    }
    if (control) {
      // A reserved control opcode surfaces as it came, unless it would cut a
      // fragmented message in two.
      if (in_message) return fail(1002, "protocol error", "unknown control frame inside a fragmented message");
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
  return closeLocked(code, reason);
}

Error Conn::closeLocked(int code, std::string_view reason) {
  if (closed_) return {};
  std::string payload;
  payload.reserve(2 + reason.size());
  payload += static_cast<char>((code >> 8) & 0xFF);
  payload += static_cast<char>(code & 0xFF);
  payload += reason;
  writeFrameLocked(kClose, payload, Clock::now() + kWriteTimeout);  // its failure changes nothing
  closed_ = true;
  return conn_->Shutdown();
}

}  // namespace quendra::net::ws
