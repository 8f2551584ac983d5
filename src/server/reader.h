#pragma once
// Reading one request off a connection, apart from the socket, so the same
// code serves connections and can be driven from memory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "server/http.h"
#include "server/internal.h"
#include "server/server.h"

namespace quendra::server {

// Room in a connection's read buffer beyond the largest head. Body bytes
// pass straight into the request, so what has to fit here is one head, one
// chunk-size line with its extensions, or the trailers.
inline constexpr std::size_t kReadSlack = 1024;

inline std::size_t ReadBufferLimit(const ServerOptions& opts) {
  return opts.max_header_bytes + kReadSlack;
}

// Besides Content-Length, only "chunked" (alone) tells where a request body
// ends; with any other coding the body's end, and so the next request's
// start, would be a guess.
inline bool FramedBody(const boost::beast::http::request_header<>& h) {
  auto [first, last] = h.equal_range(boost::beast::http::field::transfer_encoding);
  if (first == last) return true;
  return std::next(first) == last && EqualFold(TrimAsciiSpace(first->value()), "chunked");
}

struct ReadOutcome {
  // 0: a whole request is in `message`; -1: the client left, went silent or
  // ran out of time; else the status to answer before closing (400, 413, 431).
  int status = -1;
  boost::beast::http::request<boost::beast::http::string_body> message;
  // The memory the body took while it was read, whole or cut off; freed
  // again by the time the request is done with.
  std::size_t body_bytes = 0;
};

// Reads the next request from `stream` (a SyncReadStream with
// SetDeadline(steady_clock::time_point)) through `buffer`, whose limit must be
// ReadBufferLimit(opts). The head has opts.header_timeout, the body then
// opts.body_timeout. `on_continue` runs when the client waits for
// "100 Continue" before sending its body.
template <class Stream>
ReadOutcome ReadRequest(Stream& stream, boost::beast::flat_buffer& buffer,
                        const ServerOptions& opts, const std::function<void()>& on_continue) {
  namespace http = boost::beast::http;
  using Clock = std::chrono::steady_clock;
  ReadOutcome out;
  http::request_parser<http::string_body> parser;
  parser.header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(opts.max_header_bytes, UINT32_MAX)));
  parser.body_limit(opts.max_body_bytes);
  boost::system::error_code ec;
  stream.SetDeadline(Clock::now() + opts.header_timeout);
  http::read_header(stream, buffer, parser, ec);
  if (!ec && !FramedBody(parser.get())) {
    out.status = 400;
    return out;
  }
  if (!ec && !parser.is_done()) {
    if (EqualFold(parser.get()[http::field::expect], "100-continue") && on_continue) on_continue();
    stream.SetDeadline(Clock::now() + opts.body_timeout);
    http::read(stream, buffer, parser, ec);
  }
  out.body_bytes = parser.get().body().capacity();
  if (ec) {
    // A head, a chunk-size line or trailers that outgrow the read buffer.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      out.status = 431;
    } else if (ec == http::error::body_limit) {
      out.status = 413;
    } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message) {
      out.status = 400;
    }
    return out;  // otherwise -1: the client left or went silent
  }
  out.status = 0;
  out.message = parser.release();
  return out;
}

// Builds the handler's view of a parsed request; nullopt for a target the
// server does not take (neither a path nor an "http://" address, or a bad
// escape), a doubled Host, or an HTTP/1.1 address with no Host line. An
// address's authority becomes the host.
std::optional<Request> BuildRequest(
    boost::beast::http::request<boost::beast::http::string_body>&& msg, const std::string& remote);

}  // namespace quendra::server
