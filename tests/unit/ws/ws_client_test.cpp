// The WebSocket client against raw loopback peers, plain and TLS.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "net/ws/conn.h"
#include "unit/ws/test_server.h"

namespace quendra::net::ws {
namespace {

using base::Context;
using testing::RawConn;
using testing::RawServer;
using testing::TestCa;
using testing::WireFrame;

// One CA per test process; every TLS test trusts it. It goes, with its
// folder, when the process ends.
TestCa& Ca() {
  // The member ca is built before the constructor body runs, so Trust acts on a finished CA. As a
  // function-local static, this happens once, on first use, even if several threads call Ca at the
  // same time.
  static struct Trusted {
    Trusted() { ca.Trust(); }
    TestCa ca;
  } trusted;
  return trusted.ca;
}

// Each TLS call issues a new certificate under the same file names. This is harmless for servers
// already running, since RawServer loads the files in its constructor.
std::optional<testing::ServerCert> CertFor(bool tls, const std::string& name = "localhost") {
  if (!tls) return std::nullopt;
  return Ca().Issue(name);
}

// Answers the handshake; false when the client went away first.
bool Accept(RawConn& c) {
  // ReadRequest stops exactly at the blank line, so frames the client sends next are still there
  // for ReadFrame.
  auto req = c.ReadRequest();
  return req && c.Write(testing::AcceptResponse(*req));
}

// Byte i is (i*31+7) & 0xFF, e.g. 7, 38, 69 for i = 0, 1, 2. Because 31 is odd, the bytes repeat
// only every 256 positions, so a chunk shifted by any amount not a multiple of 256 shows up as a
// mismatch.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return s;
}

// The header of one unmasked server frame announcing `len` payload bytes, in
// the shortest length form.
std::string FrameHeader(uint8_t byte0, uint64_t len) {
  // The mask bit is never set, so byte1 is the length or its marker. For example, 70000 (0x11170)
  // becomes 0x7F then 00 00 00 00 00 01 11 70. It builds only the header, so tests can announce a
  // length without sending the payload.
  std::string h(1, static_cast<char>(byte0));
  if (len <= 125) {
    h += static_cast<char>(len);
  } else if (len <= 65535) {
    h += '\x7e';
    h += static_cast<char>(len >> 8);
    h += static_cast<char>(len & 0xFF);
  } else {
    h += '\x7f';
    for (int i = 7; i >= 0; --i) h += static_cast<char>((len >> (8 * i)) & 0xFF);
  }
  return h;
}

std::string FrameBytes(uint8_t byte0, std::string_view payload) {
  return FrameHeader(byte0, payload.size()) + std::string(payload);
}

// FIN bit of byte0, ORed with an opcode. An opcode alone gives a non-final fragment, so
// FrameBytes(kText, x) opens a fragmented message.
constexpr uint8_t kFin = 0x80;

// Reads frames until the client's close frame (or the end of the stream);
// every frame seen, the close last.
std::vector<WireFrame> FramesUntilClose(RawConn& c) {
  // The close frame, if any, is the last element. A stream that ends first returns what was read.
  std::vector<WireFrame> got;
  while (auto f = c.ReadFrame()) {
    got.push_back(*f);
    if (f->opcode == kClose) break;
  }
  return got;
}

// The parameter selects TLS when true and plain TCP when false.
class WsTransportTest : public ::testing::TestWithParam<bool> {};

// Each length form, both directions: client frames are masked with FIN set
// and use the shortest length form; server frames of every form read back.
TEST_P(WsTransportTest, PayloadLengthFormsBothWays) {
  const bool tls = GetParam();
  // Each size sits on a length-form boundary: 125 is the largest inline length, 126 and 65535
  // bound the 2-byte form, and 65536 is the smallest 8-byte one.
  const std::vector<size_t> sizes = {0, 125, 126, 65535, 65536};
  std::promise<std::vector<WireFrame>> frames;
  RawServer server(
      [&](RawConn& c) {
        if (!Accept(c)) return;
        std::vector<WireFrame> got;
        for (size_t i = 0; i < sizes.size(); ++i) {
          auto f = c.ReadFrame();
          if (!f) break;
          got.push_back(*f);
          // Echoing through WriteFrame sends each size back in its own shortest form, so the
          // client reads every form too.
          c.WriteFrame(kBinary, f->payload);
        }
        // Set before WaitForEof, so the test thread can check results while the handler waits for
        // the client to go.
        frames.set_value(std::move(got));
        c.WaitForEof();
      },
      CertFor(tls));
  // conn is declared after server and so is destroyed first. That ends the handler's WaitForEof
  // and lets ~RawServer's join finish.
  auto [conn, err] = Dial(Context::Background(), server.Url());
  ASSERT_FALSE(err) << err.text();
  for (size_t n : sizes) {
    const std::string payload = Pattern(n);
    // The copy detects WriteBinary masking the caller's buffer in place.
    const std::string copy = payload;
    ASSERT_FALSE(conn->WriteBinary(Context::Background(), payload)) << n;
    EXPECT_EQ(payload, copy) << "caller's bytes changed";
    ReadResult r = conn->Read(Context::Background());
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.opcode, kBinary);
    EXPECT_EQ(r.payload, payload) << n;
  }
  const std::vector<WireFrame> seen = frames.get_future().get();
  ASSERT_EQ(seen.size(), sizes.size());
  // Expected byte1 is the mask bit 0x80 ORed with the length or its marker: 0x80|126 = 0xFE and
  // 0x80|127 = 0xFF.
  const std::map<size_t, uint8_t> len_byte = {
      {0, 0x80}, {125, 0x80 | 125}, {126, 0xFE}, {65535, 0xFE}, {65536, 0xFF}};
  for (size_t i = 0; i < sizes.size(); ++i) {
    // 0x82 is FIN plus the binary opcode 2.
    EXPECT_EQ(seen[i].byte0, 0x82) << sizes[i];
    EXPECT_TRUE(seen[i].masked);
    EXPECT_EQ(seen[i].byte1, len_byte.at(sizes[i])) << sizes[i];
    EXPECT_EQ(seen[i].length, sizes[i]);
    EXPECT_EQ(seen[i].payload, Pattern(sizes[i]));
  }
}

