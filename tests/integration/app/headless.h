#pragma once
// The program started as a user starts it, for tests that talk to it over
// loopback.

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/server/harness.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quendra::testing {

// A GET request of `path` for the program on `port`.
inline std::string Get(const std::string& path, int port, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
         "\r\nConnection: close\r\n" + extra + "\r\n";
}

// The program without a display: it logs and keeps serving.
class Headless : public ::testing::Test {
 protected:
  // `argv` may start the program through a shell that sets it up first.
  void Start(std::vector<std::string> env = {}, std::vector<std::string> argv = {QUENDRA_BIN}) {
    using namespace std::chrono_literals;
    env.push_back("HOME=" + home_.str());
    env.push_back("DISPLAY");
    env.push_back("WAYLAND_DISPLAY");
    env.push_back("QUENDRA_CONFIG");
    proc_ = std::make_unique<ChildProcess>(std::move(argv), env);
    auto m = proc_->WaitForLine(std::regex(R"(Starting server on http://localhost:(\d+)$)"), 20s);
    ASSERT_TRUE(m) << Dump();
    port_ = std::stoi((*m)[1]);
    ASSERT_TRUE(proc_->WaitForLine(std::regex(testing::kSignalWatchLine), 20s)) << Dump();
    // The listener is up once a request gets an answer.
    for (int i = 0; i < 200 && !HttpRequest(port_, Get("/static/none", port_)); ++i)
      std::this_thread::sleep_for(10ms);
  }

  std::string Dump() {
    std::string s;
    for (auto& l : proc_->StderrLines()) s += "stderr: " + l + "\n";
    for (auto& l : proc_->StdoutLines()) s += "stdout: " + l + "\n";
    return s;
  }

  TempDir home_{"quendra-home"};
  std::unique_ptr<ChildProcess> proc_;
  int port_ = 0;
};

}  // namespace quendra::testing
