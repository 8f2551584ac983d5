// The copilot page's live channel in the real program: a copilot session
// started through the HTTP endpoint streams a microphone (virtual audio
// backend) to the backend simulator, whose scripted realtime events reach a
// WebSocket client on /api/copilot/ws as envelopes.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "integration/copilot/peer.h"
#include "integration/server/harness.h"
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
using testing::Is;
using testing::Peer;
using testing::TempDir;

// Each realtime connection plays this: after the start message it waits for
// the test's cue (a talk-ratio update, sent once the page has subscribed), so
// no event goes out before the page listens.
constexpr char kScript[] =
    R"({"wait_for":"start"})"
    "\n"
    R"({"wait_for":"update_ratio"})"
    "\n"
    R"({"send":{"type":"started"}})"
    "\n"
    R"({"send":{"type":"partial_transcript","segment":{"text":"Hello","speaker":"S1"}}})"
    "\n"
    R"({"send":{"type":"transcript","segment":{"text":"Hello there","speaker":"S1","is_final":true}}})"
    "\n"
    R"({"send":{"type":"insight_update","update":{"alert":{"message":"Budget mentioned","severity":"info"},"nextSteps":[{"action":"Ask about budget","priority":"high"}]}}})"
    "\n"
    R"({"send":{"type":"transcript","segment":{"text":"Hi","speaker":"S2","is_final":true}}})"
    "\n";

class CopilotProgram : public ::testing::Test {
 protected:
  void StartProgram(const testing::SimProcess& sim) {
    const json cfg = {
        {"session", {{"mic_device", ""}, {"system_audio_enabled", false}, {"sample_rate", 16000}}},
        {"ingest",
         {{"websocket_url", sim.ingest_url()}, {"realtime_websocket_url", sim.realtime_url()}}}};
    const std::string cfgPath = (fs::path(home_.str()) / "config.json").string();
    std::ofstream(cfgPath) << cfg.dump();
    const std::string audio =
        json({{"devices", json::array({testing::VirtualMic(testing::ConstantSignal(0.25))})},
              {"paced", true},
              {"block_ms", 10}})
            .dump();
    proc_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{QUENDRA_BIN},
        std::vector<std::string>{"HOME=" + home_.str(), "DISPLAY", "WAYLAND_DISPLAY",
                                 "QUENDRA_CONFIG=" + cfgPath, "QUENDRA_AUDIO_BACKEND=virtual",
                                 "QUENDRA_VIRTUAL_AUDIO=" + audio, "TMPDIR=" + home_.str(),
                                 "XDG_RUNTIME_DIR"});
    auto m = proc_->WaitForLine(std::regex(R"(Starting server on http://localhost:(\d+)$)"), 20s);
    ASSERT_TRUE(m);
    port_ = std::stoi((*m)[1]);
    ASSERT_TRUE(proc_->WaitForLine(std::regex(testing::kSignalWatchLine), 20s));
  }
  void TearDown() override {
    if (proc_) {
      proc_->Signal(SIGTERM);
      EXPECT_EQ(proc_->Wait(20s), 0);
    }
  }

  std::optional<testing::HttpResponse> Post(const std::string& path, const std::string& form) {
    const std::string req =
        "POST " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
        "\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: " +
        std::to_string(form.size()) + "\r\n\r\n" + form;
    return HttpRequest(port_, req, 30s);
  }

  TempDir home_{"quendra-copilot"};
  std::unique_ptr<ChildProcess> proc_;
  int port_ = 0;
};

