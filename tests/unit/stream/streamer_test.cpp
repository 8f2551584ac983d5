// The ingest streamer: wire format and its conversation with a loopback peer.

#include <gtest/gtest.h>

#include <future>

#include "base/context.h"
#include "stream/streamer.h"
#include "unit/ws/test_server.h"

namespace quendra::stream {
namespace {

using base::Context;
using testing::RawConn;
using testing::RawServer;
using testing::WireFrame;

// An empty token or project id means the matching header is left out of the handshake.
Config Cfg(std::string url, std::string session, std::string token = "", std::string project = "") {
  Config c;
  c.url = std::move(url);
  c.session_id = std::move(session);
  c.auth_token = std::move(token);
  c.project_id = std::move(project);
  return c;
}

// Reads n bytes starting at `at` as a little-endian unsigned number, from the highest byte down.
// For example, bytes 40 01 give first v=0x01, then v=0x0140, which is 320.
uint64_t LE(const std::string& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}

// Frame layout: byte 0 is 1, byte 1 is the source code, bytes 2 to 9 are the timestamp in
// nanoseconds, bytes 10 to 13 are the sample count, bytes 14 and 15 are zero, then two bytes per
// sample. That gives 16 + 320 × 2 = 656 bytes.
TEST(IngestFrameTest, HeaderBytesFor320Samples) {
  capture::Frame f;
  // The samples run from -16000 to 15900 in steps of 100, all within int16.
  for (int i = 0; i < 320; ++i) f.samples.push_back(static_cast<int16_t>(i * 100 - 16000));
  f.source = "mic";
  const int64_t ns = 1'733'999'123'456'789'012;
  f.timestamp = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns)));
  const std::string b = EncodeFrame(f);
  ASSERT_EQ(b.size(), 656u);
  EXPECT_EQ(static_cast<uint8_t>(b[0]), 1);
  EXPECT_EQ(static_cast<uint8_t>(b[1]), 0);
  EXPECT_EQ(static_cast<int64_t>(LE(b, 2, 8)), ns);
  EXPECT_EQ(LE(b, 10, 4), 320u);
  EXPECT_EQ(b[14], 0);
  EXPECT_EQ(b[15], 0);
  for (int i = 0; i < 320; ++i) {
    EXPECT_EQ(static_cast<int16_t>(LE(b, 16 + 2 * i, 2)), f.samples[i]) << i;
  }
}

// Labels map regardless of case: "mic", "input" and "Microphone" give 0; "system" and "OUTPUT"
// give 1; anything else, including empty, gives 255.
TEST(IngestFrameTest, SourceCodes) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"mic", 0},    {"input", 0},   {"Microphone", 0}, {"system", 1},        {"System", 1},
      {"OUTPUT", 1}, {"mixed", 255}, {"", 255},         {"sck-capture", 255},
  };
  for (const auto& [label, code] : cases) {
    EXPECT_EQ(mapSource(label), code) << label;
    // The same code must also appear as byte 1 of an encoded frame.
    capture::Frame f{{7}, {}, label};
    const std::string b = EncodeFrame(f);
    EXPECT_EQ(static_cast<uint8_t>(b[1]), code) << label;
    EXPECT_EQ(static_cast<uint8_t>(b[0]), 1);
  }
}

TEST(IngestStreamerTest, NewValidatesAndDefaults) {
  // The url is checked before the session id, so a missing url is reported first.
  EXPECT_EQ(New(Cfg("", "s")).err.text(), "stream websocket url is required");
  EXPECT_EQ(New(Cfg("ws://x/", "")).err.text(), "session id is required");
  auto [s, err] = New(Cfg("ws://x/", "s"));
  ASSERT_FALSE(err);
  // When the config leaves them unset, the sample rate defaults to 16000 and there is one channel.
  EXPECT_EQ(s->config().sample_rate, 16000);
  EXPECT_EQ(s->config().channels, 1);
}

struct Seen {
  int connections = 0;
  std::string request;
  std::vector<WireFrame> frames;
};

