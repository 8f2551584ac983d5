// The realtime streamer against a raw loopback peer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "base/context.h"
#include "base/log_capture.h"
#include "stream/realtime_streamer.h"
#include "unit/stream/recording_handler.h"
#include "unit/ws/test_server.h"

namespace quendra::stream {
namespace {

using base::Context;
using testing::RawConn;
using testing::RawServer;
using testing::WireFrame;

// What the peer saw of one connection.
struct Seen {
  // Raw text of the HTTP upgrade request as the peer read it; the tests search it for whole header
  // lines and for the request line.
  std::string request;
  // frames[0] is always the client's first frame after the handshake, which the tests treat as the
  // start message.
  std::vector<WireFrame> frames;  // up to and including the close frame
};

// A peer that answers the handshake, sends `script` frames after the start
// message, then records everything until the client closes.
class Peer {
 public:
  // The callback runs on the server's side of each accepted connection. It captures `this`, so it
  // relies on seen_ being declared before server_: members are built in declaration order, so the
  // promise exists before the server can accept.
  explicit Peer(std::vector<std::pair<int, std::string>> script = {})
      : server_([this, script](RawConn& c) {
          Seen seen;
          auto req = c.ReadRequest();
          // With no readable request the promise is never set, and Get() would block.
          if (!req) return;
          seen.request = *req;
          c.Write(testing::AcceptResponse(*req));
          // The start frame is read and recorded before any scripted frame is written, so the
          // client always gets service messages after it has sent its start.
          if (auto start = c.ReadFrame()) seen.frames.push_back(*start);
          // Each pair is an opcode and a payload: 1 is text, 2 is binary and 8 is close.
          for (const auto& [op, payload] : script) c.WriteFrame(op, payload);
          while (auto f = c.ReadFrame()) {
            seen.frames.push_back(*f);
            // Opcode 8 is the WebSocket close frame. Recording stops there, so the close is the
            // last recorded frame.
            if (f->opcode == 8) break;
          }
          // Fulfilling the promise before waiting for EOF lets Get() return as soon as the close
          // arrives, without waiting for the client to drop TCP.
          seen_.set_value(std::move(seen));
          // Keeps the socket open until the client closes its side, so the client's close
          // handshake does not fail.
          c.WaitForEof();
        }) {}
  // The handshake test checks this path on the request line.
  std::string Url() const { return server_.Url("/v1/realtime"); }
  // A std::promise hands out its future only once, so each Peer can answer Get() once and records
  // one connection.
  Seen Get() { return seen_.get_future().get(); }

