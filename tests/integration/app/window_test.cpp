// The program with a real window on a private X server: the web view loads
// the local page, and a signal closes it in order.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/port_holder.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace quendra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;

// Run with the preferred port free and with it held by another program: the
// window must go wherever the server went. Each case runs in a network
// namespace of its own (quendra_test's OWN_NETWORK), where nothing but the
// case itself holds the port.
class Window : public ::testing::TestWithParam<bool> {};

// A capture of the screen: how many colours the web view's part shows (below
// the menu bar; a view not painted yet is plain white) and a digest of all
// its pixels.
struct Capture {
  int page_colours = 0;
  std::string pixels;
};

std::optional<Capture> Grab(const std::string& display, const std::string& shot) {
  ChildProcess grab({"/usr/bin/import", "-display", display, "-window", "root", shot});
  if (grab.Wait(30s) != 0) return std::nullopt;
  ChildProcess info({"/usr/bin/identify", "-format", "%k %#\n", shot, shot + "[1024x800+0+60]"});
  if (info.Wait(30s) != 0) return std::nullopt;
  const auto lines = info.StdoutLines();
  std::smatch whole, page;
  if (lines.size() != 2 || !std::regex_match(lines[0], whole, std::regex(R"((\d+) (\w+))")) ||
      !std::regex_match(lines[1], page, std::regex(R"((\d+) \w+)")))
    return std::nullopt;
  return Capture{std::stoi(page[1]), whole[2]};
}

TEST_P(Window, OpensOnTheLocalPageAndClosesInOrderOnSigterm) {
  std::optional<testing::PortHolder> holder;
  if (GetParam()) {
    ASSERT_TRUE(holder.emplace(52718).bound())
        << "port 52718 is taken: the test runs in a network of its own through own_network";
  }
  testing::Xvfb display;
  std::string error;
  ASSERT_TRUE(display.Start(&error)) << error;
  testing::TempDir home("quendra-home");
  ChildProcess app({QUENDRA_BIN}, {"HOME=" + home.str(), "DISPLAY=" + display.Display(),
                                   "WAYLAND_DISPLAY", "QUENDRA_CONFIG"});
  auto started = app.WaitForLine(std::regex(R"(Starting server on http://localhost:(\d+)$)"), 20s);
  ASSERT_TRUE(started);
  std::string port = (*started)[1];
  if (GetParam()) {
    EXPECT_NE(port, "52718");
  } else {
    EXPECT_EQ(port, "52718");
  }

  // The web view asks the local server for the page: its request shows in
  // the request log, on the port the server chose.
  auto fetched =
      app.WaitForLine(std::regex(R"("GET http://localhost:)" + port + R"(/ HTTP/1.1" from )"), 60s,
                      /*from_stdout=*/true);
  ASSERT_TRUE(fetched) << "the window never loaded the page";

  // A picture of the screen for people to look at; it must not be blank.
  // Captures are taken in the test's own folder; the last one is kept in the
  // build folder.
  testing::TempDir captures("quendra-window-shots");
  const std::string shot = captures.str() + "/screen.png";
  const fs::path kept = fs::path(QUENDRA_SCREENSHOT_DIR) /
                        (std::string("start-") + (GetParam() ? "held" : "free") + ".png");
  // The page arrives before it is painted: captures follow until the web
  // view shows more than a plain colour and two in a row are the same (the
  // painting is over). Painting runs in the window's loop, so the signal
  // watch, started before it, is on by then.
  std::optional<Capture> last;
  bool drawn = false;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !drawn && std::chrono::steady_clock::now() < until;) {
    auto now = Grab(display.Display(), shot);
    ASSERT_TRUE(now) << "no capture of the screen";
    drawn = last && now->page_colours > 2 && now->pixels == last->pixels;
    last = now;
  }
  // Copied beside, then renamed: a run of the same case beside this one
  // never finds half a picture.
  std::error_code ec;
  fs::create_directories(kept.parent_path(), ec);
  const fs::path copy = kept.string() + "." + std::to_string(::getpid());
  fs::copy_file(shot, copy, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(copy, kept, ec);
  EXPECT_FALSE(ec) << "keeping the picture as " << kept << ": " << ec.message();
  EXPECT_TRUE(drawn) << "the page was never painted (web view colours: " << last->page_colours
                     << "): " << kept.string();

  app.Signal(SIGTERM);
  auto status = app.Wait(5s);
  ASSERT_TRUE(status) << "did not exit within 5 s";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(app.WaitForLine(std::regex("Application closed$"), 0s));
}

INSTANTIATE_TEST_SUITE_P(PreferredPort, Window, ::testing::Values(false, true),
                         [](const auto& tc) { return tc.param ? "Held" : "Free"; });

}  // namespace
}  // namespace quendra
