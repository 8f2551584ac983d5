// The program's window from its start, as the screen shows it frame by
// frame (every drawing the X server reports, copied as it happens), on both
// rendering paths: the pages are dark, and every frame before the first page
// shows their background colour, none is white or light. The first page waits on a slow backend, as
// it may for a user, so the window shows what it shows before any page for a while.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../rest/rest_sim.h"
#include "platform/window/window.h"
#include "screen_frames.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace quendra {
namespace {

using namespace std::chrono_literals;
using testing::Frame;

bool Light(uint32_t rgb) {
  const double luma =
      0.2126 * ((rgb >> 16) & 0xff) + 0.7152 * ((rgb >> 8) & 0xff) + 0.0722 * (rgb & 0xff);
  return luma > 0.5 * 255;
}

template <typename Pred>
int Percent(const Frame& frame, Pred pred) {
  const auto n = std::count_if(frame.pixels.begin(), frame.pixels.end(), pred);
  return static_cast<int>(100 * n / static_cast<std::ptrdiff_t>(frame.pixels.size()));
}

// Whether the frame shows a page: the window below its menu bar (the lower
// four fifths) holds text and pictures, many colours. Before, it is one
// plain colour.
bool ShowsAPage(const Frame& frame) {
  std::unordered_set<uint32_t> colours;
  for (size_t i = frame.pixels.size() / 5; i < frame.pixels.size() && colours.size() <= 64; ++i) {
    colours.insert(frame.pixels[i]);
  }
  return colours.size() > 64;
}

struct Path {
  const char* name;
  const char* acceleration;
  const char* logged;
};
void PrintTo(const Path& p, std::ostream* os) { *os << p.name; }

class FirstFrames : public ::testing::TestWithParam<Path> {};

TEST_P(FirstFrames, AreNeverLightBeforeTheFirstPage) {
  const Path& path = GetParam();
  testing::Xvfb display;
  std::string error;
  ASSERT_TRUE(display.Start(&error)) << error;
  testing::ScreenFrames screen(display.Display());
  ASSERT_EQ(screen.error(), "");
  testing::TempDir home("quendra-first-frames");
  // Signed in, with no calls: the first page is the welcome of the calls
  // dashboard, whose list takes the simulator a few seconds to send.
  constexpr char kKey[] = "first-frames-key";
  const auto calls = home.Write("calls.json", R"({"calls": []})");
  testing::SimProcess sim({"--api-key", kKey, "--calls", calls.string(), "--slow", "/api/calls",
                           "--trickle-ms", "200"});
  home.Write(".config/sorvane/.sorvane-session.json",
             nlohmann::json(
                 {{"api_key", kKey},
                  {"user", {{"id", "u-1"}, {"email", "maya@example.com"}, {"name", "Maya Chen"}}}})
                 .dump());
  const auto config =
      home.Write("config.json",
                 nlohmann::json({{"ingest", {{"api_base_url", testing::APIBase(sim)}}}}).dump());
  testing::ChildProcess app(
      {QUENDRA_BIN}, {"HOME=" + home.str(), "DISPLAY=" + display.Display(), "WAYLAND_DISPLAY",
                      "QUENDRA_CONFIG=" + config.string(),
                      std::string("QUENDRA_HARDWARE_ACCELERATION=") + path.acceleration});

  const uint32_t page_colour =
      static_cast<uint32_t>(std::stoul(platform::window::kPageBackground + 1, nullptr, 16));
  // Every frame from the window's first until one shows the page, each as
  // the percentages of its light pixels and of those of the pages'
  // background; the bound guards against a hang, it is no timing check.
  std::vector<std::pair<int, int>> seen;
  std::optional<Frame> last;
  const char* shots = std::getenv("QUENDRA_SCREENSHOT_DIR");
  for (auto until = std::chrono::steady_clock::now() + 60s;
       (!last || !ShowsAPage(*last)) && std::chrono::steady_clock::now() < until;) {
    auto frame = screen.Next(1s);
    if (!frame) continue;
    seen.emplace_back(Percent(*frame, Light),
                      Percent(*frame, [&](uint32_t rgb) { return rgb == page_colour; }));
    if (shots != nullptr) {
      testing::WritePpm(*frame, std::string(shots) + "/quendra-first-frames-" + path.name + "-" +
                                    std::to_string(seen.size()) + ".ppm");
    }
    last = std::move(frame);
  }
  ASSERT_TRUE(last && ShowsAPage(*last))
      << "the first page was never shown; frames seen: " << seen.size();
  EXPECT_TRUE(app.WaitForLog(path.logged));

  std::string shares;
  for (const auto& [light, page] : seen) {
    shares += " " + std::to_string(light) + "/" + std::to_string(page);
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const auto& f) { return f.first < 50; }))
      << "a frame is mostly light; light/page-colour % per frame:" << shares;
  // The frames before the page: the window and the web view in the pages'
  // colour, but for the menu bar.
  EXPECT_TRUE(
      std::all_of(seen.begin(), seen.end() - 1, [](const auto& f) { return f.second > 90; }))
      << "a frame before the page is not in the pages' colour; light/page-colour % per frame:"
      << shares;

  app.Signal(SIGTERM);
  EXPECT_EQ(app.Wait(30s), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Window, FirstFrames,
    ::testing::Values(Path{"PaintedOnTheCpu", "off", "[window] rendering: painted on the CPU"},
                      Path{"Composited", "on", "[window] rendering: composited through OpenGL"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quendra
