// The compression middleware: when it compresses, and that streaming and
// upgrades still work through it.

#include <latch>

#include <gtest/gtest.h>

#include "harness.h"
#include "server/middleware.h"
#include "server/router.h"

namespace quendra::server::testing {
namespace {

// One row of the table: what the request accepts, the type the handler sets, the body it writes,
// and whether the answer should come gzipped and carry "Vary: Accept-Encoding".
struct GzipCase {
  const char* name;
  std::string accept_encoding;  // "" for none
  std::string content_type;     // "" for none set by the handler
  std::string body;
  bool gzipped;
  bool vary;
};

TEST(CompressTest, CompressesOnlyWhatIsWorthItForClientsThatAccept) {
  const std::string page =
      "<!DOCTYPE html><html><body>" + std::string(3000, 'a') + "</body></html>";
  const std::string json = "{\"calls\":[" + std::string(2000, '1') + "]}";
  std::string binary(20000, '\0');
  // Fills the buffer with bytes that change from one position to the next, so the body is not a
  // run of one value.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7919 % 251);
  // Vary depends on the type alone: html without an Accept-Encoding header still gets Vary, while
  // png, octet streams and event streams never do. "tiny text" shows there is no minimum size,
  // "sniffed html" shows a body without a type is still compressed, and "large text" stays gzipped
  // even though binary follows the text.
  const std::vector<GzipCase> cases = {
      {"html, gzip", "gzip", "text/html; charset=utf-8", page, true, true},
      {"html, several codings", "deflate, gzip;q=0.8, br", "text/html", page, true, true},
      {"html, any coding", "*", "text/html", page, true, true},
      {"html, no header", "", "text/html", page, false, true},
      {"html, gzip refused", "gzip;q=0, deflate", "text/html", page, false, true},
      {"html, other coding", "br", "text/html", page, false, true},
      {"json", "gzip", "application/json", json, true, true},
      {"css", "gzip", "text/css; charset=utf-8", page, true, true},
      {"javascript", "gzip", "text/javascript; charset=utf-8", page, true, true},
      {"svg", "gzip", "image/svg+xml", page, true, true},
      {"sniffed html", "gzip", "", page, true, true},
      {"png", "gzip", "image/png", binary, false, false},
      {"octet stream", "gzip", "application/octet-stream", binary, false, false},
      {"event stream", "gzip", "text/event-stream", "data: {}\n\n", false, false},
      {"large text", "gzip", "text/plain", std::string(500000, 'z') + binary, true, true},
      {"tiny text", "gzip", "text/plain", "ok", true, true},
  };
  // Each case gets its own router and server, so nothing one case leaves behind reaches the next.
  for (const auto& tc : cases) {
    Router router;
    // The argument is the deflate level; the last test compares its output with zlib run at that
    // same level.
    router.Use(Compress(5));
    router.Get("/", [&](ResponseWriter& w, Request&) {
      if (!tc.content_type.empty()) w.Header().Set("Content-Type", tc.content_type);
      // The handler announces the plain length, which the middleware must drop when it compresses.
      w.Header().Set("Content-Length", std::to_string(tc.body.size()));
      w.Write(tc.body);
    });
    TestServer srv(router.AsHandler());
    std::string extra =
        tc.accept_encoding.empty() ? "" : "Accept-Encoding: " + tc.accept_encoding + "\r\n";
    Response r = Fetch(srv.port(), GetRequest(srv.host(), "/", extra));
    ASSERT_EQ(r.status, 200) << tc.name;
    EXPECT_EQ(r.headers.Get("Vary") == "Accept-Encoding", tc.vary) << tc.name;
    if (tc.gzipped) {
      EXPECT_EQ(r.headers.Get("Content-Encoding"), "gzip") << tc.name;
      // The handler's length was that of the plain body, so it must not survive.
      EXPECT_NE(r.headers.Get("Content-Length"), std::to_string(tc.body.size())) << tc.name;
      EXPECT_EQ(Gunzip(r.body), tc.body) << tc.name;
    } else {
      EXPECT_FALSE(r.headers.Has("Content-Encoding")) << tc.name;
      EXPECT_EQ(r.body, tc.body) << tc.name;
    }
  }
}

// A status with no body, an empty handler and a redirect each go through the middleware with gzip
// accepted.
TEST(CompressTest, AnswersWithoutBodyAreLeftAlone) {
  Router router;
  router.Use(Compress(5));
  router.Get("/empty", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(202);
  });
  router.Get("/nothing", [](ResponseWriter&, Request&) {});
  router.Get("/redirect", [](ResponseWriter& w, Request& r) { Redirect(w, r, "/home", 303); });
  TestServer srv(router.AsHandler());
  Response empty = Fetch(srv.port(), GetRequest(srv.host(), "/empty", "Accept-Encoding: gzip\r\n"));
  EXPECT_EQ(empty.status, 202);
  EXPECT_FALSE(empty.headers.Has("Content-Encoding"));
  EXPECT_EQ(empty.body, "");
  Response nothing =
      Fetch(srv.port(), GetRequest(srv.host(), "/nothing", "Accept-Encoding: gzip\r\n"));
  EXPECT_EQ(nothing.status, 200);
  // A handler that writes nothing still ends in a 200 with an explicit zero length.
  EXPECT_EQ(nothing.headers.Get("Content-Length"), "0");
  Response redirect =
      Fetch(srv.port(), GetRequest(srv.host(), "/redirect", "Accept-Encoding: gzip\r\n"));
  EXPECT_EQ(redirect.status, 303);
  EXPECT_EQ(redirect.headers.Get("Location"), "/home");
  // The redirect's small HTML body is compressed like any other text answer.
  EXPECT_EQ(Gunzip(redirect.body), "<a href=\"/home\">See Other</a>.\n\n");
}

// The latch keeps the handler from writing its second part until the client has decoded the first.
// If Flush only buffered, ReadChunk would wait for data that the blocked handler never sends.
TEST(CompressTest, FlushPushesCompressedDataWhileTheHandlerRuns) {
  std::latch first_seen(1);
  Router router;
  router.Use(Compress(5));
  router.Get("/stream", [&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.Write("{\"part\":1}\n");
    EXPECT_TRUE(w.Flush());
    first_seen.wait();
    w.Write("{\"part\":2}\n");
  });
  TestServer srv(router.AsHandler());
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send(GetRequest(srv.host(), "/stream", "Accept-Encoding: gzip\r\n")));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.Get("Content-Encoding"), "gzip");
  auto first = c.ReadChunk();
  ASSERT_TRUE(first);
  // With complete=false, Gunzip accepts a stream that has no gzip trailer yet, which is all a
  // flushed prefix holds.
  EXPECT_EQ(Gunzip(*first, /*complete=*/false), "{\"part\":1}\n");
  first_seen.count_down();
  std::string all = *first;
  // Chunks are gathered until the empty chunk that ends the chunked body, then the whole stream is
  // decoded with its trailer.
  for (auto chunk = c.ReadChunk(); chunk && !chunk->empty(); chunk = c.ReadChunk()) all += *chunk;
  EXPECT_EQ(Gunzip(all), "{\"part\":1}\n{\"part\":2}\n");
}