TEST_F(CopilotProgram, ScriptedEventsReachThePageAcrossTwoSessions) {
  const std::string script = (fs::path(home_.str()) / "script.jsonl").string();
  std::ofstream(script) << kScript;
  testing::SimProcess sim({"--script", script});
  StartProgram(sim);

  Peer page(port_);
  ASSERT_TRUE(page.ok()) << page.error();

  const std::vector<std::string> firstSession = {
      "#status-indicator-wrapper innerHTML status bg-primary-400 Recording",
      "#transcript-container innerHTML entry#1 S1 c0 [Speaker 1 (click to set as You)] you=0 "
      "'Hello' italic=1",
      "#insights-container innerHTML panel banner=1 alert= prompts= checklist= empty=1",
      "#transcript-text-1 innerHTML Hello there",
      "#speaker-ratio-bar innerHTML ratio 0% accent-400:100%",
      "#insights-container innerHTML panel banner=1 alert=Budget mentioned prompts=1:Ask: \"Ask "
      "about budget\" checklist= empty=0",
      "#transcript-container beforeend entry#2 S2 c1 [Speaker 2 (click to set as You)] you=0 "
      "'Hi' italic=0",
      "#speaker-ratio-bar innerHTML ratio 0% accent-400:66% amber-400:33%",
  };
  const std::string kSubscribed = "[CopilotWS] Subscribed to realtime events";
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE("session " + std::to_string(session));
    auto r = Post("/api/copilot/start", "mic_device=mic-1&call_nature=Discovery&max_speakers=2");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(sim.Await(Is("realtime", "connect")));
    ASSERT_TRUE(proc_->WaitForLog(kSubscribed, static_cast<size_t>(session)));
    auto cue = Post("/api/copilot/update-ratio", "speaking_ratio=" + std::string("{}"));
    ASSERT_TRUE(cue);
    ASSERT_EQ(cue->status, 200) << cue->body;

    if (session == 1) {
      EXPECT_EQ(page.Take(firstSession.size()), firstSession);
    } else {
      // The state carries over: turn numbers go on, entries are appended
      // and the speaker-selection banner is not pushed again.
      EXPECT_EQ(page.Take(8),
                (std::vector<std::string>{
                    "#status-indicator-wrapper innerHTML status bg-primary-400 Recording",
                    "#transcript-container beforeend entry#3 S1 c0 [Speaker 1 (click to set as "
                    "You)] you=0 'Hello' italic=1",
                    "#speaker-ratio-bar innerHTML ratio 0% accent-400:66% amber-400:33%",
                    "#transcript-text-3 innerHTML Hello there",
                    "#speaker-ratio-bar innerHTML ratio 0% accent-400:80% amber-400:20%",
                    "#insights-container innerHTML panel banner=1 alert=Budget mentioned "
                    "prompts=2:Ask: \"Ask about budget\",1:Ask: \"Ask about budget\" checklist= "
                    "empty=0",
                    "#transcript-container beforeend entry#4 S2 c1 [Speaker 2 (click to set as "
                    "You)] you=0 'Hi' italic=0",
                    "#speaker-ratio-bar innerHTML ratio 0% accent-400:66% amber-400:33%"}));
    }
    auto stop = Post("/api/copilot/stop", "");
    ASSERT_TRUE(stop);
    ASSERT_EQ(stop->status, 200) << stop->body;
    ASSERT_TRUE(sim.Await(Is("realtime", "close")));
  }
  // The page's connection outlived both sessions.
  page.Request("after", {{"action", "pin-prompt"}, {"prompt-id", 1}});
  auto w = page.Next();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->env.RequestID, "after");
}

// A service that answers at once: the checklist and the first turns go out
// right after the start message, while the program is still starting the
// call. A page that was open before the start shows them from the first, on
// its socket and on its event stream.
TEST_F(CopilotProgram, AServiceThatAnswersAtOnceReachesTheOpenPageFromItsFirstEvent) {
  const std::string script = (fs::path(home_.str()) / "script.jsonl").string();
  std::ofstream(script)
      << R"({"wait_for":"start"})"
         "\n"
         R"({"send":{"type":"insight_init","checklist":[{"item":"Budget","checked":false},{"item":"Timeline","checked":false}]}})"
         "\n"
         R"({"send":{"type":"transcript","segment":{"text":"Hello there","speaker":"S1","is_final":true}}})"
         "\n"
         R"({"send":{"type":"transcript","segment":{"text":"Hi","speaker":"S2","is_final":true}}})"
         "\n";
  testing::SimProcess sim({"--script", script});
  StartProgram(sim);

  Peer page(port_);
  ASSERT_TRUE(page.ok()) << page.error();
  namespace st = server::testing;
  st::RawClient stream(port_);
  ASSERT_TRUE(
      stream.Send(st::GetRequest("localhost:" + std::to_string(port_), "/api/telemetry/stream")));
  auto head = stream.ReadHead();
  ASSERT_TRUE(head);
  ASSERT_EQ(head->status, 200);
  ASSERT_EQ(stream.ReadChunk(), "data: {\"connected\": true}\n\n");

  auto r = Post("/api/copilot/start", "mic_device=mic-1&call_nature=Discovery&max_speakers=2");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(
      page.Take(6),
      (std::vector<std::string>{
          "#insights-container innerHTML panel banner=0 alert= prompts= checklist=Budget-,Timeline- "
          "empty=0",
          "#transcript-container innerHTML entry#1 S1 c0 [Speaker 1 (click to set as You)] you=0 "
          "'Hello there' italic=0",
          "#insights-container innerHTML panel banner=1 alert= prompts= checklist= empty=1",
          "#speaker-ratio-bar innerHTML ratio 0% accent-400:100%",
          "#transcript-container beforeend entry#2 S2 c1 [Speaker 2 (click to set as You)] you=0 "
          "'Hi' italic=0",
          "#speaker-ratio-bar innerHTML ratio 0% accent-400:66% amber-400:33%"}));
  // The event stream: the realtime events among the telemetry, in order; a
  // bound of about 10 s of telemetry on the wait, not a timing check.
  std::vector<std::string> types;
  for (int chunks = 0; chunks < 50 && types.size() < 3; ++chunks) {
    auto chunk = stream.ReadChunk();
    if (!chunk) break;
    const std::string prefix = "event: realtime\ndata: ";
    if (chunk->rfind(prefix, 0) != 0) continue;
    const json event = json::parse(chunk->substr(prefix.size()));
    types.push_back(
        event["type"].get<std::string>() +
        (event.contains("segment") ? " " + event["segment"]["text"].get<std::string>() : ""));
  }
  EXPECT_EQ(types,
            (std::vector<std::string>{"insight_init", "transcript Hello there", "transcript Hi"}));
  EXPECT_TRUE(proc_->WaitForLog(
      "[broadcastRealtimeEvent] type=transcript speaker=S1 text=Hello there subscribers=2"));

  auto stop = Post("/api/copilot/stop", "");
  ASSERT_TRUE(stop);
  ASSERT_EQ(stop->status, 200) << stop->body;
  ASSERT_TRUE(sim.Await(Is("realtime", "close")));
}

