// The streamers, the spool and the backend simulator together, over real
// loopback sockets.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include "base/base64.h"
#include "base/context.h"
#include "core/spool.h"
#include "stream/realtime_streamer.h"
#include "stream/streamer.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "unit/stream/recording_handler.h"

namespace quendra {
namespace {

namespace fs = std::filesystem;
using base::Context;
using base::Error;
using nlohmann::json;
using testing::Is;
using testing::SimProcess;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// Writes each sample as two bytes, low byte first (16-bit little-endian PCM), so a frame of 320
// samples becomes 640 bytes; -160 is 0xFF60 and gives the bytes 0x60 then 0xFF. Tests compare its
// Base64 with the pcm_base64 the simulator records.
std::string Pcm(const std::vector<int16_t>& samples) {
  std::string out;
  for (int16_t s : samples) {
    out += static_cast<char>(static_cast<uint16_t>(s) & 0xFF);
    out += static_cast<char>(static_cast<uint16_t>(s) >> 8);
  }
  return out;
}

// Sample i of a frame is seed*1000 + i - 160, so seed 0 runs from -160 to 159 and seed 1 from 840
// to 1159; frames of different seeds carry different audio.
std::vector<int16_t> Samples(int seed, size_t n = 320) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<int16_t>(seed * 1000 + static_cast<int>(i) - 160);
  return s;
}

// The timestamp is 1,700,000,000 s plus 20 ms per seed, which is the length of 320 samples at the
// 16000 Hz the start messages announce. Seeds therefore give distinct timestamps in increasing
// order, which later tests use to identify frames.
capture::Frame FrameAt(int seed, const std::string& source) {
  return capture::Frame{Samples(seed),
                        std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) +
                                                              std::chrono::milliseconds(20 * seed)),
                        source};
}

// Nanoseconds since the epoch, the unit of the simulator's timestamp_ns field; seed 3 gives
// 1,700,000,000,060,000,000.
int64_t Nanos(const capture::Frame& f) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(f.timestamp.time_since_epoch())
      .count();
}

// A simulator script in the temporary folder, removed with the object, also
// when the test fails.
class ScriptFile {
 public:
  // The process id in the name keeps test processes that run at the same time from sharing a file.
  // Within one process, each script needs its own name.
  ScriptFile(const std::string& name, const std::string& text)
      : path_(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + ".jsonl")) {
    std::ofstream(path_) << text;
  }
  // Uses the error_code overload so that a failed removal cannot throw out of the destructor.
  ~ScriptFile() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  // A copy would remove the same file when it is destroyed, leaving the other object pointing at
  // nothing.
  ScriptFile(const ScriptFile&) = delete;
  ScriptFile& operator=(const ScriptFile&) = delete;

  std::string string() const { return path_.string(); }

 private:
  fs::path path_;
};