 private:
  std::promise<Seen> seen_;
  RawServer server_;
};

RealtimeConfig Cfg(const std::string& url) {
  RealtimeConfig c;
  c.url = url;
  c.call_nature = "discovery";
  c.help_required = "objections";
  c.call_context = "renewal <Q3>";
  return c;
}

// A creation error is a non-fatal expectation failure that shows err.text(); the test goes on with
// whatever pointer came back.
std::shared_ptr<RealtimeStreamer> Make(RealtimeConfig cfg, std::shared_ptr<RealtimeHandler> h) {
  auto [s, err] = NewRealtimeStreamer(std::move(cfg), std::move(h));
  EXPECT_FALSE(err) << err.text();
  return s;
}

// A value-initialised RealtimeConfig has an empty url, and creation must refuse it with exactly
// this text.
TEST(RealtimeStreamerTest, NewRefusesEmptyUrl) {
  auto [s, err] = NewRealtimeStreamer(RealtimeConfig{}, std::make_shared<RecordingHandler>());
  EXPECT_FALSE(s);
  EXPECT_EQ(err.text(), "realtime websocket url is required");
}

// Checks the exact bytes of the start message. Keys come out in alphabetical order. language "en"
// and sampleRate 16000 are the defaults, and empty callId and userSpeakerId are still sent.
// maxSpeakers and yoloMode appear only when set.
TEST(RealtimeStreamerTest, StartMessageBytes) {
  struct Case {
    const char* name;
    std::function<void(RealtimeConfig&)> edit;
    const char* want;
  };
  // The third case shows a max_speakers of -1 giving the same bytes as the defaults, so a negative
  // count is left out of the message.
  const std::vector<Case> cases = {
      {"defaults", [](RealtimeConfig&) {},
       R"({"callContext":"renewal \u003cQ3\u003e","callId":"","callNature":"discovery",)"
       R"("helpRequired":"objections","language":"en","sampleRate":16000,"type":"start","userSpeakerId":""})"},
      {"all set",
       [](RealtimeConfig& c) {
         // Every edited field shows in the expected JSON, including the two keys that only appear
         // here: maxSpeakers 4 and yoloMode true.
         c.call_id = "call-9";
         c.user_speaker_id = "spk_1";
         c.language = "de";
         c.sample_rate = 48000;
         c.max_speakers = 4;
         c.yolo_mode = true;
       },
       R"({"callContext":"renewal \u003cQ3\u003e","callId":"call-9","callNature":"discovery",)"
       R"("helpRequired":"objections","language":"de","maxSpeakers":4,"sampleRate":48000,"type":"start",)"
       R"("userSpeakerId":"spk_1","yoloMode":true})"},
      {"negative speakers not announced", [](RealtimeConfig& c) { c.max_speakers = -1; },
       R"({"callContext":"renewal \u003cQ3\u003e","callId":"","callNature":"discovery",)"
       R"("helpRequired":"objections","language":"en","sampleRate":16000,"type":"start","userSpeakerId":""})"},
  };
  // Each case gets a fresh Peer, because a Peer records one connection and answers Get() once.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Peer peer;
    RealtimeConfig cfg = Cfg(peer.Url());
    tc.edit(cfg);
    auto s = Make(cfg, std::make_shared<RecordingHandler>());
    // A falsy Error means success. Stop must come before peer.Get(), because the peer fulfils its
    // promise only once the close frame arrives.
    ASSERT_FALSE(s->Start(Context::Background()));
    ASSERT_FALSE(s->Stop(Context::Background()));
    Seen seen = peer.Get();
    // Guards the frames[0] accesses below.
    ASSERT_FALSE(seen.frames.empty());
    EXPECT_EQ(seen.frames[0].opcode, 1);
    EXPECT_EQ(seen.frames[0].payload, tc.want);
  }
}

// Header names are sent in canonical case: "cookie" becomes "Cookie" and "x-MIXED-case" becomes
// "X-Mixed-Case". A header with an empty value is not sent at all.
TEST(RealtimeStreamerTest, HandshakeHeadersCanonicalAndNonEmpty) {
  Peer peer;
  RealtimeConfig cfg = Cfg(peer.Url());
  cfg.headers = {{"cookie", "quendra.sid=abc"}, {"x-empty", ""}, {"x-MIXED-case", "v"}};
  auto s = Make(cfg, std::make_shared<RecordingHandler>());
  ASSERT_FALSE(s->Start(Context::Background()));
  s->Stop(Context::Background());
  Seen seen = peer.Get();
  EXPECT_NE(seen.request.find("\r\nCookie: quendra.sid=abc\r\n"), std::string::npos)
      << seen.request;
  EXPECT_NE(seen.request.find("\r\nX-Mixed-Case: v\r\n"), std::string::npos) << seen.request;
  EXPECT_EQ(seen.request.find("X-Empty"), std::string::npos);
  // rfind with position 0 returning 0 is a starts-with test: the request line must come first.
  EXPECT_EQ(seen.request.rfind("GET /v1/realtime HTTP/1.1\r\n", 0), 0u);
}

// Audio, control messages and stop, as the service receives them.
TEST(RealtimeStreamerTest, AudioControlAndStopOnTheWire) {
  Peer peer;
  auto s = Make(Cfg(peer.Url()), std::make_shared<RecordingHandler>());
  capture::Frame frame;
  // Both calls are refused before Start with the same text, and nothing reaches the wire.
  EXPECT_EQ(s->Send(Context::Background(), frame).text(), "realtime streamer not started");
  EXPECT_EQ(s->UpdateUserSpeaker(Context::Background(), "x").text(),
            "realtime streamer not started");
  ASSERT_FALSE(s->Start(Context::Background()));
  // A second Start also returns no error; the six-frame count below shows that only one start
  // message went out.
  ASSERT_FALSE(s->Start(Context::Background()));  // no second connection or start message

  // A frame with no samples returns no error and sends nothing: the count below has room for one
  // audio frame only.
  EXPECT_FALSE(s->Send(Context::Background(), frame));  // no samples: nothing sent
  // Samples go out as 16-bit little-endian: 1 becomes 01 00, -2 becomes fe ff, 32767 becomes ff 7f
  // and -32768 becomes 00 80, giving the eight bytes checked below. The source label is not in the
  // payload.
  frame.samples = {1, -2, 32767, -32768};
  frame.source = "mixed";
  ASSERT_FALSE(s->Send(Context::Background(), frame));
  ASSERT_FALSE(s->UpdateUserSpeaker(Context::Background(), "spk_2"));
  // The expected frame shows the ratio object with its keys sorted (n, spk_1, spk_2) and the
  // integer 3 kept as an integer.
  ASSERT_FALSE(s->UpdateSpeakingRatio(Context::Background(),
                                      nlohmann::json{{"spk_2", 0.25}, {"spk_1", 0.75}, {"n", 3}}));
  ASSERT_FALSE(s->Stop(Context::Background()));
  // A second Stop is a no-op that returns no error.
  EXPECT_FALSE(s->Stop(Context::Background()));
  // After Stop the streamer counts as unstarted again.
  EXPECT_EQ(s->Send(Context::Background(), frame).text(), "realtime streamer not started");

  Seen seen = peer.Get();
  // Start, audio, update_you, update_ratio, stop, then close.
  ASSERT_EQ(seen.frames.size(), 6u);
  EXPECT_EQ(seen.frames[1].opcode, 2);
  EXPECT_EQ(seen.frames[1].payload, std::string("\x01\x00\xfe\xff\xff\x7f\x00\x80", 8));
  EXPECT_EQ(seen.frames[2].payload, R"({"type":"update_you","userSpeakerId":"spk_2"})");
  EXPECT_EQ(seen.frames[3].payload,
            R"({"speakingRatio":{"n":3,"spk_1":0.75,"spk_2":0.25},"type":"update_ratio"})");
  EXPECT_EQ(seen.frames[4].payload, R"({"type":"stop"})");
  EXPECT_EQ(seen.frames[5].opcode, 8);
  // The close payload is the two-byte big-endian code 0x03e8, which is 1000 (normal closure),
  // followed by the reason text.
  EXPECT_EQ(seen.frames[5].payload, std::string("\x03\xe8", 2) + "client shutdown");
}

// The port comes from a server that is destroyed at the end of the inner scope, so nothing listens
// there and the dial fails.
TEST(RealtimeStreamerTest, DialFailureLeavesItUnstarted) {
  int port;
  {
    RawServer gone([](RawConn&) {});
    port = gone.port();
  }
  auto s = Make(Cfg("ws://127.0.0.1:" + std::to_string(port) + "/"),
                std::make_shared<RecordingHandler>());
  Error e = s->Start(Context::Background());
  // The dial error is returned wrapped in the "dial realtime ws: " prefix.
  EXPECT_EQ(e.text().rfind("dial realtime ws: dial: ", 0), 0u) << e.text();
  // The Frame aggregate is samples, timestamp, source. A failed Start leaves Send refusing.
  EXPECT_EQ(s->Send(Context::Background(), capture::Frame{{1}, {}, "mic"}).text(),
            "realtime streamer not started");
  // Stop on a streamer that never started returns no error.
  EXPECT_FALSE(s->Stop(Context::Background()));
}

// Send logs frames 1, 2 and 3, then only every 500th frame. Of 1000 sends that is 1, 2, 3, 500 and
// 1000; bytes=4 is two samples of two bytes each.
TEST(RealtimeStreamerTest, SendLogsOnlyFirstFramesAndEvery500th) {
  Peer peer;
  auto s = Make(Cfg(peer.Url()), std::make_shared<RecordingHandler>());
  ASSERT_FALSE(s->Start(Context::Background()));
  // The capture starts after Start, and only lines with the Send prefix are compared, so other log
  // lines do not matter.
  base::LogCapture logs;
  capture::Frame frame{{1, 2}, {}, "mic"};
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(s->Send(Context::Background(), frame));
  std::vector<std::string> sent;
  for (const auto& l : logs.Lines()) {
    if (l.rfind("[RealtimeStreamer.Send]", 0) == 0) sent.push_back(l);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "[RealtimeStreamer.Send] Sending frame 1, bytes=4",
                      "[RealtimeStreamer.Send] Sending frame 2, bytes=4",
                      "[RealtimeStreamer.Send] Sending frame 3, bytes=4",
                      "[RealtimeStreamer.Send] Sending frame 500, bytes=4",
                      "[RealtimeStreamer.Send] Sending frame 1000, bytes=4",
                  }));
  s->Stop(Context::Background());
}

