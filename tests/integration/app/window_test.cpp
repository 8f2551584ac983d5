// The program with a real window on a private X server: the web view loads
// the local page, and a signal closes it in order.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/process.h"

namespace quendra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;

// Xvfb on a display number it picks itself (-displayfd writes it to our
// pipe), so parallel tests never collide.
class PrivateDisplay {
 public:
  PrivateDisplay()
      : xvfb_({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten",
               "tcp"}) {
    auto m = xvfb_.WaitForLine(std::regex(R"(^(\d+)$)"), 20s, /*from_stdout=*/true);
    if (m) display_ = ":" + (*m)[1].str();
  }
  const std::string& display() const { return display_; }

 private:
  ChildProcess xvfb_;
  std::string display_;
};

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (fs::temp_directory_path() / "quendra-home-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempHome() { fs::remove_all(path_); }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

TEST(Window, OpensOnTheLocalPageAndClosesInOrderOnSigterm) {
  PrivateDisplay display;
  ASSERT_FALSE(display.display().empty()) << "Xvfb did not start";
  TempHome home;
  ChildProcess app({QUENDRA_BIN}, {"HOME=" + home.path(), "DISPLAY=" + display.display(),
                                   "WAYLAND_DISPLAY", "QUENDRA_CONFIG"});
  auto started = app.WaitForLine(std::regex(R"(Starting server on http://localhost:(\d+)$)"), 20s);
  ASSERT_TRUE(started);
  std::string port = (*started)[1];

  // The web view asks the local server for the page: its request shows in
  // the request log, on the port the server chose.
  auto fetched = app.WaitForLine(
      std::regex(R"("GET http://localhost:)" + port + R"(/ HTTP/1.1" from )"), 60s,
      /*from_stdout=*/true);
  ASSERT_TRUE(fetched) << "the window never loaded the page";

  // A picture of the screen for people to look at; it must not be blank.
  const char* shot_dir = std::getenv("QUENDRA_SCREENSHOT_DIR");
  std::string shot = std::string(shot_dir ? shot_dir : fs::temp_directory_path().c_str()) +
                     "/quendra-window.png";
  std::this_thread::sleep_for(1s);  // let the page paint after it arrived
  ChildProcess grab({"/usr/bin/import", "-display", display.display(), "-window", "root", shot});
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

}  // namespace
}  // namespace quendra