// A frame sent in the same segment as the 101 is not lost.
TEST_P(WsTransportTest, FrameInSameSegmentAsUpgradeIsKept) {
  RawServer server(
      [](RawConn& c) {
        auto req = c.ReadRequest();
        if (!req) return;
        std::string bytes = testing::AcceptResponse(*req);
        // A final text frame with a 5-byte payload, 7 bytes in all, written in the same call as
        // the 101 answer so the client receives it together with the response head.
        bytes += std::string("\x81\x05hello", 7);
        c.Write(bytes);
        c.WaitForEof();
      },
      CertFor(GetParam()));
  auto [conn, err] = Dial(Context::Background(), server.Url());
  ASSERT_FALSE(err) << err.text();
  ReadResult r = conn->Read(Context::Background());
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.opcode, kText);
  EXPECT_EQ(r.payload, "hello");
}

// Pings are answered with the same payload and never surface; pongs are
// swallowed.
TEST_P(WsTransportTest, PingAnsweredPongSwallowed) {
  std::promise<std::optional<WireFrame>> pong;
  RawServer server(
      [&](RawConn& c) {
        if (!Accept(c)) return;
        c.WriteFrame(kPing, "are you there");
        // Blocks until the pong arrives, and the pong and text below are sent only afterwards. So
        // the client's Read must answer the ping while still waiting for a data frame.
        pong.set_value(c.ReadFrame());
        c.WriteFrame(kPong, "unsolicited");
        c.WriteFrame(kText, "after");
        c.WaitForEof();
      },
      CertFor(GetParam()));
  auto [conn, err] = Dial(Context::Background(), server.Url());
  ASSERT_FALSE(err) << err.text();
  ReadResult r = conn->Read(Context::Background());
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.opcode, kText);
  EXPECT_EQ(r.payload, "after");
  auto f = pong.get_future().get();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opcode, kPong);
  EXPECT_TRUE(f->masked);
  EXPECT_EQ(f->payload, "are you there");
}

// A close from the server: answered with 1000, surfaced as opcode 8 + EOF,
// and the connection refuses further writes.
TEST_P(WsTransportTest, ServerCloseIsAnsweredAndSurfacesAsEof) {
  std::promise<std::optional<WireFrame>> reply;
  std::promise<bool> eof;
  RawServer server(
      [&](RawConn& c) {
        if (!Accept(c)) return;
        // The close payload is a two-byte code followed by the reason "bye".
        c.WriteFrame(kClose, std::string("\x03\xe9", 2) + "bye");
        reply.set_value(c.ReadFrame());
        eof.set_value(c.WaitForEof());
      },
      CertFor(GetParam()));
  auto [conn, err] = Dial(Context::Background(), server.Url());
  ASSERT_FALSE(err) << err.text();
  ReadResult r = conn->Read(Context::Background());
  EXPECT_EQ(r.opcode, kClose);
  EXPECT_EQ(r.payload, std::string("\x03\xe9", 2) + "bye");
  EXPECT_TRUE(r.err.IsEof());
  EXPECT_EQ(r.err.text(), "EOF");
  auto f = reply.get_future().get();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opcode, kClose);
  // The reply carries the code 1000, two bytes big-endian 0x03E8, and no reason.
  EXPECT_EQ(f->payload, std::string("\x03\xe8", 2));
  EXPECT_TRUE(eof.get_future().get());

  Error w = conn->WriteText(Context::Background(), "late");
  EXPECT_EQ(w.text(), "EOF");
  EXPECT_FALSE(conn->Close(1000, "again"));
}

