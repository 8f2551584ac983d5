/*
 * Runs the client side of the WebSocket opening handshake over a connected transport: TLS first
 * for wss, then an HTTP/1.1 upgrade request carrying a fresh random key, then the 101 response
 * read line by line through a Reader. Every wait shares the one absolute deadline and wake fd
 * passed to handshake. On success the Reader goes into the new Conn together with the transport,
 * so frame bytes that arrived with the headers are not lost. CheckDialArgs and DialDeadline
 * prepare the parsed URL and that deadline.
 */
#include "net/ws/handshake.h"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/base64.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/ws/reader.h"
#include "net/ws/url.h"

namespace quendra::net::ws {

using base::EqualFold;
using detail::Clock;
using detail::Deadline;
using detail::Interrupt;

namespace {

// A single handshake response line or header block longer than this is not a
// WebSocket server talking.
constexpr size_t kMaxResponseHeader = 64 * 1024;
// The server must answer with the base64 SHA-1 of the request key followed by this constant;
// computeAccept builds that expected value.
constexpr const char* kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

Error detail::CheckDialArgs(std::string_view url_text, const Headers& headers, Url* url) {
  if (std::string e = ParseUrl(url_text, url); !e.empty()) return Error("parse url: " + e);
  if (url->scheme != "ws" && url->scheme != "wss") {
    return Error("unsupported scheme " + base::Quote(url->scheme));
  }
  // A CR, LF or NUL in a name or in any of its values could end the header line early and start
  // another, so the whole field is refused.
  for (const auto& [name, values] : headers) {
    bool bad = base::HasLineBreakOrNul(name);
    for (const auto& v : values) bad = bad || base::HasLineBreakOrNul(v);
    if (bad) return Error("invalid header field " + base::Quote(name));
  }
  return {};
}

// Whichever comes first wins: a context due sooner than kDialTimeout shortens the dial, a later
// one leaves the timeout in force.
Deadline detail::DialDeadline(const base::ContextPtr& ctx) {
  Deadline deadline = Clock::now() + kDialTimeout;
  if (ctx->HasDeadline()) deadline = std::min(deadline, ctx->Deadline());
  return deadline;
}

// The 24-character key plus the constant is hashed into a 20-byte digest, which encodes to 28
// base64 characters.
std::string computeAccept(std::string_view key) {
  std::string text = std::string(key) + kAcceptGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base::EncodeBase64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

DialResult Conn::handshake(const base::ContextPtr& ctx,
                           std::unique_ptr<detail::Transport> transport, const Url& url,
                           const Headers& headers, Clock::time_point deadline, int wake_fd) {
  const Interrupt intr{wake_fd};
  auto fail = [&](std::string_view prefix, Error e) {
    return DialFailure(ctx, deadline, prefix, e);
  };
  // hostOnly strips brackets and port, so SNI and certificate checks see the bare name or IP.
  if (url.scheme == "wss") {
    if (Error e = transport->StartTls(hostOnly(url.host), deadline, intr)) return fail("dial", e);
  }
  unsigned char raw_key[16];
  // 16 random bytes encode to a 24-character key, kept so the accept header can be checked against
  // it.
  if (RAND_bytes(raw_key, sizeof raw_key) != 1) return fail("rand", Error("random source failed"));
  const std::string key =
      base::EncodeBase64(std::string_view(reinterpret_cast<const char*>(raw_key), sizeof raw_key));

  // An empty path becomes "/"; the query is re-attached with the '?' that ParseUrl stripped.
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
  // Caller headers follow the fixed ones, one line per value, so a name with two values is sent
  // twice.
  for (const auto& [name, values] : headers) {
    for (const auto& v : values) req += name + ": " + v + "\r\n";
  }
  req += "\r\n";
  if (Error e = transport->WriteAll(req.data(), req.size(), deadline, intr)) {
    return fail("write handshake", e);
  }

  auto reader = std::make_unique<detail::Reader>(transport.get());
  std::string line;
  if (Error e = reader->ReadLine(&line, kMaxResponseHeader, deadline, intr)) {
    return fail("read status", e);
  }
  // Only a line starting exactly with "HTTP/1.1 101" passes; this failure returns directly instead
  // of going through DialFailure.
  if (line.rfind("HTTP/1.1 101", 0) != 0) {
    return {nullptr, Error("unexpected status: " + std::string(base::TrimAsciiSpace(line)))};
  }
  std::string accept;
  bool have_accept = false;
  std::string upgrade;  // every Upgrade line, joined as one list
  bool connection_upgrade = false;
  // Counts bytes over all header lines, so many short lines hit the same cap a single long line
  // does.
  size_t header_bytes = 0;
  for (;;) {
    if (Error e = reader->ReadLine(&line, kMaxResponseHeader, deadline, intr)) {
      return fail("read header", e);
    }
    header_bytes += line.size();
    if (header_bytes > kMaxResponseHeader) {
      return fail("read header", Error("response header too large"));
    }
    std::string_view l = base::TrimAsciiSpace(line);
    if (l.empty()) break;
    size_t colon = l.find(':');
    // A line without a colon is skipped, not rejected.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = base::TrimAsciiSpace(l.substr(0, colon));
    const std::string_view value = base::TrimAsciiSpace(l.substr(colon + 1));
    // Only the first Sec-WebSocket-Accept is kept; later ones fall through to the other checks and
    // are ignored.
    if (!have_accept && EqualFold(name, "Sec-WebSocket-Accept")) {
      accept = std::string(value);
      have_accept = true;
    } else if (EqualFold(name, "Upgrade")) {
      if (!upgrade.empty()) upgrade += ", ";
      upgrade += value;
    } else if (EqualFold(name, "Connection")) {
      // Any one Connection line with the token is enough, e.g. "keep-alive, Upgrade".
      connection_upgrade = connection_upgrade || base::HasToken(value, "upgrade");
    }
  }
  if (!have_accept || !EqualFold(accept, computeAccept(key))) {
    return {nullptr, Error("invalid websocket accept header")};
  }
  if (!EqualFold(upgrade, "websocket")) return {nullptr, Error("invalid websocket upgrade header")};
  if (!connection_upgrade) return {nullptr, Error("invalid websocket connection header")};
  return {std::shared_ptr<Conn>(new Conn(std::move(transport), std::move(reader))), {}};
}

}  // namespace quendra::net::ws
