// Sessions driven through the program's HTTP endpoints, streaming to the
// backend simulator over real sockets, with audio from the virtual backend.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "support/virtual_audio.h"

namespace quendra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::HttpRequest;
using testing::TempDir;

using Sim = testing::SimProcess;
using testing::Is;

// Reads a Server-Sent Events stream; each message is handed over as the
// lines of one block.
class SseClient {
 public:
  SseClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string req =
        "GET /api/telemetry/stream HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
        "\r\n\r\n";
    (void)!write(fd_, req.data(), req.size());
  }
  ~SseClient() { close(fd_); }
  // The next block ("data: ...\n\n" or "event: ...\ndata: ...\n\n").
  std::optional<std::string> Next() {
    for (;;) {
      size_t start = buf_.find("data: ");
      size_t ev = buf_.find("event: ");
      if (ev != std::string::npos && ev < start) start = ev;
      if (start != std::string::npos) {
        size_t end = buf_.find("\n\n", start);
        if (end != std::string::npos) {
          std::string block = buf_.substr(start, end + 2 - start);
          buf_.erase(0, end + 2);
          return block;
        }
      }
      char tmp[4096];
      ssize_t n = read(fd_, tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, size_t(n));
    }
  }
  // The next telemetry object accepted by `pred`.
  std::optional<json> Telemetry(const std::function<bool(const json&)>& pred,
                                std::vector<std::string>* realtime = nullptr) {
    // A bound on the wait (about 30 s of telemetry), not a timing check.
    for (int blocks = 0; blocks < 150; ++blocks) {
      auto b = Next();
      if (!b) break;
      last = *b;
      if (b->rfind("event: realtime\n", 0) == 0) {
        if (realtime) realtime->push_back(b->substr(std::strlen("event: realtime\ndata: ")));
        continue;
      }
      json j = json::parse(b->substr(6), nullptr, false);
      if (j.contains("active") && pred(j)) return j;
    }
    return std::nullopt;
  }
  const std::string& raw() const { return buf_; }
  std::string last;

 private:
  int fd_ = -1;
  std::string buf_;
};

std::string WavRamp(const std::string& path, int rate, int n) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + 2 * n);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(2 * n);
  for (int i = 0; i < n; ++i) u16(uint16_t(int16_t(i - n / 2)));
  return path;
}

class SessionProgram : public ::testing::Test {
 protected:
  void StartProgram(const Sim& sim, const std::string& audio, std::vector<std::string> env = {}) {
    json cfg = {
        {"session", {{"mic_device", ""}, {"system_audio_enabled", false}, {"sample_rate", 16000}}},
        {"ingest",
         {{"websocket_url", sim.ingest_url()}, {"realtime_websocket_url", sim.realtime_url()}}}};
    const std::string cfgPath = (fs::path(home_.str()) / "config.json").string();
    std::ofstream(cfgPath) << cfg.dump();
    tmp_ = (fs::path(home_.str()) / "tmp").string();
    fs::create_directories(tmp_);
    env.insert(env.begin(),
               {"HOME=" + home_.str(), "DISPLAY", "WAYLAND_DISPLAY", "QUENDRA_CONFIG=" + cfgPath,
                "QUENDRA_AUDIO_BACKEND=virtual", "QUENDRA_VIRTUAL_AUDIO=" + audio, "TMPDIR=" + tmp_,
                "XDG_RUNTIME_DIR"});
    proc_ = std::make_unique<ChildProcess>(std::vector<std::string>{QUENDRA_BIN}, env);
    auto m = proc_->WaitForLine(std::regex(R"(Starting server on http://localhost:(\d+)$)"), 20s);
    ASSERT_TRUE(m);
    port_ = std::stoi((*m)[1]);
    ASSERT_TRUE(proc_->WaitForLine(std::regex(testing::kSignalWatchLine), 20s));
    for (int i = 0; i < 200 && !Post("/api/monitoring/stop", ""); ++i)
      std::this_thread::sleep_for(10ms);
  }
  // Without a runtime directory the spool lives in TMPDIR under a per-user name.
  fs::path SpoolDirOf(const std::string& id) const {
    return fs::path(tmp_) / ("quendra-" + std::to_string(::geteuid())) / "spool" / id;
  }
  void TearDown() override {
    if (proc_) {
      proc_->Signal(SIGTERM);
      EXPECT_EQ(proc_->Wait(20s), 0);
    }
  }