// The service's "debug_audio" recording goes to the Desktop, a place other
// programs can put things at. Whatever stands there, the call ends at once:
// a pipe is not opened (a blocking open would hold the read task, and with
// it the end of the call, for good), a link is replaced rather than written
// through, and a folder is left alone.
TEST_F(CopilotProgram, DebugRecordingNeverHoldsTheEndOfTheCall) {
  const std::string wav("RIFF\x24\x00\x00\x00WAVE", 12);
  const std::string script = (fs::path(home_.str()) / "script.jsonl").string();
  std::ofstream(script) << R"({"wait_for":"start"})"
                           "\n"
                           R"({"send":{"type":"debug_audio","wav":"UklGRiQAAABXQVZF"}})"
                           "\n";
  testing::SimProcess sim({"--script", script});
  StartProgram(sim);
  const fs::path desktop = home_.path() / "Desktop";
  const fs::path place = desktop / "debug-audio-to-gradium.wav";
  const fs::path target = home_.path() / "elsewhere.wav";
  fs::create_directories(desktop);

  struct Case {
    const char* name;
    std::function<void()> make;
    bool saved;  // else refused, with the folder left in place
  } cases[] = {
      {"pipe", [&] { ASSERT_EQ(::mkfifo(place.c_str(), 0644), 0); }, true},
      {"link",
       [&] {
         std::ofstream(target) << "someone else's file";
         fs::create_symlink(target, place);
       },
       true},
      {"folder", [&] { fs::create_directory(place); }, false},
  };
  size_t calls = 0, saved = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(place);
    c.make();
    ++calls;
    auto r = Post("/api/copilot/start", "mic_device=mic-1&call_nature=Discovery");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(proc_->WaitForLog("[RealtimeStreamer] Received message type=debug_audio", calls));
    // The bound of the request is a guard against the hang, not a timing check.
    auto stop = Post("/api/copilot/stop", "");
    ASSERT_TRUE(stop) << "ending the call did not answer";
    ASSERT_EQ(stop->status, 200) << stop->body;
    ASSERT_TRUE(sim.Await(Is("realtime", "close")));

    if (c.saved) {
      ++saved;
      EXPECT_TRUE(proc_->WaitForLog(
          "[RealtimeStreamer] Debug audio saved to " + place.string() + " (12 bytes)", saved));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(place)));
      EXPECT_EQ(fs::status(place).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_EQ(testing::ReadFileText(place), wav);
    } else {
      EXPECT_TRUE(proc_->WaitForLog("[RealtimeStreamer] Failed to write debug WAV: rename " +
                                        place.string() + ": Is a directory",
                                    1));
      EXPECT_TRUE(fs::is_directory(place));
    }
    for (const auto& e : fs::directory_iterator(desktop)) {
      EXPECT_EQ(e.path(), place) << "left behind";
    }
  }
  EXPECT_EQ(testing::ReadFileText(target), "someone else's file") << "written through the link";
}

}  // namespace
}  // namespace quendra