// The conversation as the ingest service sees it, with and without token and
// project id.
TEST(IngestStreamerTest, ConversationOnTheWire) {
  struct Case {
    const char* name;
    std::string token;
    std::string project;
    std::string start;
  };
  const std::vector<Case> cases = {
      {"token and project", "tok123", "proj-7",
       R"({"channels":2,"encoding":"pcm_s16le","project_id":"proj-7","sample_rate":48000,"session_id":"sess-1","type":"start"})"},
      {"neither", "", "",
       R"({"channels":2,"encoding":"pcm_s16le","sample_rate":48000,"session_id":"sess-1","type":"start"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<Seen> seen_p;
    Seen seen;
    // The callback captures seen and seen_p by reference, so it must finish before they go out of
    // scope; the test waits on the future before leaving each iteration.
    RawServer server([&](RawConn& c) {
      seen.connections++;
      auto req = c.ReadRequest();
      if (!req) return;
      seen.request = *req;
      c.Write(testing::AcceptResponse(*req));
      while (auto f = c.ReadFrame()) {
        seen.frames.push_back(*f);
        if (f->opcode == 8) break;
      }
      seen_p.set_value(seen);
      c.WaitForEof();
    });
    Config cfg = Cfg(server.Url("/ingest"), "sess-1", tc.token, tc.project);
    cfg.sample_rate = 48000;
    cfg.channels = 2;
    cfg.headers = {{"cookie", "quendra.sid=z"}};
    auto [s, err] = New(cfg);
    ASSERT_FALSE(err);
    capture::Frame frame{{1, 2, 3}, {}, "system"};
    // Sending before Start is refused, and nothing reaches the wire.
    EXPECT_EQ(s->Send(Context::Background(), frame).text(), "streamer not started");
    ASSERT_FALSE(s->Start(Context::Background()));
    ASSERT_FALSE(s->Start(Context::Background()));
    // A frame with no samples returns no error and sends nothing; only one binary frame is
    // expected below.
    EXPECT_FALSE(s->Send(Context::Background(), capture::Frame{}));
    ASSERT_FALSE(s->Send(Context::Background(), frame));
    ASSERT_FALSE(s->Stop(Context::Background()));
    EXPECT_FALSE(s->Stop(Context::Background()));
    EXPECT_EQ(s->Send(Context::Background(), frame).text(), "streamer not started");

    Seen got = seen_p.get_future().get();
    EXPECT_EQ(got.connections, 1);
    // Each header must appear in full exactly when its value is non-empty, and its name must not
    // appear at all otherwise.
    const bool auth = got.request.find("\r\nAuthorization: Bearer tok123\r\n") != std::string::npos;
    const bool project = got.request.find("\r\nX-Quendra-Project: proj-7\r\n") != std::string::npos;
    EXPECT_EQ(auth, !tc.token.empty()) << got.request;
    EXPECT_EQ(project, !tc.project.empty()) << got.request;
    EXPECT_EQ(got.request.find("Authorization") != std::string::npos, !tc.token.empty());
    EXPECT_EQ(got.request.find("X-Quendra-Project") != std::string::npos, !tc.project.empty());
    EXPECT_NE(got.request.find("\r\nCookie: quendra.sid=z\r\n"), std::string::npos);
    // Start, one audio frame, stop, then close. The stop message carries the session id, unlike
    // the realtime stop.
    ASSERT_EQ(got.frames.size(), 4u);
    EXPECT_EQ(got.frames[0].opcode, 1);
    EXPECT_EQ(got.frames[0].payload, tc.start);
    EXPECT_EQ(got.frames[1].opcode, 2);
    EXPECT_EQ(got.frames[1].payload, EncodeFrame(frame));
    EXPECT_EQ(got.frames[2].payload, R"({"session_id":"sess-1","type":"stop"})");
    EXPECT_EQ(got.frames[3].opcode, 8);
    EXPECT_EQ(got.frames[3].payload, std::string("\x03\xe8", 2) + "client shutdown");
  }
}

// Unlike the realtime streamer, the dial error comes back without any added prefix.
TEST(IngestStreamerTest, DialErrorIsAnsweredAsItIs) {
  int port;
  {
    RawServer gone([](RawConn&) {});
    port = gone.port();
  }
  auto [s, err] = New(Cfg("ws://127.0.0.1:" + std::to_string(port) + "/", "s"));
  ASSERT_FALSE(err);
  Error e = s->Start(Context::Background());
  EXPECT_EQ(e.text().rfind("dial: ", 0), 0u) << e.text();
  EXPECT_EQ(s->Send(Context::Background(), capture::Frame{{1}, {}, "mic"}).text(),
            "streamer not started");
}

// A peer that went away shows only as a failed write.
TEST(IngestStreamerTest, BrokenConnectionShowsAsFailedSend) {
  // The server reads the start frame, then shuts the connection down and signals the test.
  std::promise<void> gone;
  RawServer server([&](RawConn& c) {
    auto req = c.ReadRequest();
    if (!req) return;
    c.Write(testing::AcceptResponse(*req));
    c.ReadFrame();  // start
    c.Shutdown();
    gone.set_value();
  });
  auto [s, err] = New(Cfg(server.Url(), "s"));
  ASSERT_FALSE(s->Start(Context::Background()));
  gone.get_future().wait();
  Error e;
  capture::Frame frame{std::vector<int16_t>(320, 5), std::chrono::system_clock::now(), "mic"};
  // The first writes may still land in the socket buffer; the reset comes back.
  for (int i = 0; i < 1000 && !e; ++i) e = s->Send(Context::Background(), frame);
  EXPECT_TRUE(e);
  // Once a write has failed, every later Send fails too, even with no new attempt on the socket.
  EXPECT_TRUE(s->Send(Context::Background(), frame)) << "write errors are sticky";
  s->Stop(Context::Background());
}

}  // namespace
}  // namespace quendra::stream
