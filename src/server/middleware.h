#pragma once
// The three middlewares start-up installs, in this order: request log,
// recovery, compression.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "server/http.h"

namespace quendra::server {

// Receives one finished log line, without its line feed.
using LineSink = std::function<void(std::string_view line)>;

// One line per request, written when the handler returns:
//   2026/12/12 17:00:00 "GET http://localhost:52718/static/htmx.min.js HTTP/1.1" from
//   127.0.0.1:40000 - 200 5123B in 512.3µs
// The query string is left out: it may carry sign-in codes. The byte count
// is what went to the client. A null sink writes to standard output.
Middleware RequestLogger(LineSink sink = nullptr);

// An exception from a handler is logged on standard error; when nothing was
// written yet the answer is 500 "Internal Server Error", otherwise the
// connection is dropped (AbortHandler), since the answer cannot be mended.
Middleware Recoverer();

// gzip for clients that accept it, when the content type is compressible
// (HTML, CSS, plain text, JavaScript, JSON, XML, SVG); never for
// text/event-stream, upgrades or hijacked connections. Flush pushes what is
// compressed so far (Z_SYNC_FLUSH). Sets Vary: Accept-Encoding for
// compressible types and drops Content-Length when compressing.
Middleware Compress(int level = 5);

// The whole of `data` gzipped at `level`, as Compress would send it; "" when
// zlib fails. For answers made once and sent many times.
std::string Gzip(std::string_view data, int level);

// Whether a media type ("text/html; charset=utf-8") is one Compress compresses.
bool Compressible(std::string_view content_type);

// Whether an Accept-Encoding value takes gzip ("gzip", "x-gzip" or "*" with
// a weight above 0; a named gzip weighs over "*").
bool AcceptsGzip(std::string_view accept_encoding);

// A duration the way the request log writes it: "512.3µs", "1.5ms", "2.25s", "1m3s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quendra::server