// An event stream stays plain even when both gzip and deflate are accepted. Each Flush comes out
// as its own chunk with the same bytes the handler wrote.
TEST(CompressTest, EventStreamsStayPlainAndFlushAsTheyGo) {
  std::latch first_seen(1);
  Router router;
  router.Use(Compress(5));
  router.Get("/events", [&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Header().Set("Cache-Control", "no-cache");
    w.Write("data: {\"connected\": true}\n\n");
    w.Flush();
    first_seen.wait();
    w.Write("data: {}\n\n");
    w.Flush();
  });
  TestServer srv(router.AsHandler());
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send(GetRequest(srv.host(), "/events", "Accept-Encoding: gzip, deflate\r\n")));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_FALSE(head->headers.Has("Content-Encoding"));
  EXPECT_EQ(c.ReadChunk(), "data: {\"connected\": true}\n\n");
  first_seen.count_down();
  EXPECT_EQ(c.ReadChunk(), "data: {}\n\n");
  // The empty chunk closes the response once the handler returns.
  EXPECT_EQ(c.ReadChunk(), "");
}

// Hijack reaches the raw connection only while nothing has been written; after a write, "/late"
// gets nullptr and its body is still gzipped.
TEST(CompressTest, HijackPassesThroughBeforeAnythingIsWritten) {
  Router router;
  router.Use(Compress(5));
  router.Get("/raw", [](ResponseWriter& w, Request&) {
    auto conn = w.Hijack();
    ASSERT_TRUE(conn);
    const std::string reply = "raw bytes";
    ASSERT_EQ(::send(conn->Fd(), reply.data(), reply.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(reply.size()));
  });
  router.Get("/late", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write("x");
    EXPECT_EQ(w.Hijack(), nullptr);
  });
  TestServer srv(router.AsHandler());
  RawClient c(srv.port());
  ASSERT_TRUE(c.Send(GetRequest(srv.host(), "/raw", "Accept-Encoding: gzip\r\n")));
  EXPECT_EQ(c.ReadUntil("bytes"), "raw bytes");
  // The hijacked socket closes once the handler drops the connection, with no HTTP framing added.
  EXPECT_TRUE(c.ReadsEof());
  Response late = Fetch(srv.port(), GetRequest(srv.host(), "/late", "Accept-Encoding: gzip\r\n"));
  EXPECT_EQ(Gunzip(late.body), "x");
}