  std::optional<testing::HttpResponse> Post(const std::string& path, const std::string& form,
                                            const std::string& extra = "") {
    const std::string req =
        "POST " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
        "\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(form.size()) + "\r\n" + extra + "\r\n" + form;
    return HttpRequest(port_, req, 30s);
  }

  TempDir home_{"quendra-session"};
  std::string tmp_;
  std::unique_ptr<ChildProcess> proc_;
  int port_ = 0;
};

// A microphone and system audio, both constants at 16 kHz (no resampling).
std::string TwoConstants(double mic, double system) {
  return json({{"devices", json::array({testing::VirtualMic(testing::ConstantSignal(mic))})},
               {"system",
                {{"rate", 16000},
                 {"channels", 1},
                 {"bits", 32},
                 {"float", true},
                 {"interleaved", true},
                 {"signal", {{"kind", "constant"}, {"value", system}}}}},
               {"paced", true},
               {"block_ms", 10}})
      .dump();
}

std::vector<int16_t> Pcm(const json& rec) { return quendra::testing::RecordPcm(rec); }

TEST_F(SessionProgram, CopilotSessionEndToEnd) {
  const std::string script = (fs::path(home_.str()) / "script.jsonl").string();
  std::ofstream(script)
      << R"({"wait_for":"start"})"
         "\n"
      << R"({"delay_ms":1500,"send":{"type":"started"}})"
         "\n"
      << R"({"send":{"type":"transcript","segment":{"text":"Hi there","speaker":"spk_0","is_final":true}}})"
         "\n";
  Sim sim({"--script", script});
  // 0.25 -> 8192, 0.125 -> 4096 (rounded to nearest): mixed 12288.
  StartProgram(sim, TwoConstants(0.25, 0.125));
  SseClient sse(port_);
  auto greeting = sse.Next();
  ASSERT_TRUE(greeting);
  EXPECT_EQ(*greeting, "data: {\"connected\": true}\n\n");
  auto idle = sse.Telemetry([](const json&) { return true; });
  ASSERT_TRUE(idle);
  EXPECT_EQ((*idle)["micLevel"], -60);
  EXPECT_FALSE(idle->contains("duration"));
  EXPECT_EQ((*idle)["sessionId"], "");

  auto r = Post("/api/copilot/start",
                "mic_device=&system_audio=true&call_nature=Discovery&help_required=objections&"
                "call_context=ctx&call_id=c-42&max_speakers=3&yolo=1",
                "Cookie: quendra.sid=secret-cookie-value-123456\r\n");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto answer = json::parse(r->body);
  const std::string id = answer["sessionId"];
  EXPECT_EQ(r->body,
            "{\"callId\":\"c-42\",\"callNature\":\"Discovery\",\"helpRequired\":\"objections\","
            "\"sessionId\":\"" +
                id + "\",\"success\":true}\n");
  EXPECT_EQ(r->headers["content-type"], "application/json");

  auto connect = sim.Await(Is("realtime", "connect"));
  ASSERT_TRUE(connect);
  EXPECT_EQ((*connect)["headers"]["Cookie"], "quendra.sid=secret-cookie-value-123456");
  auto start = sim.Await(Is("realtime", "message"));
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["message"], json({{"type", "start"},
                                       {"callNature", "Discovery"},
                                       {"helpRequired", "objections"},
                                       {"callContext", "ctx"},
                                       {"callId", "c-42"},
                                       {"language", "en"},
                                       {"sampleRate", 16000},
                                       {"maxSpeakers", 3},
                                       {"userSpeakerId", ""},
                                       {"yoloMode", true}}));
  size_t full = 0, total = 0;
  for (int i = 0; i < 30; ++i) {
    auto audio = sim.Await(Is("realtime", "audio"));
    ASSERT_TRUE(audio);
    for (int16_t s : Pcm(*audio)) {
      EXPECT_TRUE(s == 12288 || s == 8192 || s == 4096) << s;
      full += s == 12288;
      ++total;
    }
  }
  EXPECT_GT(full * 2, total);

  // A snapshot shows the level of the last frame sent, and the mixer's edge
  // blocks may hold one source alone (checked above): wait for a snapshot
  // taken after a full mix.
  const double mixed_level = 20 * std::log10(12288.0 / 32768);
  std::vector<std::string> realtime;
  auto live = sse.Telemetry(
      [&](const json& j) {
        return j["copilotMode"] == true &&
               std::abs(j["micLevel"].get<double>() - mixed_level) < 0.1 && realtime.size() >= 2;
      },
      &realtime);
  if (!live)
    for (auto& l : proc_->StderrLines()) std::cerr << l << "\n";
  ASSERT_TRUE(live) << sse.last << " events: " << realtime.size();
  EXPECT_EQ((*live)["sessionId"], id);
  EXPECT_NEAR((*live)["micLevel"].get<double>(), mixed_level, 0.1);
  EXPECT_EQ((*live)["systemLevel"], -60);
  EXPECT_EQ(realtime[0], "{\"type\":\"started\"}\n\n");
  EXPECT_EQ(realtime[1],
            "{\"type\":\"transcript\",\"segment\":{\"text\":\"Hi there\",\"speaker\":\"spk_0\","
            "\"start_time\":0,\"end_time\":0,\"is_final\":true}}\n\n");

  auto again = Post("/api/copilot/start", "call_nature=x");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(again->body, "Session already active\n");

  auto stop = Post("/api/copilot/stop", "");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->body, "{\"sessionId\":\"" + id + "\",\"success\":true}\n");
  auto stopMsg = sim.Await([](const json& j) {
    return j.value("event", "") == "message" && j["message"].value("type", "") == "stop";
  });
  ASSERT_TRUE(stopMsg);
  auto closed = sim.Await(Is("realtime", "close"));
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1000);
  EXPECT_EQ((*closed)["reason"], "client shutdown");

  auto twice = Post("/api/copilot/stop", "");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->body,
            "{\"alreadyStopped\":true,\"sessionId\":\"" + id + "\",\"success\":true}\n");
  // The cookie value is never written to the log: read once the line of
  // the second stop, the last the call gives, is in.
  ASSERT_TRUE(proc_->WaitForLog("[CopilotStopPost] Session already stopped"));
  for (const auto& l : proc_->StderrLines())
    EXPECT_EQ(l.find("secret-cookie"), std::string::npos) << l;
}

