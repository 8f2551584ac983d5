// A copilot session of the program on the PulseAudio backend (a private
// daemon), streaming to the backend simulator, while a media player with
// default buffers plays into the microphone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "../capture/pulse_daemon.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace quendra::capture::pulsetest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quendra::testing::ChildProcess;

std::vector<int16_t> Pcm(const json& rec) { return quendra::testing::RecordPcm(rec); }

bool IsAudio(const json& r) { return r.value("event", "") == "audio"; }

// Once the tone reaches the backend it keeps coming, not a sample of it lost
// or repeated on the way, and the sound server hands it over as it comes: a
// source left at the player's latency would hand over about 2 s at a time.
TEST(PulseSession, CopilotAudioFlowsWhileADefaultBufferPlayerPlays) {
  quendra::testing::TempDir home{"quendra-pulse-session"};
  const std::string wav = (fs::path(home.str()) / "tone.wav").string();
  WriteSteppedToneWav(wav, 440, 60);
  ChildProcess player({"/usr/bin/paplay", "--device=micsink", wav});

  quendra::testing::SimProcess sim;
  const json cfg = {
      {"session", {{"mic_device", ""}, {"system_audio_enabled", false}, {"sample_rate", 16000}}},
      {"ingest",
       {{"websocket_url", sim.ingest_url()}, {"realtime_websocket_url", sim.realtime_url()}}}};
  const std::string cfgPath = (fs::path(home.str()) / "config.json").string();
  std::ofstream(cfgPath) << cfg.dump();
  const std::string tmp = (fs::path(home.str()) / "tmp").string();
  fs::create_directories(tmp);
  ChildProcess prog({QUENDRA_BIN},
                    {"HOME=" + home.str(), "DISPLAY", "WAYLAND_DISPLAY",
                     "QUENDRA_CONFIG=" + cfgPath, "QUENDRA_AUDIO_BACKEND", "TMPDIR=" + tmp});
  auto m = prog.WaitForLine(std::regex(R"(Starting server on http://localhost:(\d+)$)"), 20s);
  ASSERT_TRUE(m);
  const int port = std::stoi((*m)[1]);
  auto post = [&](const std::string& path, const std::string& form) {
    const std::string req =
        "POST " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
        "\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded"
        "\r\nContent-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form;
    return quendra::testing::HttpRequest(port, req, 30s);
  };
  std::optional<quendra::testing::HttpResponse> started;
  for (int i = 0; i < 200 && !(started = post("/api/copilot/start", "call_nature=test")); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto program_log = [&] {
    std::string all;
    for (const auto& l : prog.StderrLines()) all += l + "\n";
    return all;
  };
  ASSERT_TRUE(started) << "the program did not answer; its log:\n" << program_log();
  ASSERT_EQ(started->status, 200) << started->body << "\n" << program_log();

  // The first frame with the tone (the player may still be starting, and a
  // null sink hands over its start-up block late).
  auto tone = sim.Await([](const json& r) {
    if (!IsAudio(r)) return false;
    for (int16_t s : Pcm(r)) {
      if (std::abs(s) > 8000) return true;
    }
    return false;
  });
  ASSERT_TRUE(tone) << "no tone reached the backend";

  // The server runs the microphone's sink, and so the source recorded, at a
  // low latency while the call records: asked of the server, as the times
  // audio reaches the backend would also show a busy machine.
  const auto latencies = ConfiguredSinkLatencies();
  ASSERT_EQ(latencies.count("micsink"), 1u) << ::testing::PrintToString(latencies);
  EXPECT_LE(latencies.at("micsink"), 100'000) << "us, the microphone's sink during the call";

  // Four seconds of the tone as it reached the backend: its level rises
  // once a second of its own, a second of samples apart.
  std::vector<int16_t> samples;
  while (samples.size() < 4 * 16000) {
    auto r = sim.Await(IsAudio);
    ASSERT_TRUE(r) << "the audio stopped";
    const std::vector<int16_t> s = Pcm(*r);
    samples.insert(samples.end(), s.begin(), s.end());
  }
  const std::vector<double> rises = LevelRises(samples, 16000, 440, 0);
  EXPECT_GE(rises.size(), 3u) << "too few level steps arrived";
  std::string apart;
  bool whole_seconds = true;
  for (size_t i = 1; i < rises.size(); ++i) {
    whole_seconds = whole_seconds && std::abs(rises[i] - rises[i - 1] - 16000) <= 2;
    apart += " " + std::to_string(rises[i] - rises[i - 1]);
  }
  EXPECT_TRUE(whole_seconds) << "samples between the tone's rises, 16000 each:" << apart;
  const auto loud =
      std::count_if(samples.begin(), samples.end(), [](int16_t v) { return std::abs(v) > 8000; });
  EXPECT_GT(size_t(loud), samples.size() / 4);  // the tone, not silence

  auto stopped = post("/api/copilot/stop", "");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200);
  prog.Signal(SIGTERM);
  EXPECT_EQ(prog.Wait(20s), 0);
}

// On the real sound server, a call with no source to open is refused with
// the cause: a server that cannot be reached, or a microphone it does not
// have while system audio is off.
TEST(PulseSession, ACallWithNoSourceSaysWhy) {
  quendra::testing::TempDir home{"quendra-pulse-nosource"};
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string form;
    std::string why;
  };
  const Case cases[] = {
      {"no sound server",
       {"PULSE_SERVER=unix:" + (fs::path(home.str()) / "no-server").string()},
       "call_nature=x&system_audio=true",
       "the sound server cannot be reached (Connection refused)"},
      {"no such microphone",
       {},
       "call_nature=x&mic_device=no-such-source&system_audio=false",
       "the microphone \"no-such-source\" was not found, and system audio is off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quendra::testing::SimProcess sim;
    const json cfg = {
        {"ingest",
         {{"websocket_url", sim.ingest_url()}, {"realtime_websocket_url", sim.realtime_url()}}}};
    const std::string cfgPath = (fs::path(home.str()) / "config.json").string();
    std::ofstream(cfgPath) << cfg.dump();
    std::vector<std::string> env = {"HOME=" + home.str(),    "DISPLAY",
                                    "WAYLAND_DISPLAY",       "QUENDRA_CONFIG=" + cfgPath,
                                    "QUENDRA_AUDIO_BACKEND", "TMPDIR=" + home.str()};
    env.insert(env.end(), c.env.begin(), c.env.end());
    ChildProcess prog({QUENDRA_BIN}, env);
    auto m = prog.WaitForLine(std::regex(R"(Starting server on http://localhost:(\d+)$)"), 20s);
    ASSERT_TRUE(m);
    const int port = std::stoi((*m)[1]);
    const std::string req =
        "POST /api/copilot/start HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
        "\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded"
        "\r\nContent-Length: " +
        std::to_string(c.form.size()) + "\r\n\r\n" + c.form;
    auto r = quendra::testing::HttpRequest(port, req, 30s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "Failed to start copilot: No microphone or system audio could be opened: " +
                           c.why + "\n");
    // The call's start reached the service and was ended in order.
    auto closed = sim.Await(quendra::testing::Is("realtime", "close"));
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["code"], 1000);
    prog.Signal(SIGTERM);
    EXPECT_EQ(prog.Wait(20s), 0);
  }
}

}  // namespace
}  // namespace quendra::capture::pulsetest