// Keeps what the middleware hands on, so that responses can be compressed
// one after another on the test's own thread.
class Captured final : public ResponseWriter {
 public:
  Headers& Header() override { return headers; }
  // Only the first status sticks, so a later WriteHeader cannot change it.
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  bool Write(std::string_view data) override {
    // A write before any status implies 200.
    if (status == 0) status = 200;
    body.append(data);
    return true;
  }
  bool Flush() override { return true; }
  std::unique_ptr<HijackedConn> Hijack() override { return nullptr; }
  bool StayOpen() override { return true; }

  Headers headers;
  int status = 0;
  std::string body;
};

// What a new deflate stream makes of `data` written in one piece.
std::string FreshGzip(std::string_view data, int level) {
  z_stream zs{};
  // Window bits of 15+16 make zlib write a gzip header and trailer, the format the middleware is
  // expected to send.
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound plus some slack leaves room for the whole output, so one Z_FINISH call completes
  // it.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // Feeding the data in one piece and then finishing gives the bytes a new stream makes, with no
  // flush points inside.
  deflate(&zs, Z_NO_FLUSH);
  deflate(&zs, Z_FINISH);
  // Trims the buffer to the bytes deflate actually wrote.
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

// Runs a handler on the calling thread with gzip accepted, checks that it compressed, and returns
// the compressed bytes unchanged for exact comparison.
std::string Serve(const Handler& h) {
  Request r;
  r.method = "GET";
  r.headers.Set("Accept-Encoding", "gzip");
  Captured w;
  h(w, r);
  EXPECT_EQ(w.headers.Get("Content-Encoding"), "gzip");
  return w.body;
}

// Responses on one thread share a compressor: each must still come out as
// a new stream would make it, after a response that was abandoned half way,
// at another level, and while another response holds the compressor.
TEST(CompressTest, EachResponseIsANewStreamWhateverCameBefore) {
  // Rows that differ give the compressor a varied history, so any state left over from an earlier
  // response would change the output bytes.
  std::string page = "<!DOCTYPE html><html><body>";
  for (int i = 0; i < 400; ++i)
    page += "<p id=\"row-" + std::to_string(i) + "\">call " + std::to_string(i * 37) + "</p>";
  const std::string other = "console.log(" + std::string(3000, '7') + ");";
  auto writing = [](const std::string& body) {
    // The handler keeps a reference to the body, so the strings must outlive the handlers, as they
    // do here.
    return [&body](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.Write(body);
    };
  };
  const Handler level5 = Compress(5)(writing(page));
  const Handler level9 = Compress(9)(writing(page));
  const Handler other5 = Compress(5)(writing(other));
  // Throws after a large write, leaving a response abandoned in the middle of its compression.
  const Handler abandoned = Compress(5)([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/plain");
    w.Write(other + page + other);
    throw AbortHandler();
  });
  // Serves `page` while, half way through, a second response is served whole.
  std::string inner;
  // Serves a whole second response between its two writes, while this response is still
  // compressing.
  const Handler overlapping = Compress(5)([&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Write(page.substr(0, page.size() / 2));
    inner = Serve(other5);
    w.Write(page.substr(page.size() / 2));
  });

  const std::string page5 = FreshGzip(page, 5);
  // Exact byte equality with a fresh stream is checked after each kind of earlier use: another
  // body, an abandoned response, level 9, and an overlapping response.
  EXPECT_EQ(Serve(level5), page5);
  EXPECT_EQ(Serve(other5), FreshGzip(other, 5));
  EXPECT_EQ(Serve(level5), page5);
  {
    Request r;
    r.method = "GET";
    r.headers.Set("Accept-Encoding", "gzip");
    Captured w;
    EXPECT_THROW(abandoned(w, r), AbortHandler);
  }
  EXPECT_EQ(Serve(level5), page5);
  EXPECT_EQ(Serve(level9), FreshGzip(page, 9));
  EXPECT_EQ(Serve(level5), page5);
  // The outer response is checked only by its decoded content, while the one served inside it must
  // match a fresh stream byte for byte.
  EXPECT_EQ(Gunzip(Serve(overlapping)), page);
  EXPECT_EQ(inner, FreshGzip(other, 5));
  EXPECT_EQ(Serve(level5), page5);
}

}  // namespace
}  // namespace quendra::server::testing