// Close sends one close frame with code and reason; a second Close sends
// nothing and answers no error; writes after Close answer EOF.
TEST_P(WsTransportTest, CloseOnceThenEof) {
  std::promise<std::vector<WireFrame>> frames;
  RawServer server(
      [&](RawConn& c) {
        if (!Accept(c)) return;
        std::vector<WireFrame> got;
        while (auto f = c.ReadFrame()) got.push_back(*f);
        frames.set_value(got);
      },
      CertFor(GetParam()));
  auto [conn, err] = Dial(Context::Background(), server.Url());
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(conn->Close(1000, "client shutdown"));
  EXPECT_FALSE(conn->Close(1002, "second"));
  EXPECT_EQ(conn->WriteBinary(Context::Background(), "x").text(), "EOF");
  auto got = frames.get_future().get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].opcode, kClose);
  EXPECT_EQ(got[0].payload, std::string("\x03\xe8", 2) + "client shutdown");
}

// Many writers at once, while a reader reads on its own thread: every frame
// arrives whole and in each writer's order, and the reader sees every frame
// the server sent (with TLS this has reader and writers share one session).
TEST_P(WsTransportTest, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kFrames = 60;
  constexpr int kServerFrames = 300;
  std::promise<std::vector<WireFrame>> frames;
  RawServer server(
      [&](RawConn& c) {
        if (!Accept(c)) return;
        // About 300 KB goes out before the handler reads anything. Without the client's reader
        // thread draining it, the server's writes and the client's writers could both block on
        // full buffers.
        for (int i = 0; i < kServerFrames; ++i)
          c.WriteFrame(kText, "server-" + std::to_string(i) + std::string(1000, '.'));
        std::vector<WireFrame> got;
        for (int i = 0; i < kThreads * kFrames; ++i) {
          auto f = c.ReadFrame();
          if (!f) break;
          got.push_back(std::move(*f));
        }
        frames.set_value(std::move(got));
        c.WaitForEof();
      },
      CertFor(GetParam()));
  auto [conn, err] = Dial(Context::Background(), server.Url());
  ASSERT_FALSE(err) << err.text();
  auto body = [](int t, int i) {
    // Sizes cross every length form; the content names writer and sequence.
    size_t n = static_cast<size_t>((t * 7919 + i * 104729) % 70000) + 8;
    std::string s = std::to_string(t) + ":" + std::to_string(i) + ":";
    s.resize(n, static_cast<char>('a' + t));
    return s;
  };
  std::vector<std::string> read_back;
  std::thread reader([&, c = conn] {
    for (int i = 0; i < kServerFrames; ++i) {
      ReadResult r = c->Read(Context::Background());
      if (r.err) break;
      read_back.push_back(r.payload);
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t, c = conn] {
      for (int i = 0; i < kFrames; ++i) {
        // WriteBinary returns an Error that tests true on failure.
        if (c->WriteBinary(Context::Background(), body(t, i))) failures++;
      }
    });
  }
  for (auto& w : writers) w.join();
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(read_back.size(), static_cast<size_t>(kServerFrames));
  for (int i = 0; i < kServerFrames; ++i) {
    EXPECT_EQ(read_back[i], "server-" + std::to_string(i) + std::string(1000, '.'));
  }
  auto got = frames.get_future().get();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kFrames));
  std::map<int, int> next;
  for (const auto& f : got) {
    // stoi stops at the first ':', giving the writer number. The substring after that ':' starts
    // with the sequence number.
    int t = std::stoi(f.payload);
    int i = std::stoi(f.payload.substr(f.payload.find(':') + 1));
    // next[t] starts at 0, so each writer's frames must arrive as 0, 1, 2, … with no gap or swap.
    EXPECT_EQ(i, next[t]++) << "writer " << t << " out of order";
    EXPECT_EQ(f.payload, body(t, i));
  }
}

// Fragmented messages come back whole, text and binary, with pings and pongs
// between the fragments answered and swallowed, and the bytes split across
// many reads (tiny writes for the headers, a fragment far beyond the read
// buffer, a masked fragment).
TEST_P(WsTransportTest, FragmentedMessagesAreReassembled) {
  // 70000 bytes forces the 8-byte length form for one fragment.
  const std::string big = Pattern(70000);
  std::string masked_part = "tail";
  const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
  for (size_t i = 0; i < masked_part.size(); ++i)
    masked_part[i] = static_cast<char>(masked_part[i] ^ key[i & 3]);
  std::string masked_frame = "\x80\x84";  // final continuation, masked, 4 bytes
  masked_frame += std::string(reinterpret_cast<const char*>(key), 4) + masked_part;

  // The text message spans three fragments with a ping and a pong between them. The binary message
  // spans four: an empty continuation and the masked final one come last before the unfragmented
  // "single".
  const std::vector<std::string> wire = {
      FrameBytes(kText, R"({"type":"trans)"),
      FrameBytes(kFin | kPing, "between"),
      FrameBytes(kContinuation, "cript\",\"text\":\"h"),
      FrameBytes(kFin | kPong, "ignored"),
      FrameBytes(kFin | kContinuation, "i\"}"),
      FrameBytes(kBinary, "head-"),
      FrameBytes(kContinuation, big),
      FrameBytes(kContinuation, ""),
      masked_frame,
      FrameBytes(kFin | kText, "single"),
  };
  std::promise<std::optional<WireFrame>> pong;
  RawServer server(
      [&](RawConn& c) {
        if (!Accept(c)) return;
        std::string all;
        for (const auto& w : wire) all += w;
        // The first bytes a few at a time, so frame headers straddle reads.
        size_t pos = 0;
        // step cycles 1, 2, …, 7, 1, …, so chunks start at 0, 1, 3, 6, 10, 15, 21, 28, 29, … until
        // pos reaches 120. The 1 ms pause keeps the chunks apart on the wire.
        for (size_t step = 1; pos < 120; pos += step, step = step % 7 + 1) {
          c.Write(std::string_view(all).substr(pos, step));
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        c.Write(std::string_view(all).substr(pos));
        // Only the ping "between" should be answered; a pong for "ignored" would show up here
        // instead.
        pong.set_value(c.ReadFrame());
        c.WaitForEof();
      },
      CertFor(GetParam()));
  auto [conn, err] = Dial(Context::Background(), server.Url());
  ASSERT_FALSE(err) << err.text();
  const std::vector<std::pair<int, std::string>> want = {
      {kText, R"({"type":"transcript","text":"hi"})"},
      {kBinary, "head-" + big + "tail"},
      {kText, "single"},
  };
  for (const auto& [op, payload] : want) {
    ReadResult r = conn->Read(Context::Background());
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.opcode, op);
    // Sizes are compared first, and the contents only as a boolean, so a failure doesn't print the
    // 70 KB payload.
    EXPECT_EQ(r.payload.size(), payload.size());
    EXPECT_TRUE(r.payload == payload) << "payload differs";
  }
  auto f = pong.get_future().get();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opcode, kPong);
  EXPECT_EQ(f->payload, "between");
}