// Exit status 0 for --help, and 2 both for an unknown option and for a script the simulator
// refuses.
TEST(BackendSimTest, HelpDocumentsOptionsAndScript) {
  auto r = testing::RunSim({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* needle : {"--port", "--record", "--script", "--ingest-drop-after",
                             "--ingest-refuse", "--ingest-stall", "/ws/realtime", "/ws/ingest",
                             "delay_ms", "wait_for", "send_text", "close"}) {
    EXPECT_NE(r.out.find(needle), std::string::npos) << needle;
  }
  auto bad = testing::RunSim({"--nonsense", "1"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("unknown option --nonsense"), std::string::npos) << bad.err;
  const ScriptFile script("bad-script", "{\"send\":{}}\n{\"delay_ms\":-1,\"ping\":\"x\"}\n");
  auto bad_script = testing::RunSim({"--script", script.string()});
  EXPECT_EQ(bad_script.status, 2);
  EXPECT_NE(bad_script.err.find("line 2: delay_ms"), std::string::npos) << bad_script.err;
}

TEST(BackendSimTest, ShippedDemoScriptLoads) {
  // The constructor doubles as the check that the shipped script parses.
  SimProcess sim({"--script", DEMO_SCRIPT_PATH});  // throws when the script is refused
  EXPECT_NE(sim.realtime_url().find("/ws/realtime"), std::string::npos);
}

// The long-call example of the README plays: after the start, its steps go
// out in order up to the first finished turn, which the client receives.
TEST(BackendSimTest, ShippedLongCallScriptPlays) {
  // The steps that send, up to the script's first final transcript, and its
  // segment (a wait_for sends nothing and is not on the record).
  std::ifstream in(LONG_CALL_SCRIPT_PATH);
  ASSERT_TRUE(in) << LONG_CALL_SCRIPT_PATH;
  std::string line;
  size_t steps = 0, first_final = 0;
  std::vector<size_t> sends;
  nlohmann::ordered_json segment;
  // Stops reading once a transcript segment is found, so only the steps up to the first transcript
  // are counted.
  while (segment.is_null() && std::getline(in, line)) {
    // Blank lines and '#' comments are not steps and do not advance the step number.
    if (line.empty() || line[0] == '#') continue;
    auto step = base::ParseOrdered(line);
    ASSERT_TRUE(step) << line;
    // Step numbers count every step, wait_for included. Only the numbers of the steps that send
    // are kept, because a wait_for leaves no "sent" record.
    if (!step->contains("wait_for")) sends.push_back(steps);
    // value("type", "") yields an empty string instead of throwing when the send has no type.
    if (step->contains("send") && (*step)["send"].value("type", "") == "transcript") {
      first_final = steps;
      segment = (*step)["send"]["segment"];
    }
    ++steps;
  }
  ASSERT_FALSE(segment.is_null()) << "no transcript in the script";

  SimProcess sim({"--script", LONG_CALL_SCRIPT_PATH});
  auto h = std::make_shared<stream::RecordingHandler>();
  stream::RealtimeConfig cfg;
  cfg.url = sim.realtime_url();
  auto [s, err] = stream::NewRealtimeStreamer(cfg, h);
  ASSERT_FALSE(err);
  ASSERT_FALSE(s->Start(Context::Background()));
  // The segment was parsed as ordered JSON, so the expected text keeps the script's key order.
  const std::string want = "OnTranscript(" + base::Marshal(segment) + ")";
  // Returns the handler's calls as recorded up to the wanted one.
  const auto calls = h->WaitFor(want);
  EXPECT_FALSE(s->Stop(Context::Background()));
  EXPECT_NE(std::find(calls.begin(), calls.end(), want), calls.end());
  EXPECT_EQ(calls.front(), "OnStarted()");

  std::vector<json> seen;
  // Collects every record into seen until the simulator reports sending the step of the first
  // transcript.
  ASSERT_TRUE(sim.Await(
      [&](const json& j) { return Is("realtime", "sent")(j) && j["step"] == first_final; }, &seen));
  std::vector<size_t> sent;
  for (const auto& r : seen) {
    if (Is("realtime", "sent")(r)) sent.push_back(r["step"]);
  }
  // Equal lists mean every sending step went out once, in script order, with none skipped.
  EXPECT_EQ(sent, sends);
}

// A frame as a client sends it: final, masked, with a payload under 126 bytes.
std::string ClientFrame(unsigned char opcode, const std::string& payload) {
  // The fixed mask is enough, since the simulator must unmask whatever key a frame carries.
  const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
  std::string f;
  // 0x80 is the FIN bit, marking a single final frame.
  f += static_cast<char>(0x80 | opcode);
  // The mask bit is ORed with the length, which only fits in these 7 bits below 126. A 100-byte
  // payload gives 0xE4.
  f += static_cast<char>(0x80 | payload.size());
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

// Stopped by SIGTERM, the simulator still records what reached it before:
// the audio and the close of a client that ended just before the signal, as
// when `make run` stops it right after the program ended its call. Held still
// meanwhile, it finds all of it and the signal waiting together when it goes
// on.
TEST(BackendSimTest, RecordsWhatCameBeforeItsEnd) {
  SimProcess sim;
  std::smatch where;
  const std::string url = sim.realtime_url();
  // Splits the URL into host, port and path for a raw connection.
  ASSERT_TRUE(std::regex_match(url, where, std::regex(R"(ws://([^:/]+):(\d+)(/.*))"))) << url;
  boost::asio::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect({boost::asio::ip::make_address(where.str(1)),
                           static_cast<unsigned short>(std::stoi(where.str(2)))});
  ws.handshake(where.str(1), where.str(3));
  ASSERT_TRUE(sim.Await(Is("realtime", "connect")));

  // With the simulator frozen, the audio, the close, the socket's end and SIGTERM all wait for it
  // together when it resumes.
  ASSERT_EQ(::kill(sim.pid(), SIGSTOP), 0);
  constexpr int kAudio = 20;
  std::string sent;
  // Twenty binary frames (opcode 0x2) of 100 bytes each, frame i filled with byte i.
  for (int i = 0; i < kAudio; ++i) sent += ClientFrame(0x2, std::string(100, static_cast<char>(i)));
  // The close code goes big-endian: 0x03E8 is 1000.
  sent += ClientFrame(0x8, std::string("\x03\xe8", 2));  // close, code 1000
  // Writes to the underlying socket, so the frames go out exactly as built, bypassing the
  // websocket stream.
  boost::asio::write(ws.next_layer(), boost::asio::buffer(sent));
  // The client hangs up without waiting for the answer to its close.
  ws.next_layer().close();
  // SIGTERM is sent before SIGCONT, so the signal is already pending when the simulator runs
  // again.
  ASSERT_EQ(::kill(sim.pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(sim.pid(), SIGCONT), 0);

  auto rec = sim.Until(Is("realtime", "close"));
  ASSERT_FALSE(rec.empty());
  // Every audio frame sent before the signal is recorded, and the close comes last.
  EXPECT_EQ(std::count_if(rec.begin(), rec.end(), Is("realtime", "audio")), kAudio);
  ASSERT_TRUE(Is("realtime", "close")(rec.back())) << "the close is not on the record";
  EXPECT_EQ(rec.back()["code"], 1000);
}

// A copilot conversation: the scripted service talks once the start message
// arrived; everything the client sent is on the record.
TEST(RealtimeWithSimTest, ScriptedSessionBothWays) {
  // Scripted steps: "{broken" is not JSON, the ping never reaches the handler, and the insight
  // update waits until the client has sent audio.
  const ScriptFile script("rt", R"(# waits for the client, then talks
{"wait_for":"start"}
{"send":{"type":"started"}}
{"delay_ms":10,"send":{"type":"partial_transcript","segment":{"text":"Hel","speaker":"spk_0"}}}
{"send":{"type":"transcript","segment":{"text":"Hello there","speaker":"spk_0","start_time":0.2,"end_time":1.1,"is_final":true}}}
{"ping":"keepalive"}
{"send_text":"{broken"}
{"wait_for":"audio"}
{"send":{"type":"insight_update","update":{"nextSteps":[null,{"action":"Ask about timeline","priority":"high"}]}}}
{"send":{"type":"speakers_updated","maxSpeakers":3}}
)");
  SimProcess sim({"--script", script.string()});
  auto h = std::make_shared<stream::RecordingHandler>();
  stream::RealtimeConfig cfg;
  // The query string appears in the recorded path, and its lang=en becomes the language of the
  // start message.
  cfg.url = sim.realtime_url() + "?lang=en";
  cfg.call_nature = "discovery";
  cfg.max_speakers = 4;
  cfg.headers = {{"Cookie", "quendra.sid=s3cret"}};
  auto [s, err] = stream::NewRealtimeStreamer(cfg, h);
  ASSERT_FALSE(err);
  ASSERT_FALSE(s->Start(Context::Background()));
  // Waiting for the final transcript first means the audio arrives only after the steps before the
  // wait_for.
  h->WaitFor(
      R"(OnTranscript({"text":"Hello there","speaker":"spk_0","start_time":0.2,"end_time":1.1,"is_final":true}))");
  const capture::Frame f1 = FrameAt(1, "mixed"), f2 = FrameAt(2, "mixed");
  ASSERT_FALSE(s->Send(Context::Background(), f1));
  ASSERT_FALSE(s->Send(Context::Background(), f2));
  ASSERT_FALSE(s->UpdateUserSpeaker(Context::Background(), "spk_0"));
  ASSERT_FALSE(s->UpdateSpeakingRatio(Context::Background(), json{{"spk_0", 0.6}, {"spk_1", 0.4}}));
  // Waiting for the last scripted event before Stop ensures every call is recorded when the list
  // is compared.
  h->WaitFor("OnSpeakersUpdated(3)");
  ASSERT_FALSE(s->Stop(Context::Background()));

  // The partial transcript had no times or is_final, so the handler sees 0, 0 and false. The null
  // entry of nextSteps is dropped, and the missing alert shows as "absent".
  EXPECT_EQ(
      h->Calls(),
      (std::vector<std::string>{
          "OnStarted()",
          R"(OnPartialTranscript({"text":"Hel","speaker":"spk_0","start_time":0,"end_time":0,"is_final":false}))",
          R"(OnTranscript({"text":"Hello there","speaker":"spk_0","start_time":0.2,"end_time":1.1,"is_final":true}))",
          "OnError(parse message: invalid JSON)",
          R"(OnInsightUpdate({"nextSteps":[{"action":"Ask about timeline","priority":"high"}]}, absent))",
          "OnSpeakersUpdated(3)",
      }));

  auto rec = sim.Until(Is("realtime", "close"));
  ASSERT_TRUE(Is("realtime", "close")(rec.back())) << "no close on the record";
  json connect = rec.front();
  EXPECT_EQ(connect["event"], "connect");
  EXPECT_EQ(connect["path"], "/ws/realtime?lang=en");
  EXPECT_EQ(connect["headers"]["Cookie"], "quendra.sid=s3cret");
  std::vector<json> messages, audio;
  for (const auto& r : rec) {
    if (r["event"] == "message") messages.push_back(r["message"]);
    if (r["event"] == "audio") audio.push_back(r);
  }
  // Only JSON control messages count here: start, update_you, update_ratio and stop. Audio frames
  // are recorded as separate "audio" events.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0],
            json::parse(R"({"callContext":"","callId":"","callNature":"discovery","helpRequired":"",
      "language":"en","maxSpeakers":4,"sampleRate":16000,"type":"start","userSpeakerId":""})"));
  EXPECT_EQ(messages[1], json::parse(R"({"type":"update_you","userSpeakerId":"spk_0"})"));
  EXPECT_EQ(messages[2],
            json::parse(R"({"speakingRatio":{"spk_0":0.6,"spk_1":0.4},"type":"update_ratio"})"));
  EXPECT_EQ(messages[3], json::parse(R"({"type":"stop"})"));
  ASSERT_EQ(audio.size(), 2u);
  // 320 samples of two bytes each.
  EXPECT_EQ(audio[0]["bytes"], 640);
  EXPECT_EQ(audio[0]["pcm_base64"], base::EncodeBase64(Pcm(f1.samples)));
  EXPECT_EQ(audio[1]["pcm_base64"], base::EncodeBase64(Pcm(f2.samples)));
  // Stop closes with 1000 and the reason "client shutdown".
  EXPECT_EQ(rec.back()["code"], 1000);
  EXPECT_EQ(rec.back()["reason"], "client shutdown");
}

// The service closing the connection is reported once, as "EOF".
TEST(RealtimeWithSimTest, ServiceCloseReportedOnce) {
  // The service closes with 1001 right after "started".
  const ScriptFile script("rt-close", R"({"wait_for":"start"}
{"send":{"type":"started"}}
{"close":1001,"reason":"going away"}
)");
  SimProcess sim({"--script", script.string()});
  auto h = std::make_shared<stream::RecordingHandler>();
  stream::RealtimeConfig cfg;
  cfg.url = sim.realtime_url();
  auto [s, err] = stream::NewRealtimeStreamer(cfg, h);
  ASSERT_FALSE(s->Start(Context::Background()));
  h->WaitFor("OnError(EOF)");
  EXPECT_FALSE(s->Stop(Context::Background()));
  // The single OnError(EOF) shows that the later Stop adds no second report.
  EXPECT_EQ(h->Calls(), (std::vector<std::string>{"OnStarted()", "OnError(EOF)"}));
  auto rec = sim.Until(Is("realtime", "close"));
  EXPECT_EQ(rec.back()["code"], 1000) << "the client answers the close with 1000";
}

// A sent text may carry the moment it leaves: every {{now_us}} in it becomes
// the same wall-clock time in microseconds, taken at the send.
TEST(RealtimeWithSimTest, SentTextCarriesItsSendTime) {
  // Both {{now_us}} in one text must get the same value.
  const ScriptFile script("rt-stamp", R"({"wait_for":"start"}
{"delay_ms":20,"send":{"type":"error","message":"sent {{now_us}} = {{now_us}}"}}
{"send":{"type":"speakers_updated","maxSpeakers":2}}
)");
  SimProcess sim({"--script", script.string()});
  auto h = std::make_shared<stream::RecordingHandler>();
  stream::RealtimeConfig cfg;
  cfg.url = sim.realtime_url();
  auto [s, err] = stream::NewRealtimeStreamer(cfg, h);
  const auto now_us = [] {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Taken before Start, so the stamp cannot predate it.
  const int64_t before = now_us();
  ASSERT_FALSE(s->Start(Context::Background()));
  h->WaitFor("OnSpeakersUpdated(2)");
  // Taken after the later event, so a stamp taken at the send must fall between the two readings.
  const int64_t after = now_us();
  EXPECT_FALSE(s->Stop(Context::Background()));
  const std::vector<std::string> calls = h->Calls();
  ASSERT_FALSE(calls.empty());
  std::smatch m;
  // The "error" message reaches the handler as OnError with the substituted text.
  ASSERT_TRUE(std::regex_match(calls[0], m, std::regex(R"(OnError\(sent (\d+) = (\d+)\))")))
      << calls[0];
  EXPECT_EQ(m[1].str(), m[2].str());
  const int64_t stamp = std::stoll(m[1].str());
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

// What the ingest service receives from a recording session.
TEST(IngestWithSimTest, HeadersStartFramesStop) {
  SimProcess sim;
  stream::Config cfg;
  cfg.url = sim.ingest_url();
  cfg.auth_token = "tok-1";
  cfg.project_id = "proj-2";
  cfg.session_id = "sess-3";
  cfg.headers = {{"cookie", "quendra.sid=abc"}};
  auto [s, err] = stream::New(cfg);
  ASSERT_FALSE(err);
  ASSERT_FALSE(s->Start(Context::Background()));
  // One frame per source, so the recorded source codes can be checked: mic is 0, system is 1 and
  // mixed is 255.
  const std::vector<capture::Frame> frames = {FrameAt(1, "mic"), FrameAt(2, "system"),
                                              FrameAt(3, "mixed")};
  for (const auto& f : frames) ASSERT_FALSE(s->Send(Context::Background(), f));
  ASSERT_FALSE(s->Stop(Context::Background()));

  // Record order: the connect with its headers, the start message, the three frames, the stop
  // message, then the close.
  auto rec = sim.Until(Is("ingest", "close"));
  ASSERT_TRUE(Is("ingest", "close")(rec.back()));
  const json& headers = rec[0]["headers"];
  // The token goes out as a Bearer authorization, and the project id in X-Quendra-Project. The
  // config's lowercase "cookie" is found under "Cookie" in the record.
  EXPECT_EQ(headers["Authorization"], "Bearer tok-1");
  EXPECT_EQ(headers["X-Quendra-Project"], "proj-2");
  EXPECT_EQ(headers["Cookie"], "quendra.sid=abc");
  EXPECT_EQ(rec[1]["message"],
            json::parse(R"({"channels":1,"encoding":"pcm_s16le","project_id":"proj-2",
      "sample_rate":16000,"session_id":"sess-3","type":"start"})"));
  const std::vector<int> codes = {0, 1, 255};
  for (size_t i = 0; i < frames.size(); ++i) {
    const json& r = rec[2 + i];
    ASSERT_EQ(r["event"], "frame");
    EXPECT_EQ(r["version"], 1);
    EXPECT_EQ(r["source"], codes[i]);
    EXPECT_EQ(r["timestamp_ns"], Nanos(frames[i]));
    // Each frame record gives the sample count, 320, a version of 1 and a reserved field of 0.
    EXPECT_EQ(r["samples"], 320);
    EXPECT_EQ(r["reserved"], 0);
    EXPECT_EQ(r["pcm_base64"], base::EncodeBase64(Pcm(frames[i].samples)));
  }
  EXPECT_EQ(rec[5]["message"], json::parse(R"({"session_id":"sess-3","type":"stop"})"));
  EXPECT_EQ(rec[6]["code"], 1000);
}

// A dial whose 101 never comes ends at the context's deadline; the next
// connection is served.
TEST(IngestWithSimTest, StalledUpgradeEndsAtDeadline) {
  // The first ingest connection gets no 101 answer.
  SimProcess sim({"--ingest-stall", "1"});
  stream::Config cfg;
  cfg.url = sim.ingest_url();
  cfg.session_id = "s";
  {
    auto [s, err] = stream::New(cfg);
    // Start then blocks reading the status line until the 300 ms deadline ends it with the
    // expected error text.
    auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
    Error e = s->Start(ctx);
    cancel();
    EXPECT_EQ(e.text(), "read status: context deadline exceeded");
  }
  auto [s, err] = stream::New(cfg);
  ASSERT_FALSE(s->Start(Context::Background()));
  ASSERT_FALSE(s->Stop(Context::Background()));
  // Reads records until the second connection's close. The first record is the first connection's
  // stall, so the second connection was served normally.
  auto rec = sim.Until(Is("ingest", "close", 2));
  EXPECT_TRUE(Is("ingest", "stalled", 1)(rec.front()));
  EXPECT_TRUE(Is("ingest", "close", 2)(rec.back()));
}

// The recording path end to end: the service drops the connection, refuses
// two reconnections, and the frames that could not be sent meanwhile reach
// it from the spool, in order, before the new ones.
TEST(IngestWithSimTest, DropRefuseReconnectAndReplaySpool) {
  // The spool's folder: a TMPDIR of the test's own while it runs.
  const testing::TempDir tmp("quendra-protocols");
  // Points TMPDIR at the test's folder while this object lives, so the spool created below lands
  // there. It restores the earlier value, or unsets TMPDIR when there was none. Declared after
  // tmp, it is destroyed first, so TMPDIR is restored before the folder goes away.
  struct TmpdirWhileRunning {
    explicit TmpdirWhileRunning(const std::string& dir) {
      if (const char* t = std::getenv("TMPDIR")) outer = t;
      ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpdirWhileRunning() {
      if (outer) {
        ::setenv("TMPDIR", outer->c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
    }
    std::optional<std::string> outer;
  } tmpdir(tmp.str());
  // The simulator drops the first connection after three frames and refuses the next two, so the
  // fourth connection is the first one accepted again.
  SimProcess sim({"--ingest-drop-after", "3", "--ingest-refuse", "2"});
  stream::Config cfg;
  cfg.url = sim.ingest_url();
  cfg.session_id = "sess-r";
  auto [fb, ferr] = core::newFrameBuffer(cfg.session_id);
  ASSERT_FALSE(ferr) << ferr.text();

  auto [s1, e1] = stream::New(cfg);
  ASSERT_FALSE(s1->Start(Context::Background()));
  int seed = 0;
  for (; seed < 3; ++seed) ASSERT_FALSE(s1->Send(Context::Background(), FrameAt(seed, "mic")));
  sim.Until(Is("ingest", "dropped", 1));
  // Writes into a connection the peer dropped may still be taken by the
  // socket until its reset comes back; those frames are lost, as on any
  // TCP drop. From the first failure on, every frame is spooled.
  std::vector<int> lost;
  // Sends keep succeeding into the dropped socket until the reset comes back. The seed whose Send
  // fails is the first frame spooled. The bound of 10000 keeps the loop from running forever.
  for (;; ++seed) {
    ASSERT_LT(seed, 10000) << "a write to the dropped connection never failed";
    if (Error e = s1->Send(Context::Background(), FrameAt(seed, "mic"))) break;
    lost.push_back(seed);
  }
  const int first_spooled = seed;
  // Five frames, starting with the one whose send failed, go to the spool instead of the
  // connection.
  for (; seed < first_spooled + 5; ++seed) ASSERT_FALSE(fb->Append(FrameAt(seed, "mic")));
  EXPECT_EQ(fb->Pending(), 5);
  // The result is ignored, because the connection is already gone.
  s1->Stop(Context::Background());

  std::vector<std::string> attempts;
  std::shared_ptr<stream::Streamer> s2;
  // Retries up to five times. The two refusals show up as 503 errors before the third attempt
  // succeeds.
  while (!s2) {
    ASSERT_LT(attempts.size(), 5u);
    auto [s, err] = stream::New(cfg);
    if (Error e = s->Start(Context::Background())) {
      attempts.push_back(e.text());
      continue;
    }
    s2 = s;
  }
  EXPECT_EQ(attempts,
            (std::vector<std::string>(2, "unexpected status: HTTP/1.1 503 Service Unavailable")));
  // Flush hands each spooled frame to the new connection in order and empties the spool.
  ASSERT_FALSE(fb->Flush(
      Context::Background(),
      [&](const base::ContextPtr& ctx, const capture::Frame& f) { return s2->Send(ctx, f); }));
  EXPECT_EQ(fb->Pending(), 0);
  const int first_new = seed;
  for (; seed < first_new + 2; ++seed)
    ASSERT_FALSE(s2->Send(Context::Background(), FrameAt(seed, "mic")));
  ASSERT_FALSE(s2->Stop(Context::Background()));

  // Reading starts after the records already taken, so the first two are the refusals of
  // connections 2 and 3.
  auto rec = sim.Until(Is("ingest", "close", 4));
  ASSERT_TRUE(Is("ingest", "close", 4)(rec.back()));
  EXPECT_EQ(rec.front()["event"], "refused");
  EXPECT_EQ(rec.front()["conn"], 2);
  EXPECT_TRUE(Is("ingest", "refused", 3)(rec[1]));
  std::vector<int64_t> got;
  for (const auto& r : rec) {
    if (Is("ingest", "frame", 4)(r)) got.push_back(r["timestamp_ns"].get<int64_t>());
  }
  std::vector<int64_t> want;
  // The spooled frames followed by the two new ones, as consecutive seeds. If the first failing
  // send was seed 3, the list holds seeds 3 to 9.
  for (int k = first_spooled; k < first_new + 2; ++k) want.push_back(Nanos(FrameAt(k, "mic")));
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace quendra