// Points HOME at a fresh temporary directory for the test's lifetime. If HOME was unset, the
// destructor leaves it set to an empty string rather than unset.
class HomeDir {
 public:
  HomeDir() {
    char tmpl[] = "/tmp/quendra-home-XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place; the result is copied into dir_ before tmpl
    // goes out of scope.
    dir_ = ::mkdtemp(tmpl);
    old_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", dir_.c_str(), 1);
  }
  ~HomeDir() {
    ::setenv("HOME", old_.c_str(), 1);
    // Removes the whole tree, including any Desktop folder and WAV the streamer wrote.
    std::filesystem::remove_all(dir_);
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string old_;
};

// Every message type the service sends, through one connection, in order.
TEST(RealtimeStreamerTest, DispatchesEveryMessageType) {
  // With HOME redirected, the debug WAV lands under the temporary directory.
  HomeDir home;
  // The Desktop folder must exist for the WAV to be saved; the next test shows what happens
  // without it.
  std::filesystem::create_directories(home.path() / "Desktop");
  // Each message is paired with the handler lines it must produce; an empty list means no handler
  // call. The pairs show these rules: a transcript without a segment is dropped; missing segment
  // fields default to 0, 0 and false; a missing checklist gives null; null entries in nextSteps
  // are dropped; debug_audio and unknown types call no handler.
  const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {R"({"type":"started"})", {"OnStarted()"}},
      {R"({"type":"transcript","segment":{"text":"hello","speaker":"spk_0","start_time":0.5,"end_time":1,"is_final":true}})",
       {R"(OnTranscript({"text":"hello","speaker":"spk_0","start_time":0.5,"end_time":1,"is_final":true}))"}},
      {R"({"type":"transcript"})", {}},
      {R"({"type":"partial_transcript","segment":{"text":"hel"}})",
       {R"(OnPartialTranscript({"text":"hel","start_time":0,"end_time":0,"is_final":false}))"}},
      {R"({"type":"partial_transcript"})", {}},
      {R"({"type":"insight_chunk","chunk":"Consider"})", {"OnInsightChunk(Consider)"}},
      {R"({"type":"insight_complete","insight":"Consider pricing"})",
       {"OnInsightComplete(Consider pricing)"}},
      {R"({"type":"insight_init","checklist":[{"item":"Intro","checked":false}]})",
       {R"(OnInsightInit([{"item":"Intro","checked":false}]))"}},
      {R"({"type":"insight_init"})", {"OnInsightInit(null)"}},
      {R"({"type":"insight_update","update":{"alert":{"message":"m","severity":"warning"},"nextSteps":[null,{"action":"Ask"}]},"fullState":{"keyPoints":["k"]}})",
       {R"(OnInsightUpdate({"alert":{"message":"m","severity":"warning"},"nextSteps":[{"action":"Ask"}]}, {"keyPoints":["k"],"checklist":null}))"}},
      {R"({"type":"insight_update"})", {"OnInsightUpdate(absent, absent)"}},
      {R"({"type":"speaker_merge","mergeMap":{"spk_2":"spk_1"},"reasoning":"same"})",
       {R"(OnSpeakerMerge({"mergeMap":{"spk_2":"spk_1"},"reasoning":"same"}))"}},
      {R"({"type":"speakers_updated","maxSpeakers":5})", {"OnSpeakersUpdated(5)"}},
      {R"({"type":"debug_audio","wav":"UklGRiQAAABXQVZF"})", {}},
      {R"({"type":"debug_audio","wav":"***"})", {}},
      {R"({"type":"error","message":"quota exceeded"})", {"OnError(quota exceeded)"}},
      {R"({"type":"something_new"})", {}},
      {R"({"type":"stopped"})", {"OnStopped()"}},
  };
  std::vector<std::pair<int, std::string>> script;
  std::vector<std::string> want;
  // The script and the expected lines are built in the same order, so order of dispatch is checked
  // as well as content.
  for (const auto& [msg, calls] : table) {
    script.emplace_back(1, msg);
    want.insert(want.end(), calls.begin(), calls.end());
  }
  // Not JSON, a binary frame, and a message of the wrong shape, mid-stream.
  script.insert(script.begin() + 1, {1, "{not json"});
  want.insert(want.begin() + 1, "OnError(parse message: invalid JSON)");
  // A binary frame from the service is ignored even though its payload is a valid message: no line
  // is expected for it.
  script.insert(script.begin() + 2, {2, R"({"type":"started"})"});
  // A known type with a field of the wrong JSON type becomes an OnError carrying the field name,
  // the expected type and the type received.
  script.insert(script.begin() + 3, {1, R"({"type":"speakers_updated","maxSpeakers":"5"})"});
  want.insert(want.begin() + 2,
              R"(OnError(parse message: cannot decode "maxSpeakers": want int, got string))");
  // A closing sentinel after "stopped" shows that dispatch goes on past a stopped message, and
  // gives WaitFor one unique line to wait for.
  script.emplace_back(1, R"({"type":"error","message":"last"})");
  want.push_back("OnError(last)");