// A length beyond the limit fails the connection (close 1009) at once,
// before any payload is read or allocated.
TEST_P(WsTransportTest, OversizedLengthRefused) {
  std::promise<std::optional<WireFrame>> reply;
  RawServer server(
      [&](RawConn& c) {
        if (!Accept(c)) return;
        // 2^40 bytes announced, none sent.
        c.Write(std::string("\x82\x7f\x00\x00\x01\x00\x00\x00\x00\x00", 10));
        // The first frame the client sends back should be its close; no payload bytes follow the
        // header.
        reply.set_value(c.ReadFrame());
        c.WaitForEof();
      },
      CertFor(GetParam()));
  auto [conn, err] = Dial(Context::Background(), server.Url());
  ASSERT_FALSE(err) << err.text();
  ReadResult r = conn->Read(Context::Background());
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.text().find("exceeds the limit"), std::string::npos) << r.err.text();
  EXPECT_TRUE(r.payload.empty());
  auto f = reply.get_future().get();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opcode, kClose);
  EXPECT_EQ(f->payload.substr(0, 2), std::string("\x03\xf1", 2));  // 1009
}

// Frames that break the protocol fail the connection with close 1002 before
// their payload is read: a control frame over 125 bytes (a 126-byte ping
// gets no pong; a 100 MiB one is never read), a fragmented control frame, and
// fragments out of order. A message whose fragments together pass the limit
// fails it with 1009.
TEST(WsFramesTest, ProtocolViolationsFailTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;  // after the handshake; the server sends nothing more
    std::string want_err;
    std::string want_code;
  };
  // Close codes as two big-endian bytes: 0x03EA = 1002 and 0x03F1 = 1009.
  const std::string k1002("\x03\xea", 2);
  const std::string k1009("\x03\xf1", 2);
  // In the last case, 10 bytes plus kMaxMessageSize-5 is five over the limit, and only the header
  // is sent. So the client must refuse from the declared length alone.
  const std::vector<Case> cases = {
      {"126-byte ping", FrameBytes(kFin | kPing, std::string(126, 'p')),
       "websocket: control frame longer than 125 bytes", k1002},
      {"100 MiB ping, header only", FrameHeader(kFin | kPing, uint64_t{100} << 20),
       "websocket: control frame longer than 125 bytes", k1002},
      {"126-byte close",
       FrameBytes(kFin | kClose, std::string("\x03\xe8", 2) + std::string(124, 'c')),
       "websocket: control frame longer than 125 bytes", k1002},
      {"fragmented ping", FrameBytes(kPing, "p"), "websocket: fragmented control frame", k1002},
      {"continuation first", FrameBytes(kFin | kContinuation, "orphan"),
       "websocket: continuation frame without a message to continue", k1002},
      {"text inside a fragmented text", FrameBytes(kText, "a") + FrameBytes(kFin | kText, "b"),
       "websocket: new message before the fragmented one ended", k1002},
      {"binary inside a fragmented text", FrameBytes(kText, "a") + FrameBytes(kFin | kBinary, "b"),
       "websocket: new message before the fragmented one ended", k1002},
      {"fragments past the limit",
       FrameBytes(kText, "0123456789") + FrameHeader(kContinuation, kMaxMessageSize - 5),
       "websocket: message of 10 + " + std::to_string(kMaxMessageSize - 5) +
           " bytes exceeds the limit of " + std::to_string(kMaxMessageSize) + " bytes",
       k1009},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::promise<std::vector<WireFrame>> seen;
    // A fresh server per case. The lambda captures tc by reference, which holds because the server
    // is destroyed at the end of the iteration.
    RawServer server([&](RawConn& c) {
      if (!Accept(c)) return;
      c.Write(tc.bytes);
      seen.set_value(FramesUntilClose(c));
      c.WaitForEof();
    });
    auto [conn, err] = Dial(Context::Background(), server.Url());
    ASSERT_FALSE(err) << err.text();
    // The deadline only bounds a client that waits for more instead.
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(10));
    ReadResult r = conn->Read(ctx);
    cancel();
    EXPECT_EQ(r.err.text(), tc.want_err);
    EXPECT_TRUE(r.payload.empty());
    conn->Close(1000, "");  // does nothing when the read closed it, as it should
    const std::vector<WireFrame> got = seen.get_future().get();
    ASSERT_EQ(got.size(), 1u) << "only the close frame, no pong";
    EXPECT_EQ(got[0].opcode, kClose);
    EXPECT_EQ(got[0].payload.substr(0, 2), tc.want_code);
    // A connection failed by a protocol error refuses later writes just as one closed on purpose
    // does.
    EXPECT_EQ(conn->WriteText(Context::Background(), "late").text(), "EOF");
  }
}

