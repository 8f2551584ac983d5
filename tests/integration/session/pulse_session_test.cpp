// A copilot session of the program on the PulseAudio backend (a private
// daemon), streaming to the backend simulator, while a media player with
// default buffers plays into the microphone.

#include <gtest/gtest.h>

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

// Once the tone reaches the backend it keeps coming in real time: a source
// left at the player's latency would hand over about 2 s at a time.
TEST(PulseSession, CopilotAudioFlowsWhileADefaultBufferPlayerPlays) {
  quendra::testing::TempDir home{"quendra-pulse-session"};
  const std::string wav = (fs::path(home.str()) / "tone.wav").string();
  WriteToneWav(wav, 440, 60);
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

  const auto from = std::chrono::steady_clock::now();
  auto last = from;
  double longest = 0;
  size_t samples = 0, loud = 0;
  while (std::chrono::steady_clock::now() - from < 3s) {
    auto r = sim.Await(IsAudio);
    ASSERT_TRUE(r);
    const auto now = std::chrono::steady_clock::now();
    longest = std::max(longest, std::chrono::duration<double>(now - last).count());
    last = now;
    const std::vector<int16_t> s = Pcm(*r);
    samples += s.size();
    for (int16_t v : s) loud += std::abs(v) > 8000;
  }
  const double seconds = std::chrono::duration<double>(last - from).count();
  EXPECT_LT(longest, 1.0) << "audio came in bursts";
  EXPECT_NEAR(double(samples), 16000 * seconds, 16000 * 0.25);
  EXPECT_GT(loud, samples / 4);  // the tone, not silence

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