// Each signal that ends the program (the system's, Ctrl+C, and the closing
// of the terminal that runs it) ends a call in order: the service gets the
// call's stop and its close before the program exits.
TEST_F(SessionProgram, EndingSignalsStopTheCallInOrder) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    Sim sim;
    StartProgram(sim, TwoConstants(0.25, 0.125));
    auto r = Post("/api/copilot/start", "call_nature=x&call_id=c-1");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(sim.Await(Is("realtime", "message")));  // the call's start

    proc_->Signal(signo);
    EXPECT_EQ(proc_->Wait(20s), 0);
    EXPECT_TRUE(proc_->WaitForLog("Application closed"));
    auto stopMsg = sim.Await([](const json& j) {
      return j.value("event", "") == "message" && j["message"].value("type", "") == "stop";
    });
    EXPECT_TRUE(stopMsg);
    auto closed = sim.Await(Is("realtime", "close"));
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["code"], 1000);
    EXPECT_EQ((*closed)["reason"], "client shutdown");
    proc_.reset();
  }
}

TEST_F(SessionProgram, RecordingSurvivesADroppedIngestConnection) {
  const std::string wav = WavRamp((fs::path(home_.str()) / "ramp.wav").string(), 16000, 16000 * 30);
  Sim sim({"--ingest-drop-after", "50", "--ingest-refuse", "2"});
  const std::string audio =
      json({{"devices", json::array({testing::VirtualMic({{"kind", "wav"}, {"path", wav}})})},
            {"paced", true},
            {"block_ms", 20}})
          .dump();
  StartProgram(sim, audio);
  SseClient sse(port_);
  auto r = Post("/api/recording/start", "mic_device=mic-1");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string id = json::parse(r->body)["sessionId"];

  EXPECT_TRUE(sse.Telemetry([](const json& j) { return j["bufferedFrames"] > 0; }));
  // The replay after the reconnection drains the spool.
  EXPECT_TRUE(sse.Telemetry([](const json& j) {
    return j["bufferedFrames"] == 0 && j["streamConnected"] == true && j["bytesSent"] > 0 &&
           !j.contains("error");
  }));
  std::vector<json> records;
  auto fourth = sim.Await(
      [](const json& j) { return j.value("event", "") == "frame" && j.value("conn", 0) > 1; },
      &records);
  ASSERT_TRUE(fourth);
  // Let a few more frames follow the replay, then stop.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(sim.Await(Is("ingest", "frame"), &records));
  auto stop = Post("/api/recording/stop", "");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  ASSERT_TRUE(sim.Await(Is("ingest", "close"), &records));

  // Every frame at most once and in order: the ramp never repeats or goes
  // back. The ingest protocol has no acknowledgements, so a frame whose write
  // succeeded locally after the peer had stopped reading is lost with the
  // connection. The simulator keeps the frames that arrived behind the 50th
  // and resets the connection right after its last read, and the program's
  // next write fails on that reset: only a frame written between those two
  // steps of the simulator is lost, so the gap at the drop is one frame at
  // most, however late the simulator gets to the 50th.
  std::vector<int16_t> first, rest;
  int refused = 0;
  for (const auto& j : records) {
    if (j.value("event", "") == "refused") ++refused;
    if (j.value("event", "") == "frame") {
      auto s = Pcm(j);
      const bool on_first = j.value("conn", 0) == 1;
      EXPECT_TRUE(!on_first || rest.empty()) << "conn 1 frames out of place";
      auto& dst = on_first ? first : rest;
      dst.insert(dst.end(), s.begin(), s.end());
    }
  }
  EXPECT_EQ(refused, 2);
  EXPECT_GE(first.size(), 50u * 320);
  ASSERT_GT(rest.size(), 100u);
  auto continuous = [](const std::vector<int16_t>& v) {
    for (size_t i = 1; i < v.size(); ++i) {
      const int d = int(v[i]) - int(v[i - 1]);
      const bool wrapped = v[i - 1] > 32000 && v[i] < -32000;  // the ramp wraps around
      // float32 rounding in the capture path makes a step 0, 1 or 2; a lost
      // frame would jump by hundreds.
      if (!(d >= 0 && d <= 2) && !wrapped)
        return ::testing::AssertionFailure() << "at " << i << ": " << v[i - 1] << " -> " << v[i];
    }
    return ::testing::AssertionSuccess();
  };
  EXPECT_TRUE(continuous(first));
  EXPECT_TRUE(continuous(rest));  // spooled frames, then live ones, without a gap
  const int lost = std::max(0, int(rest.front()) - int(first.back()) - 2);
  std::cerr << "samples lost in flight at the drop: " << lost << "\n";
  EXPECT_GE(lost, 0);
  EXPECT_LE(lost, 320 + 2);
  EXPECT_TRUE(!fs::exists(SpoolDirOf(id)));
}