// The largest ping the protocol allows is still answered in full.
TEST(WsFramesTest, PingOf125BytesIsAnswered) {
  // 125 bytes is the largest payload a control frame may carry.
  const std::string payload = Pattern(125);
  std::promise<std::optional<WireFrame>> pong;
  RawServer server([&](RawConn& c) {
    if (!Accept(c)) return;
    // The text frame after the ping shows Read went on past the ping instead of failing.
    c.Write(FrameBytes(kFin | kPing, payload) + FrameBytes(kFin | kText, "after"));
    pong.set_value(c.ReadFrame());
    c.WaitForEof();
  });
  auto [conn, err] = Dial(Context::Background(), server.Url());
  ASSERT_FALSE(err) << err.text();
  ReadResult r = conn->Read(Context::Background());
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.payload, "after");
  auto f = pong.get_future().get();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->opcode, kPong);
  EXPECT_EQ(f->payload, payload);
}

// A stream that ends between two fragments is cut short, not a clean end.
TEST(WsFramesTest, EndOfStreamInsideAFragmentedMessage) {
  RawServer server([](RawConn& c) {
    if (!Accept(c)) return;
    // A first fragment without FIN, then end of stream. Read must report it as cut short, not as
    // the plain "EOF" of a closed connection.
    c.Write(FrameBytes(kText, "half"));
    c.Shutdown();
  });
  auto [conn, err] = Dial(Context::Background(), server.Url());
  ASSERT_FALSE(err) << err.text();
  ReadResult r = conn->Read(Context::Background());
  EXPECT_EQ(r.err.text(), "unexpected EOF");
  EXPECT_TRUE(r.payload.empty());
}

// Plain and Tls become part of each parameterised test's name.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsTransportTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Tls" : "Plain";
                         });

TEST(WsFramesTest, ReservedOpcodesSurfaceAsIs) {
  RawServer server([](RawConn& c) {
    if (!Accept(c)) return;
    // fin=false makes this the first fragment; the continuation below completes the message.
    c.WriteFrame(kText, "part one", /*fin=*/false);
    c.WriteFrame(kContinuation, " part two");
    // Opcode 3 is an unassigned data opcode and 11 an unassigned control one (8 and up). The
    // client returns them unchanged rather than failing.
    c.WriteFrame(3, "reserved");
    c.WriteFrame(11, "reserved control");
    c.WaitForEof();
  });
  auto [conn, err] = Dial(Context::Background(), server.Url());
  ASSERT_FALSE(err) << err.text();
  const std::vector<std::pair<int, std::string>> want = {
      {kText, "part one part two"}, {3, "reserved"}, {11, "reserved control"}};
  for (const auto& [op, text] : want) {
    ReadResult r = conn->Read(Context::Background());
    ASSERT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.opcode, op);
    EXPECT_EQ(r.payload, text);
  }
}

TEST(WsFramesTest, MaskedServerFrameIsUnmasked) {
  RawServer server([](RawConn& c) {
    if (!Accept(c)) return;
    // FIN text frame with the mask bit set and length 3, followed by key 01 02 03 04 and each
    // letter XORed with its key byte.
    std::string f = "\x81\x83";
    f += std::string("\x01\x02\x03\x04", 4);
    f += std::string{'a' ^ 1, 'b' ^ 2, 'c' ^ 3};
    c.Write(f);
    c.WaitForEof();
  });
  auto [conn, err] = Dial(Context::Background(), server.Url());
  ASSERT_FALSE(err) << err.text();
  ReadResult r = conn->Read(Context::Background());
  ASSERT_FALSE(r.err) << r.err.text();
  EXPECT_EQ(r.payload, "abc");
}

