// The URL opener: one argument and no shell, none of our descriptors or
// signal settings passed on, start errors answered at once, an opener that
// ends at once asked how it went, every child reaped however long another
// one runs.

#include "platform/opener/opener.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quendra::platform::opener {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Waits (a guard against a hang, not a timing check) until `done`.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

class OpenerTest : public ::testing::Test {
 protected:
  // An opener script; it writes what it learns to `out_` and ends with
  // "done" on a line of its own.
  void Use(const std::string& body) {
    const auto script = dir_.Write(
        "opener.sh", "#!/bin/sh\n" + body + "\necho done >> \"" + out_.string() + "\"\n");
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("QUENDRA_OPENER", script.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUENDRA_OPENER");
    // Nothing of ours is left running or unreaped.
    EXPECT_TRUE(Eventually([] { return RunningForTest() == 0; }));
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  std::string Output() {
    EXPECT_TRUE(Eventually(
        [&] { return quendra::testing::ReadFileText(out_).find("done\n") != std::string::npos; }));
    return quendra::testing::ReadFileText(out_);
  }

  TempDir dir_{"quendra-opener"};
  fs::path out_ = dir_.path() / "out.txt";
};

TEST_F(OpenerTest, AddressIsOneArgumentNeverReadByAShell) {
  Use("printf '%s|%s\\n' \"$#\" \"$1\" >> \"" + out_.string() + "\"");
  const std::string address = "https://sorvane.com/a b?x='1'&y=$(touch pwned);`id` \"q\"";
  ASSERT_EQ(Open(address), "");
  EXPECT_EQ(Output(), "1|" + address + "\ndone\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

// Runs `command` as the opener, through a script that execs it in place
// of the web address it is given, with our standard output going to a file;
// waits until it is reaped and answers what it wrote. The script's shell
// starts no process of its own, and neither closes descriptors nor unblocks
// or restores signals: what `command` finds is what the opener got.
std::string RunDirect(const TempDir& dir, const std::string& command, const fs::path& out) {
  const auto script = dir.Write("exec.sh", "#!/bin/sh\nexec " + command + "\n");
  fs::permissions(script, fs::perms::owner_all);
  ::setenv("QUENDRA_OPENER", script.c_str(), 1);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(file, 0);
  ::dup2(file, STDOUT_FILENO);
  const std::string err = Open("https://sorvane.com/");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(file);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(Eventually([] { return RunningForTest() == 0; }));
  return quendra::testing::ReadFileText(out);
}

TEST_F(OpenerTest, ChildGetsNoneOfOurDescriptors) {
  // Inheritable descriptors, as a socket opened without CLOEXEC would be.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::dup2(fds[0], 50), 50);
  ASSERT_EQ(::dup2(fds[1], 51), 51);
  const std::string listing = RunDirect(dir_, "ls /proc/self/fd", out_);
  for (int fd : {fds[0], fds[1], 50, 51}) ::close(fd);
  EXPECT_NE(listing.find("\n1\n"), std::string::npos) << listing;  // its own output
  EXPECT_EQ(listing.find("\n50\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("\n51\n"), std::string::npos) << listing;
}

TEST_F(OpenerTest, ChildGetsDefaultSignalHandling) {
  // As in the program: termination signals blocked in our threads, SIGPIPE
  // ignored process-wide.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  const std::string status = RunDirect(dir_, "cat /proc/self/status", out_);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::signal(SIGPIPE, old_pipe);

  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
  const size_t ign = status.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos) << status;
  const unsigned long long ignored = std::stoull(status.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status;
}

TEST_F(OpenerTest, StartErrorIsAnsweredAtOnce) {
  ::setenv("QUENDRA_OPENER", (dir_.path() / "no-such-opener").c_str(), 1);
  const std::string err = Open("https://sorvane.com/");
  EXPECT_NE(err.find("no-such-opener"), std::string::npos) << err;
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
  EXPECT_EQ(RunningForTest(), 0);
  EXPECT_NE(Open(""), "");
  EXPECT_NE(Open(std::string_view("https://sorvane.com/\0x", 22)), "");
}

// An opener that ends at once tells by its exit whether it opened the
// address: any status but 0, or an end by a signal, is a failure, answered
// with why; 0 is an opened browser, as is an opener that keeps running (it
// waits for the browser it started).
TEST_F(OpenerTest, AnOpenerThatEndsAtOnceIsAskedHowItWent) {
  const fs::path pid_file = dir_.path() / "running.pid";
  struct Case {
    const char* name;
    std::string body;
    std::string answer;  // SCRIPT stands for the opener's path
  } cases[] = {
      {"exits 3", "exit 3", "\"SCRIPT\" exited with status 3"},
      {"exits 1 after a moment", "sleep 0.1; exit 1", "\"SCRIPT\" exited with status 1"},
      {"killed", "kill -KILL $$", "\"SCRIPT\" was ended by signal SIGKILL"},
      {"ends by SIGTERM", "kill -TERM $$", "\"SCRIPT\" was ended by signal SIGTERM"},
      {"exits 0", "exit 0", ""},
      {"keeps running", "echo $$ > \"" + pid_file.string() + "\"; exec sleep 60", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto script = dir_.Write("opener.sh", "#!/bin/sh\n" + c.body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("QUENDRA_OPENER", script.c_str(), 1);
    std::string want = c.answer;
    if (const size_t at = want.find("SCRIPT"); at != std::string::npos)
      want.replace(at, 6, script.string());
    EXPECT_EQ(Open("https://sorvane.com/auth/client?state=1"), want);
    if (c.name == std::string("keeps running")) {
      // Still running after the wait, and reaped once it ends.
      ASSERT_TRUE(Eventually([&] { return !quendra::testing::ReadFileText(pid_file).empty(); }));
      EXPECT_EQ(RunningForTest(), 1);
      ASSERT_EQ(::kill(std::stoi(quendra::testing::ReadFileText(pid_file)), SIGKILL), 0);
    } else {
      // Reaped already, by the wait.
      EXPECT_EQ(RunningForTest(), 0);
    }
    EXPECT_TRUE(Eventually([] { return RunningForTest() == 0; }));
  }
}

// The desktop's own opener on a machine where it finds no browser to start
// (a home of its own, no display, no BROWSER): xdg-open says so by its exit
// status, which is answered as a failure. (xdg-utils comes with the test
// packages: Chromium depends on it.)
TEST_F(OpenerTest, XdgOpenWithoutABrowserIsAFailure) {
  const TempDir home("quendra-opener-home");
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* name : {"HOME", "DISPLAY", "WAYLAND_DISPLAY", "BROWSER", "XDG_CURRENT_DESKTOP",
                           "DESKTOP_SESSION", "QUENDRA_OPENER"}) {
    const char* v = std::getenv(name);
    saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    ::unsetenv(name);
  }
  ::setenv("HOME", home.str().c_str(), 1);
  const std::string answer = Open("https://sorvane.com/auth/client?state=1");
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  EXPECT_EQ(answer, "\"xdg-open\" exited with status 3");
  EXPECT_EQ(RunningForTest(), 0);
}

TEST_F(OpenerTest, EndedOpenerIsReapedWhileAnotherStillRuns) {
  // The first opener stays (as one that waits for its browser would); the
  // second ends at once.
  const fs::path pid_file = dir_.path() / "slow.pid";
  Use("case \"$1\" in *slow*) echo $$ > \"" + pid_file.string() + "\"; exec sleep 60 ;; esac");
  ASSERT_EQ(Open("https://slow.example/"), "");
  ASSERT_TRUE(Eventually([&] { return !quendra::testing::ReadFileText(pid_file).empty(); }));
  const pid_t slow = std::stoi(quendra::testing::ReadFileText(pid_file));
  ASSERT_EQ(Open("https://quick.example/"), "");
  (void)Output();
  EXPECT_TRUE(Eventually([] { return RunningForTest() == 1; }));

  ASSERT_EQ(::kill(slow, SIGKILL), 0);
  EXPECT_TRUE(Eventually([] { return RunningForTest() == 0; }));
}

// Only web addresses reach the opener, whatever asked for them: another
// scheme would start the program the desktop has for it or open a local
// file, and a leading "-" would be read as an option.
TEST_F(OpenerTest, OnlyWebAddressesAreOpened) {
  Use("printf '%s\\n' \"$1\" >> \"" + out_.string() + "\"");
  for (const char* refused :
       {"file:///etc/passwd", "/etc/passwd", "-e", "--help", "javascript:alert(1)",
        "ftp://example.com/", "http:/example.com", "httpx://example.com", " https://sorvane.com/",
        "mailto:someone@example.com"}) {
    EXPECT_EQ(Open(refused), "open: not an http or https address") << refused;
  }
  EXPECT_EQ(RunningForTest(), 0);
  for (const char* opened : {"https://sorvane.com/terms", "http://127.0.0.1:52790/app/settings",
                             "HTTPS://SORVANE.COM/"}) {
    EXPECT_EQ(Open(opened), "") << opened;
  }
  // Those three ran (side by side, so in any order), and nothing else.
  std::vector<std::string> ran;
  EXPECT_TRUE(Eventually([&] {
    ran.clear();
    size_t done = 0;
    std::istringstream in(quendra::testing::ReadFileText(out_));
    for (std::string line; std::getline(in, line);) {
      if (line == "done") {
        ++done;
      } else {
        ran.push_back(line);
      }
    }
    return done == 3;
  }));
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran,
            (std::vector<std::string>{"HTTPS://SORVANE.COM/", "http://127.0.0.1:52790/app/settings",
                                      "https://sorvane.com/terms"}));
}

TEST(OpenerCommand, EnvironmentNamesTheCommand) {
  ::unsetenv("QUENDRA_OPENER");
  EXPECT_EQ(Command(), "xdg-open");
  ::setenv("QUENDRA_OPENER", "", 1);
  EXPECT_EQ(Command(), "xdg-open");
  ::setenv("QUENDRA_OPENER", "/opt/open-it", 1);
  EXPECT_EQ(Command(), "/opt/open-it");
  ::unsetenv("QUENDRA_OPENER");
}

}  // namespace
}  // namespace quendra::platform::opener