  Peer peer(script);
  auto h = std::make_shared<RecordingHandler>();
  // The capture begins before Start, so it catches the read thread's log lines.
  base::LogCapture logs;
  auto s = Make(Cfg(peer.Url()), h);
  ASSERT_FALSE(s->Start(Context::Background()));
  // The snapshot is taken when the sentinel appears, which is the last scripted message.
  std::vector<std::string> calls = h->WaitFor("OnError(last)");
  ASSERT_FALSE(s->Stop(Context::Background()));
  EXPECT_EQ(calls, want);
  // A second look after Stop shows that no callback arrived later.
  EXPECT_EQ(h->Calls(), want) << "nothing after Stop";

  EXPECT_TRUE(logs.Contains("[RealtimeStreamer] Received message type=transcript"));
  EXPECT_TRUE(logs.Contains("[RealtimeStreamer] Transcript: speaker=spk_0 text=hello"));
  EXPECT_TRUE(logs.Contains(
      "[RealtimeStreamer] Insight update: hasAlert=true hasNextStep=false keyPoints=0"));
  // The merge map is logged in map[key:value] form.
  EXPECT_TRUE(logs.Contains("[RealtimeStreamer] Speaker merge: map[spk_2:spk_1] (reason: same)"));
  // The "***" payload is not valid base64; the decode failure is only logged.
  EXPECT_TRUE(logs.Contains("[RealtimeStreamer] Failed to decode debug WAV: "));
  const auto wav = home.path() / "Desktop" / "debug-audio-to-gradium.wav";
  EXPECT_TRUE(
      logs.Contains("[RealtimeStreamer] Debug audio saved to " + wav.string() + " (12 bytes)"));
  std::ifstream in(wav, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(bytes, std::string("RIFF\x24\x00\x00\x00WAVE", 12));
  // Call audio is private.
  EXPECT_EQ(std::filesystem::status(wav).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The streamer does not create a missing Desktop folder; the failed write is only logged.
TEST(RealtimeStreamerTest, DebugWavWithoutDesktopFolderIsLoggedNotCreated) {
  HomeDir home;  // no Desktop folder
  Peer peer({{1, R"({"type":"debug_audio","wav":"AAAA"})"}, {1, R"({"type":"stopped"})"}});
  auto h = std::make_shared<RecordingHandler>();
  base::LogCapture logs;
  auto s = Make(Cfg(peer.Url()), h);
  ASSERT_FALSE(s->Start(Context::Background()));
  // Messages are dispatched in order, so once OnStopped() arrives the debug_audio message before
  // it has been handled.
  h->WaitFor("OnStopped()");
  s->Stop(Context::Background());
  EXPECT_TRUE(logs.Contains("[RealtimeStreamer] Failed to write debug WAV: "));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Desktop"));
}

// A close from the service ends the read thread with exactly one "EOF".
TEST(RealtimeStreamerTest, ServerCloseGivesExactlyOneEof) {
  // The second scripted frame is a close carrying code 1000 with no reason.
  Peer peer({{1, R"({"type":"started"})"}, {8, std::string("\x03\xe8", 2)}});
  auto h = std::make_shared<RecordingHandler>();
  auto s = Make(Cfg(peer.Url()), h);
  ASSERT_FALSE(s->Start(Context::Background()));
  // A close from the service is reported as OnError("EOF").
  h->WaitFor("OnError(EOF)");
  // Stop after a remote close returns no error.
  EXPECT_FALSE(s->Stop(Context::Background()));  // joins the ended read thread
  EXPECT_EQ(h->Calls(), (std::vector<std::string>{"OnStarted()", "OnError(EOF)"}));
  Seen seen = peer.Get();
  // Only two frames: once the service has closed, Stop sends no stop message. The client answers
  // the close by echoing the same code.
  ASSERT_EQ(seen.frames.size(), 2u);  // start, then the answer to the close
  EXPECT_EQ(seen.frames[1].opcode, 8);
  EXPECT_EQ(seen.frames[1].payload, std::string("\x03\xe8", 2));
}

// A stop by the session reports nothing, though the read fails.
TEST(RealtimeStreamerTest, StopReportsNoError) {
  // The local Stop makes the pending read fail, and that failure must not reach OnError.
  Peer peer({{1, R"({"type":"started"})"}});
  auto h = std::make_shared<RecordingHandler>();
  auto s = Make(Cfg(peer.Url()), h);
  ASSERT_FALSE(s->Start(Context::Background()));
  h->WaitFor("OnStarted()");
  EXPECT_FALSE(s->Stop(Context::Background()));
  EXPECT_EQ(h->Calls(), (std::vector<std::string>{"OnStarted()"}));
  Seen seen = peer.Get();
  // Even without a remote close, Stop ends with a close frame.
  EXPECT_EQ(seen.frames.back().opcode, 8);
}

}  // namespace
}  // namespace quendra::stream