TEST_F(SessionProgram, MonitoringShowsLevelsAndSendsNothing) {
  Sim sim;
  StartProgram(sim, TwoConstants(0.5, 0.25));
  SseClient sse(port_);
  auto r = Post("/api/monitoring/start", "mic_device=mic-1&system_audio=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"monitoring\":true,\"success\":true}\n");
  auto levels =
      sse.Telemetry([](const json& j) { return j["micLevel"] > -60 && j["systemLevel"] > -60; });
  ASSERT_TRUE(levels);
  EXPECT_NEAR((*levels)["micLevel"].get<double>(), -6.02, 0.01);
  EXPECT_NEAR((*levels)["systemLevel"].get<double>(), -12.04, 0.01);
  EXPECT_EQ((*levels)["active"], false);
  r = Post("/api/monitoring/stop", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"monitoring\":false,\"success\":true}\n");
  EXPECT_TRUE(sse.Telemetry([](const json& j) { return j["micLevel"] == -60; }));
  EXPECT_TRUE(proc_->WaitForLog("[StopMonitoring] Monitoring stopped"));
}

// A call or a recording that no audio source would feed is refused with what
// the page shows the user. The service, dialled before capture, sees that
// session's start ended in order with no audio; the next start, with a
// microphone that works, runs.
TEST_F(SessionProgram, AStartWithNoAudioSourceFailsSayingWhy) {
  Sim sim;
  json broken = testing::VirtualMic(testing::ConstantSignal(0.25), 6);
  broken["uid"] = "mic-2";
  broken["name"] = "Broken Mic";
  broken["fail_start"] = true;
  StartProgram(
      sim,
      json({{"devices", json::array({testing::VirtualMic(testing::ConstantSignal(0.25)), broken})},
            {"paced", true},
            {"block_ms", 10}})
          .dump());
  const std::string kLead = "No microphone or system audio could be opened: ";
  struct Case {
    std::string path, form, service, text;
  };
  const Case cases[] = {
      {"/api/copilot/start", "mic_device=mic-2&system_audio=false&call_nature=x", "realtime",
       "Failed to start copilot: " + kLead +
           "the microphone \"Broken Mic\" failed to start, and system audio is off"},
      {"/api/recording/start", "mic_device=mic-2", "ingest",
       "Failed to start recording: " + kLead +
           "the microphone \"Broken Mic\" failed to start, and system audio is off"},
      {"/api/copilot/start", "mic_device=gone&call_nature=x", "realtime",
       "Failed to start copilot: " + kLead +
           "the microphone \"gone\" was not found, and system audio is off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.form);
    auto r = Post(c.path, c.form);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 500) << r->body;
    EXPECT_EQ(r->body, c.text + "\n");
    EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_TRUE(proc_->WaitForLog(c.text));
    // The session's connection: its start, then its stop and a normal
    // close, and no audio between.
    std::vector<std::string> seen;
    for (const json& rec : sim.Until(Is(c.service, "close"))) {
      ASSERT_EQ(rec.value("service", ""), c.service) << rec.dump();
      std::string e = rec.value("event", "");
      if (e == "message") e += " " + rec["message"].value("type", "");
      if (e == "close") e += " " + std::to_string(rec.value("code", 0));
      seen.push_back(e);
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"connect", "message start", "message stop", "close 1000"}));
    auto state = Post("/api/copilot/stop", "");
    ASSERT_TRUE(state);
    EXPECT_NE(state->body.find("\"alreadyStopped\":true"), std::string::npos) << state->body;
  }

  auto r = Post("/api/copilot/start", "mic_device=mic-1&call_nature=x");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(sim.Await(Is("realtime", "audio")));
  auto stop = Post("/api/copilot/stop", "");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200) << stop->body;
}

