// Start-up restores the sign-in from the file in the home folder before the
// server starts, and starts signed out when the file cannot be used.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace quendra {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

// The log lines of one headless start, up to the server's start.
std::vector<std::string> StartupLines(const TempDir& home) {
  const auto config =
      home.Write("config.json", R"({"ingest": {"api_base_url": "http://127.0.0.1:9/"}})");
  ChildProcess proc({QUENDRA_BIN}, {"HOME=" + home.str(), "QUENDRA_CONFIG=" + config.string(),
                                    "DISPLAY", "WAYLAND_DISPLAY"});
  auto started = proc.WaitForLine(std::regex("Starting server on http://localhost:"), 20s);
  EXPECT_TRUE(started);
  proc.Signal(SIGTERM);
  proc.Wait(20s);
  return proc.StderrLines();
}

// Where `text` first appears among the lines; -1 when it does not.
int LineOf(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

// Where a line matching `re` first appears; -1 when none does.
int MatchOf(const std::vector<std::string>& lines, const std::string& re) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (std::regex_search(lines[i], std::regex(re))) return static_cast<int>(i);
  }
  return -1;
}

TEST(StartupTest, SignInFileIsRestoredBeforeTheServerStarts) {
  TempDir home("quendra-startup");
  home.Write(
      ".config/sorvane/.sorvane-session.json",
      R"({"api_key": "kept-key", "user": {"id": "u", "email": "pat@example.com", "name": "Pat"}})");
  auto lines = StartupLines(home);
  const int restored = LineOf(lines, "Restored session for pat@example.com");
  EXPECT_GE(restored, 0);
  EXPECT_LT(restored, LineOf(lines, "Starting server on"));
}

TEST(StartupTest, UnusableSignInFileStartsSignedOut) {
  struct Case {
    const char* content;  // nullptr: no file
    const char* log;
    bool fifo = false;  // a named pipe at the file's place instead
  } cases[] = {
      {nullptr, "No persisted session found: "},
      {"{\"api_key\": ", "Failed to parse persisted session: "},
      // A blocking open would wait on it for good: no port, no message.
      {nullptr, "Persisted session not used: read .*: not a regular file; sign in again$", true},
  };
  for (const Case& c : cases) {
    TempDir home("quendra-startup");
    if (c.content) home.Write(".config/sorvane/.sorvane-session.json", c.content);
    if (c.fifo) {
      const auto dir = home.path() / ".config/sorvane";
      std::filesystem::create_directories(dir);
      ASSERT_EQ(::mkfifo((dir / ".sorvane-session.json").c_str(), 0600), 0);
    }
    auto lines = StartupLines(home);
    EXPECT_GE(MatchOf(lines, c.log), 0) << c.log;
    EXPECT_EQ(LineOf(lines, "Restored session"), -1);
    EXPECT_GE(LineOf(lines, "Starting server on"), 0);  // the program carries on
  }
}

// A sign-in file another user put in the sign-in folder (one anyone may
// write into, or theirs) would send the user's calls to their account: it is
// not used, and is left where it is, as it is.
TEST(StartupTest, AnotherUsersSignInFileIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_TRUE(nobody);
  struct Case {
    unsigned folder_mode;
    bool folder_theirs;
    const char* why;
  } cases[] = {
      {0777, false, ": writable by other users; sign in again"},
      {0755, true, ": owned by another user; sign in again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir home("quendra-startup");
    const auto file = home.Write(".config/sorvane/.sorvane-session.json",
                                 R"({"api_key": "their-key", "user": {"email": "them@x"}})");
    const auto folder = file.parent_path();
    ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    if (c.folder_theirs) {
      ASSERT_EQ(::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    auto lines = StartupLines(home);
    EXPECT_GE(LineOf(lines, "Persisted session not used: " + folder.string() + c.why), 0);
    EXPECT_EQ(LineOf(lines, "Restored session"), -1);
    EXPECT_GE(LineOf(lines, "Starting server on"), 0);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.folder_mode) << "the folder is not tightened over their file";
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << "their file stays";
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
  }
}

}  // namespace
}  // namespace quendra