// The request as written on the wire.
TEST(WsHandshakeTest, RequestLinesAndExtraHeaders) {
  std::promise<std::string> request;
  RawServer server([&](RawConn& c) {
    auto req = c.ReadRequest();
    if (!req) return;
    request.set_value(*req);
    c.Write(testing::AcceptResponse(*req));
    c.WaitForEof();
  });
  Headers extra = {{"Cookie", {"quendra.sid=abc"}}, {"X-Multi", {"one", "two"}}};
  const std::string url =
      "ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/stream?a=1&b=two#frag";
  auto [conn, err] = Dial(Context::Background(), url, extra);
  ASSERT_FALSE(err) << err.text();
  std::string req = request.get_future().get();
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(req.substr(0, req.find("\r\n")), "GET /v1/stream?a=1&b=two HTTP/1.1");
  // The fixed lines come first, in this order.
  const std::string fixed = "GET /v1/stream?a=1&b=two HTTP/1.1\r\nHost: " + host +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  EXPECT_EQ(req.substr(0, fixed.size()), fixed);
  std::string key = testing::HeaderValue(req, "Sec-WebSocket-Key");
  // 24 characters is the base64 length of 16 random bytes: 6 groups of 4, the last padded.
  EXPECT_EQ(key.size(), 24u);
  EXPECT_NE(req.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nCookie: quendra.sid=abc\r\n"), std::string::npos);
  // A header with several values becomes one line per value, in the given order.
  EXPECT_NE(req.find("\r\nX-Multi: one\r\nX-Multi: two\r\n"), std::string::npos);
  EXPECT_EQ(req.substr(req.size() - 4), "\r\n\r\n");
}

TEST(WsHandshakeTest, EmptyPathRequestsRoot) {
  std::promise<std::string> request;
  RawServer server([&](RawConn& c) {
    auto req = c.ReadRequest();
    if (!req) return;
    request.set_value(*req);
    c.Write(testing::AcceptResponse(*req));
    c.WaitForEof();
  });
  auto [conn, err] = Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(server.port()));
  ASSERT_FALSE(err) << err.text();
  std::string req = request.get_future().get();
  EXPECT_EQ(req.substr(0, req.find("\r\n")), "GET / HTTP/1.1");
}

// Each way the server can refuse the upgrade, with the client's answer.
TEST(WsHandshakeTest, Refusals) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& req)> answer;  // bytes; then the server closes
    std::string want;                                           // error text; "" = accepted
  };
  // A correct 101 answer for the request's key, which the cases below then alter.
  auto good = [](const std::string& req) { return testing::AcceptResponse(req); };
  // The good answer with one header line replaced ("" drops it).
  auto replace_line = [good](std::string line, std::string with) {
    // Removes the first line matching line plus CRLF, including the CRLF when with is empty.
    return [good, line, with](const std::string& req) {
      std::string r = good(req);
      const size_t at = r.find(line + "\r\n");
      r.replace(at, line.size() + 2, with.empty() ? "" : with + "\r\n");
      return r;
    };
  };
  auto with_accept = [](std::string value) {
    // Sends only a status line and an accept header whose value was computed for a different key
    // than the client's random one.
    return [value](const std::string&) {
      return "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + value + "\r\n\r\n";
    };
  };
  const std::vector<Case> cases = {
      {"http10",
       [](const std::string& req) {
         std::string r = testing::AcceptResponse(req);
         // "HTTP/1.1" is 8 characters, so the rest of the answer is kept after the new version.
         return "HTTP/1.0" + r.substr(8);
       },
       "unexpected status: HTTP/1.0 101 Switching Protocols"},
      {"forbidden",
       [](const std::string&) { return std::string("HTTP/1.1 403 Forbidden  \r\n\r\n"); },
       "unexpected status: HTTP/1.1 403 Forbidden"},
      {"ok200", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\n"); },
       "unexpected status: HTTP/1.1 200 OK"},
      {"no accept",
       [](const std::string&) {
         return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
       },
       "invalid websocket accept header"},
      {"wrong accept", with_accept("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="),
       "invalid websocket accept header"},
      {"closed before status", [](const std::string&) { return std::string(); },
       "read status: EOF"},
      {"closed in headers",
       [](const std::string&) {
         return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: webs");
       },
       "read header: unexpected EOF"},
      {"lines without colon skipped",
       [](const std::string& req) {
         std::string r = testing::AcceptResponse(req);
         // The extra line goes right after the status line's CRLF.
         return r.insert(r.find("\r\n") + 2, "garbage line\r\n");
       },
       ""},
      {"accept in other letter case",
       [](const std::string& req) {
         std::string r = testing::AcceptResponse(req);
         size_t p = r.find("Accept: ") + 8;
         // Flips the case of every letter in the accept value, stopping at its CR.
         for (size_t i = p; r[i] != '\r'; ++i) {
           char& ch = r[i];
           if (ch >= 'a' && ch <= 'z')
             ch = static_cast<char>(ch - 32);
           else if (ch >= 'A' && ch <= 'Z')
             ch = static_cast<char>(ch + 32);
         }
         return r;
       },
       ""},
      {"lower-case header name",
       [&](const std::string& req) {
         std::string r = good(req);
         // 20 is the length of "Sec-WebSocket-Accept".
         r.replace(r.find("Sec-WebSocket-Accept"), 20, "sec-websocket-accept");
         return r;
       },
       ""},
      {"no upgrade header", replace_line("Upgrade: websocket", ""),
       "invalid websocket upgrade header"},
      {"upgrade to another protocol", replace_line("Upgrade: websocket", "Upgrade: h2c"),
       "invalid websocket upgrade header"},
      {"upgrade listing more than websocket",
       replace_line("Upgrade: websocket", "Upgrade: websocket, h2c"),
       "invalid websocket upgrade header"},
      {"no connection header", replace_line("Connection: Upgrade", ""),
       "invalid websocket connection header"},
      {"connection without the upgrade token",
       replace_line("Connection: Upgrade", "Connection: keep-alive"),
       "invalid websocket connection header"},
      {"upgrade as part of another token",
       replace_line("Connection: Upgrade", "Connection: upgraded"),
       "invalid websocket connection header"},
      {"upgrade and connection in other letter case",
       [&](const std::string& req) {
         std::string r = good(req);
         // 18 and 19 are the lengths of the replaced lines. The replacements add spaces around the
         // value and mix letter case.
         r.replace(r.find("Upgrade: websocket"), 18, "UPGRADE:   WebSocket ");
         r.replace(r.find("Connection: Upgrade"), 19, "connection: uPgRaDe");
         return r;
       },
       ""},
      {"upgrade token in a list and on a second line",
       [&](const std::string& req) {
         std::string r = good(req);
         // The Upgrade token appears only on a second Connection line, after a comma, with a space
         // before the comma.
         r.replace(r.find("Connection: Upgrade"), 19,
                   "Connection: keep-alive\r\nConnection: close ,Upgrade");
         return r;
       },
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawServer server([&](RawConn& c) {
      auto req = c.ReadRequest();
      if (!req) return;
      // Shutdown right after the answer lets the client see end of stream in the truncated cases.
      // WaitForEof then waits for the client to drop the connection.
      c.Write(tc.answer(*req));
      c.Shutdown();
      c.WaitForEof();
    });
    auto [conn, err] = Dial(Context::Background(), server.Url());
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_TRUE(conn);
    } else {
      EXPECT_EQ(err.text(), tc.want);
      EXPECT_FALSE(conn);
    }
  }
}

