// The program with a real window on a private X server: the web view loads
// the local page, and a signal closes it in order.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/process.h"
#include "support/port_holder.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace quendra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;

// Run with the preferred port free and with it held by another program: the
// window must go wherever the server went.
class Window : public ::testing::TestWithParam<bool> {};

TEST_P(Window, OpensOnTheLocalPageAndClosesInOrderOnSigterm) {
  std::optional<testing::PortHolder> holder;
  if (GetParam()) holder.emplace(52718);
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
  }

  // The web view asks the local server for the page: its request shows in
  // the request log, on the port the server chose.
  auto fetched = app.WaitForLine(
      std::regex(R"("GET http://localhost:)" + port + R"(/ HTTP/1.1" from )"), 60s,
      /*from_stdout=*/true);
  ASSERT_TRUE(fetched) << "the window never loaded the page";

  // A picture of the screen for people to look at; it must not be blank.
  const char* shot_dir = std::getenv("QUENDRA_SCREENSHOT_DIR");
  // Named per case, and per process in the shared temporary folder, so that
  // runs side by side never write one file.
  std::string shot = std::string(shot_dir ? shot_dir : fs::temp_directory_path().c_str()) +
                     "/quendra-window-" + (GetParam() ? "held" : "free") +
                     (shot_dir ? std::string() : "-" + std::to_string(::getpid())) + ".png";
  std::this_thread::sleep_for(1s);  // let the page paint after it arrived
  ChildProcess grab({"/usr/bin/import", "-display", display.Display(), "-window", "root", shot});
  ASSERT_EQ(grab.Wait(30s), 0);
  ChildProcess colours({"/usr/bin/identify", "-format", "%k", shot});
  ASSERT_EQ(colours.Wait(30s), 0);
  auto out = colours.StdoutLines();
  ASSERT_FALSE(out.empty());
  EXPECT_GT(std::stoi(out[0]), 2) << "the screen is blank: " << shot;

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
