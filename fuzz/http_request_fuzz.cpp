// The HTTP request reader as a connection drives it: bytes arrive in pieces
// of fuzzer-chosen sizes, requests follow one another on the connection,
// and each whole request is turned into the handler's view and has its
// query, form (URL-encoded and multipart) and cookies read, and the
// guards judge its Host, Origin, Sec-Fetch-Site and Referer.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

#include "memory_stream.h"
#include "server/guard.h"
#include "server/reader.h"

using quendra::fuzz::MemoryStream;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using namespace quendra::server;
  // Small limits, so that the limits themselves are reached.
  ServerOptions opts;
  opts.max_header_bytes = 2048;
  opts.max_body_bytes = 4096;
  const std::size_t piece = 1 + data[0] % 64;
  MemoryStream stream(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
  boost::beast::flat_buffer buffer(ReadBufferLimit(opts));
  for (int i = 0; i < 16; ++i) {
    ReadOutcome read = ReadRequest(stream, buffer, opts, [] {});
    if (read.status != 0) break;
    if (read.message.body().size() > opts.max_body_bytes) std::abort();
    auto request = BuildRequest(std::move(read.message), "127.0.0.1:40000");
    if (!request) break;
    (void)request->Form();
    (void)request->FormValue("mic_device");
    (void)request->QueryValues();
    (void)request->Cookie("quendra.sid");
    (void)Permitted(*request, 52718);
    (void)ForeignSource(*request, 52718);
  }
  return 0;
}