TEST(WsHandshakeTest, DialErrorsBeforeAnyConnection) {
  struct Case {
    std::string url;
    Headers headers;
    std::string want_prefix;
  };
  // Each error must appear before any connection attempt, so port 1 is never contacted.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:1/", {}, "unsupported scheme \"http\""},
      {"localhost:1", {}, "unsupported scheme \"localhost\""},
      {"ws://127.0.0.1:1/a\nb", {}, "parse url: "},
      {"ws://127.0.0.1:x/", {}, "parse url: invalid port \":x\" after host"},
      {"ws://127.0.0.1:\xff/", {}, "parse url: invalid port \":\\xff\" after host"},
      {"ws://127.0.0.1:1/", {{"X-Evil", {"a\r\nInjected: 1"}}}, "invalid header field \"X-Evil\""},
      {"ws://127.0.0.1:1/",
       {{"X-Nul", {std::string("a\0b", 3)}}},
       "invalid header field \"X-Nul\""},
      {"ws://127.0.0.1:1/", {{"Bad\nName", {"v"}}}, "invalid header field \"Bad\\nName\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto [conn, err] = Dial(Context::Background(), tc.url, tc.headers);
    EXPECT_FALSE(conn);
    EXPECT_EQ(err.text().substr(0, tc.want_prefix.size()), tc.want_prefix) << err.text();
  }
}

TEST(WsHandshakeTest, ConnectionRefusedIsDialError) {
  // Bind a port and close it so nothing listens there.
  int port;
  {
    RawServer gone([](RawConn&) {});
    port = gone.port();
  }
  auto [conn, err] = Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_FALSE(conn);
  EXPECT_EQ(err.text().rfind("dial: ", 0), 0u) << err.text();
}

// A server that accepts TCP but never answers: the context's deadline ends
// the dial with a time-out, and cancellation ends it too.
TEST(WsHandshakeTest, StalledUpgradeEndsAtDeadlineOrCancel) {
  // Each connection's handler stalls until its own release.
  std::promise<void> release[2];
  // Handlers run serially and take their index from requests, so the first connection waits on
  // released[0] and the second on released[1].
  std::shared_future<void> released[2] = {release[0].get_future().share(),
                                          release[1].get_future().share()};
  std::atomic<int> requests{0};
  std::promise<void> second_request;
  RawServer server([&](RawConn& c) {
    if (!c.ReadRequest()) return;
    int n = requests.fetch_add(1);
    // Signals only once the second request has reached the server, so the cancel lands while the
    // client waits for the status line.
    if (n == 1) second_request.set_value();
    released[n].wait();
  });
  {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    auto [conn, err] = Dial(ctx, server.Url());
    EXPECT_FALSE(conn);
    EXPECT_EQ(err.text(), "read status: context deadline exceeded");
    EXPECT_EQ(err.kind(), Error::Kind::kTimeout);
    cancel();
  }
  // The second connection's handler cannot run, and its request cannot be read, until the first
  // handler returns.
  release[0].set_value();  // the server moves on to the next connection
  {
    auto [ctx, cancel] = base::WithCancel(Context::Background());
    std::thread canceller([&, c = cancel] {
      second_request.get_future().wait();
      c();
    });
    auto [conn, err] = Dial(ctx, server.Url());
    canceller.join();
    EXPECT_FALSE(conn);
    EXPECT_EQ(err.text(), "read status: context canceled");
    EXPECT_EQ(err.kind(), Error::Kind::kCanceled);
  }
  // Lets the second handler return, so ~RawServer's join finishes.
  release[1].set_value();
}