TEST_F(SessionProgram, StopDuringAStalledDial) {
  Sim sim({"--ingest-stall", "1"});
  StartProgram(sim, TwoConstants(0.5, 0.25));
  std::optional<testing::HttpResponse> started;
  std::thread starter([&] { started = Post("/api/recording/start", "mic_device=mic-1"); });
  ASSERT_TRUE(sim.Await(Is("ingest", "stalled")));
  auto stop = Post("/api/recording/stop", "");
  starter.join();
  ASSERT_TRUE(stop && started);
  EXPECT_EQ(stop->status, 200) << stop->body;
  EXPECT_EQ(started->status, 500);
  EXPECT_EQ(started->body.rfind("Failed to start recording: ", 0), 0u) << started->body;
  auto state = Post("/api/copilot/stop", "");
  ASSERT_TRUE(state);
  EXPECT_NE(state->body.find("\"alreadyStopped\":true"), std::string::npos);
}

// The reconnection after a drop dials a service that never answers its
// upgrade: stop must end that attempt, join the reconnect task and leave
// nothing behind, and the program stays ready for the next session.
TEST_F(SessionProgram, StopDuringAStalledReconnection) {
  Sim sim({"--ingest-drop-after", "5", "--ingest-stall", "2"});
  StartProgram(sim, TwoConstants(0.5, 0.25));
  auto r = Post("/api/recording/start", "mic_device=mic-1");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string id = json::parse(r->body)["sessionId"];
  ASSERT_TRUE(sim.Await(Is("ingest", "stalled")));

  auto stop = Post("/api/recording/stop", "");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200) << stop->body;
  EXPECT_TRUE(!fs::exists(SpoolDirOf(id)));
  auto again = Post("/api/recording/stop", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(again->body, "No active recording\n");

  // A new session starts on the same program and reaches the service.
  r = Post("/api/recording/start", "mic_device=mic-1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(sim.Await(Is("ingest", "frame", 3)));
  stop = Post("/api/recording/stop", "");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
}

TEST_F(SessionProgram, MalformedFormValuesGetTheirAnswers) {
  Sim sim;
  StartProgram(sim, TwoConstants(0.5, 0.25));
  struct Case {
    std::string path, form, extra;
    int status;
    std::string body;
  };
  const Case idle[] = {
      {"/api/recording/stop", "", "", 400, "No active recording\n"},
      {"/api/copilot/update-you", "speaker_id=x", "", 400, "No active copilot session\n"},
      {"/api/copilot/update-ratio", "speaking_ratio={}", "", 400, "No active copilot session\n"},
      {"/api/copilot/start", "call_nature=a", "Cookie: quendra.sid=abc\r\n", 0, ""},
  };
  for (const Case& c : idle) {
    auto r = Post(c.path, c.form, c.extra);
    ASSERT_TRUE(r) << c.path;
    if (c.status == 0) {
      EXPECT_EQ(r->status, 200) << r->body;
      continue;
    }
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
    EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
  }
  const Case active[] = {
      {"/api/recording/start", "", "", 400, "Recording already active\n"},
      {"/api/copilot/start", "", "", 400, "Session already active\n"},
      {"/api/copilot/update-you", "speaker_id=", "", 400, "speaker_id is required\n"},
      {"/api/copilot/update-ratio", "", "", 400, "speaking_ratio is required\n"},
      {"/api/copilot/update-ratio", "speaking_ratio=%5B1%2C2%5D", "", 400,
       "invalid speaking_ratio JSON\n"},
      {"/api/copilot/update-ratio", "speaking_ratio=%7Bnope", "", 400,
       "invalid speaking_ratio JSON\n"},
      {"/api/copilot/update-ratio", "speaking_ratio=%7B%22x%22%3A1%7D", "", 200,
       "{\"success\":true}\n"},
      {"/api/copilot/update-you", "speaker_id=spk_1", "", 200,
       "{\"speakerId\":\"spk_1\",\"success\":true}\n"},
      {"/api/monitoring/start", "mic_device=zzz", "", 200,
       "{\"message\":\"Recording in progress, using capture levels\",\"monitoring\":false,\"success\":true}\n"},
  };
  for (const Case& c : active) {
    auto r = Post(c.path, c.form, c.extra);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.form;
    EXPECT_EQ(r->body, c.body) << c.path << " " << c.form;
  }
  // The realtime service got the two updates, the ratio object as sent.
  auto ratio = sim.Await([](const json& j) {
    return j.value("event", "") == "message" && j["message"].value("type", "") == "update_ratio";
  });
  ASSERT_TRUE(ratio);
  auto you = sim.Await([](const json& j) {
    return j.value("event", "") == "message" && j["message"].value("type", "") == "update_you";
  });
  ASSERT_TRUE(you);
  auto r = Post("/api/recording/stop", "");  // stops the copilot session too
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Hostile input from the page's side (a deeply nested form value, line
// breaks in form values) and from the service (line breaks, escape codes and
// a long text in a transcript): the program answers, stays up, keeps its session, and every
// outside text stays inside its own log line, cut to a bounded length.
TEST_F(SessionProgram, HostileInputNeitherKillsTheProgramNorForgesLogLines) {
  const std::string script = (fs::path(home_.str()) / "script.jsonl").string();
  const json forged = {{"type", "transcript"},
                       {"segment",
                        {{"text", "hi\n2026/01/01 00:00:00 FORGED by service\x1b[2J"},
                         {"speaker", "spk_0"},
                         {"is_final", true}}}};
  const json huge = {{"type", "transcript"},
                     {"segment", {{"text", std::string(3000, 'x')}, {"speaker", "spk_1"}}}};
  std::ofstream(script) << R"({"wait_for":"start"})"
                           "\n"
                        << R"({"send":{"type":"started"}})"
                           "\n"
                        << json{{"send", forged}}.dump() << "\n"
                        << json{{"send", huge}}.dump() << "\n";
  Sim sim({"--script", script});
  StartProgram(sim, TwoConstants(0.5, 0.25));
  auto r = Post("/api/copilot/start", "call_nature=a%0A2026/01/01%2000:00:00%20FORGED%20by%20form",
                "Cookie: quendra.sid=abc\r\n");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  if (!proc_->WaitForLine(std::regex(R"(Transcript: speaker=spk_1 text=x+\.\.\.\[3000 bytes\]$)"),
                          20s)) {
    for (auto& l : proc_->StderrLines()) std::cerr << l.substr(0, 300) << "\n";
    FAIL();
  }

  struct Case {
    std::string form;
    int status;
    std::string body;
  };
  const std::string deep = R"({"a":)" + std::string(20000, '[') + std::string(20000, ']') + "}";
  const Case cases[] = {
      {"speaking_ratio=" + deep, 400, "invalid speaking_ratio JSON\n"},
      {"speaking_ratio=" + std::string(R"({"youPercentage":40,"n":[[[[[1]]]]]})"), 200,
       "{\"success\":true}\n"},
  };
  for (const Case& c : cases) {
    auto answer = Post("/api/copilot/update-ratio", c.form);
    ASSERT_TRUE(answer) << "no answer to a form of " << c.form.size() << " bytes";
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
  }
  auto you = Post("/api/copilot/update-you",
                  "speaker_id=spk%0D%0A2026/01/01%2000:00:00%20FORGED%20by%20you");
  ASSERT_TRUE(you);
  EXPECT_EQ(you->status, 200);
  ASSERT_TRUE(sim.Await([](const json& j) {
    return j.value("event", "") == "message" && j["message"].value("type", "") == "update_you";
  }));

  auto stop = Post("/api/copilot/stop", "");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200) << "the session survived: " << stop->body;
  // The program wrote these before the answers above, but its log reaches
  // the test through a pipe: wait for the lines before counting them.
  for (const char* line : {R"(\[broadcastRealtimeEvent\] type=transcript speaker=spk_0 )",
                           R"(\[RealtimeStreamer\] Sending update_you: )"}) {
    ASSERT_TRUE(proc_->WaitForLine(std::regex(line), 20s)) << line;
  }

  size_t escaped = 0;
  for (const auto& l : proc_->StderrLines()) {
    // Each forged "line" is still inside the line that logged it, escaped.
    const size_t at = l.find("2026/01/01 00:00:00 FORGED");
    if (at != std::string::npos) {
      ASSERT_GE(at, 2u) << l;
      EXPECT_EQ(l.substr(at - 2, 2), "\\n") << l;
    }
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
    EXPECT_LT(l.size(), 2048u) << l.substr(0, 200);
    escaped += l.find("\\n2026/01/01 00:00:00 FORGED") != std::string::npos;
  }
  EXPECT_GE(escaped, 4u) << "form, transcript (streamer and fan-out) and speaker lines";
}

// The call duration on the telemetry stream is an elapsed time: a step of the
// wall clock (here one hour back, mid-call) neither moves nor negates it.
TEST_F(SessionProgram, CallDurationIgnoresAStepOfTheWallClock) {
  Sim sim;
  const std::string step = (fs::path(home_.str()) / "clock-stepped").string();
  const char* asan = std::getenv("ASAN_OPTIONS");
  StartProgram(
      sim, TwoConstants(0.5, 0.25),
      {std::string("LD_PRELOAD=") + CLOCK_STEP_SHIM, "QUENDRA_TEST_CLOCK_STEP_FILE=" + step,
       // The shim is loaded ahead of the sanitizer runtime in those builds.
       std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"});
  SseClient sse(port_);
  auto r = Post("/api/recording/start", "mic_device=mic-1");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto before = sse.Telemetry(
      [](const json& j) { return j.contains("duration") && j["duration"].get<double>() > 0.2; });
  ASSERT_TRUE(before) << sse.last;
  std::ofstream(step) << "stepped\n";
  const auto logged_before = proc_->StderrLines().size();
  double last = (*before)["duration"];
  for (int i = 0; i < 5; ++i) {
    auto t = sse.Telemetry([](const json& j) { return j.contains("duration"); });
    ASSERT_TRUE(t) << sse.last;
    const double d = (*t)["duration"];
    EXPECT_GE(d, last);
    EXPECT_LT(d, last + 60);
    last = d;
  }
  auto stop = Post("/api/recording/stop", "");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 200);
  // The step did reach the program: its log lines after it read an hour earlier.
  // The capture's last line is written before the stop answers, but reaches
  // us through a pipe: awaited (a guard against a hang, not a timing check).
  ASSERT_TRUE(
      proc_->WaitForLine(std::regex(R"(\[consumeFrames\] Context done for source=mic)"), 10s));
  const auto lines = proc_->StderrLines();
  ASSERT_GT(lines.size(), logged_before);
  EXPECT_LT(lines.back().substr(0, 19), lines.front().substr(0, 19)) << lines.front() << "\n"
                                                                     << lines.back();
}

TEST_F(SessionProgram, CookieWithLineBreakIsRefused) {
  Sim sim;
  StartProgram(sim, TwoConstants(0.5, 0.25));
  // A NUL inside the value reaches the handler; it must never reach a header.
  std::string extra = "Cookie: quendra.sid=a";
  extra.push_back('\0');
  extra += "b\r\n";
  auto r = Post("/api/copilot/start", "call_nature=a", extra);
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 200) << r->body;
  auto idle = Post("/api/copilot/stop", "");
  ASSERT_TRUE(idle);
  EXPECT_NE(idle->body.find("\"alreadyStopped\":true"), std::string::npos);
}

}  // namespace
}  // namespace quendra