TEST(WsTlsTest, CertificateForAnotherHostRefused) {
  // The certificate names other.example while the URL uses localhost. The client aborts the TLS
  // handshake, and Run skips that connection without calling the handler.
  RawServer server([](RawConn& c) { Accept(c); }, CertFor(true, "other.example"));
  auto [conn, err] = Dial(Context::Background(), server.Url());
  EXPECT_FALSE(conn);
  EXPECT_EQ(err.text().rfind("dial: tls: ", 0), 0u) << err.text();
  EXPECT_NE(err.text().find("mismatch"), std::string::npos) << err.text();
}

TEST(WsTlsTest, UntrustedCertificateRefused) {
  TestCa stranger;  // not in SSL_CERT_FILE
  // Ensures the trusted CA is installed, so the failure comes from an unknown issuer and not from
  // an empty trust store.
  Ca();             // the trusted one is installed
  RawServer server([](RawConn& c) { Accept(c); }, stranger.Issue("localhost"));
  auto [conn, err] = Dial(Context::Background(), server.Url());
  EXPECT_FALSE(conn);
  EXPECT_EQ(err.text().rfind("dial: tls: certificate verify failed", 0), 0u) << err.text();
}

// A peer that stops reading: a write times out, the error is sticky, and
// Close still returns; a reader blocked on another thread is woken by it.
TEST(WsStallTest, StickyWriteErrorAndCloseAgainstStalledPeer) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RawServer server([&](RawConn& c) {
    if (!Accept(c)) return;
    // The handler never reads after the handshake, so the client's writes pile up in the socket
    // buffers.
    released.wait();
  });
  auto [conn, err] = Dial(Context::Background(), server.Url());
  ASSERT_FALSE(err) << err.text();
  std::promise<ReadResult> blocked_read;
  std::thread reader([&, c = conn] { blocked_read.set_value(c->Read(Context::Background())); });

  const std::string big(1 << 20, 'x');
  Error first;
  // 1 MiB per write, each with a 100 ms deadline, repeated until one blocks past its deadline once
  // the buffers are full; 1000 tries caps the loop.
  for (int i = 0; i < 1000 && !first; ++i) {
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
    first = conn->WriteBinary(ctx, big);
    cancel();
  }
  ASSERT_TRUE(first) << "the socket buffers never filled";
  EXPECT_EQ(first.kind(), Error::Kind::kTimeout);
  // Sticky: the next write fails the same way without touching the socket.
  Error again = conn->WriteBinary(Context::Background(), "small");
  EXPECT_EQ(again.text(), first.text());

  // Close must return despite the stalled peer, and must also end the Read blocked on the other
  // thread.
  conn->Close(1000, "client shutdown");
  ReadResult r = blocked_read.get_future().get();
  reader.join();
  EXPECT_TRUE(r.err);
  // Released after the checks, so the handler returns and ~RawServer's join finishes.
  release.set_value();
}

TEST(WsHelpersTest, HostPortAndHostOnly) {
  struct Case {
    const char* url;
    const char* host_port;
    const char* host_only;
    const char* path;
    const char* query;
  };
  // A missing port defaults by scheme (80 for ws, 443 for wss). The scheme's case is not kept in
  // hostPort, the host's case is, user info is dropped, and hostOnly strips the IPv6 brackets.
  const std::vector<Case> cases = {
      {"ws://example.com/a/b?x=1&y=2", "example.com:80", "example.com", "/a/b", "x=1&y=2"},
      {"wss://example.com", "example.com:443", "example.com", "", ""},
      {"wss://example.com:8443/rt", "example.com:8443", "example.com", "/rt", ""},
      {"WS://Example.com:81", "Example.com:81", "Example.com", "", ""},
      {"ws://user:pw@host:9/p", "host:9", "host", "/p", ""},
      {"ws://[::1]:9000/p", "[::1]:9000", "::1", "/p", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    Url u;
    ASSERT_EQ(ParseUrl(tc.url, &u), "");
    EXPECT_EQ(hostPort(u), tc.host_port);
    EXPECT_EQ(hostOnly(u.host), tc.host_only);
    EXPECT_EQ(u.path, tc.path);
    EXPECT_EQ(u.raw_query, tc.query);
  }
  Url u;
  ASSERT_EQ(ParseUrl("WSS://h", &u), "");
  EXPECT_EQ(u.scheme, "wss");
}

TEST(WsHelpersTest, ComputeAcceptMatchesProtocolExample) {
  EXPECT_EQ(computeAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace quendra::net::ws
