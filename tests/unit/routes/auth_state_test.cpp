// Sign-in state and the sign-in file: exact bytes, modes, restore rules, the
// atomic write and the 401 clearing that spares a newer sign-in.

#include "routes/auth_state.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log_capture.h"
#include "support/temp_dir.h"
#include "util/api_client.h"

namespace quendra::routes {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

unsigned Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Each test gets a fresh home folder and a fresh sign-in state.
class AuthStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.str().c_str(), 1);
    ResetAuthStateForTest();
  }
  void TearDown() override { ResetAuthStateForTest(); }

  fs::path SessionFile() const { return home_.path() / ".config/sorvane/.sorvane-session.json"; }
  void SignIn(const std::string& key, std::shared_ptr<const AuthUser> user) {
    util::SetGlobalAPIKey(key);
    SetCurrentUser(std::move(user));
  }

  TempDir home_{"quendra-auth"};
};

TEST(APIBaseURLTest, DefaultAndTrailingSlashTrimmed) {
  EXPECT_EQ(apiBaseURL(), kDefaultAPIBaseURL);
  struct Case {
    const char* given;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://api.example.com//", "https://api.example.com"},
      {"https://api.example.com/v2/", "https://api.example.com/v2"},
  };
  for (const Case& c : cases) {
    SetAPIBaseURL(c.given);
    EXPECT_EQ(apiBaseURL(), c.want) << c.given;
  }
}

TEST_F(AuthStateTest, WrittenFileHasExactBytesAndPrivateModes) {
  SignIn("key<&>1",
         std::make_shared<const AuthUser>(AuthUser{"u-1", "pat@example.com", "Pat <Q> & Co"}));
  base::LogCapture logs;
  persistSession();

  EXPECT_EQ(quendra::testing::ReadFileText(SessionFile()),
            "{\n"
            "  \"api_key\": \"key\\u003c\\u0026\\u003e1\",\n"
            "  \"user\": {\n"
            "    \"id\": \"u-1\",\n"
            "    \"email\": \"pat@example.com\",\n"
            "    \"name\": \"Pat \\u003cQ\\u003e \\u0026 Co\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(Mode(SessionFile()), 0600u);
  EXPECT_EQ(Mode(SessionFile().parent_path()), 0700u);
  EXPECT_EQ(Mode(home_.path() / ".config"), 0700u);
  EXPECT_TRUE(logs.Contains("Session persisted to " + SessionFile().string()));
}

TEST_F(AuthStateTest, AbsentUserIsWrittenAsNull) {
  SignIn("k", nullptr);
  persistSession();
  EXPECT_EQ(quendra::testing::ReadFileText(SessionFile()),
            "{\n  \"api_key\": \"k\",\n  \"user\": null\n}");
}

TEST_F(AuthStateTest, RewriteReplacesAWiderModeWith0600) {
  fs::create_directories(SessionFile().parent_path());
  std::ofstream(SessionFile()) << "{\"api_key\":\"old\"}";
  ::chmod(SessionFile().c_str(), 0644);
  SignIn("new", nullptr);
  persistSession();
  EXPECT_EQ(Mode(SessionFile()), 0600u);
  EXPECT_NE(quendra::testing::ReadFileText(SessionFile()).find("\"new\""), std::string::npos);
}

TEST_F(AuthStateTest, WithoutHomeTheFileIsInTheCurrentFolder) {
  ::unsetenv("HOME");
  EXPECT_EQ(getSessionFilePath(), ".sorvane-session.json");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(getSessionFilePath(), ".sorvane-session.json");

  const fs::path before = fs::current_path();
  fs::current_path(home_.path());
  SignIn("cwd-key", nullptr);
  persistSession();
  EXPECT_EQ(Mode(home_.path() / ".sorvane-session.json"), 0600u);
  ResetAuthStateForTest();
  LoadPersistedSession();
  EXPECT_EQ(GetAPIKey(), "cwd-key");

  // The current folder answers for the file as the sign-in folder does, and
  // is never tightened: it is not the program's.
  ResetAuthStateForTest();
  ASSERT_EQ(::chmod(home_.path().c_str(), 0777), 0);
  base::LogCapture logs;
  LoadPersistedSession();
  EXPECT_FALSE(IsAuthenticated());
  EXPECT_TRUE(logs.Contains("Persisted session not used: .: writable by other users"));
  EXPECT_EQ(Mode(home_.path()), 0777u);
  ASSERT_EQ(::chmod(home_.path().c_str(), 0700), 0);
  fs::current_path(before);
}

TEST_F(AuthStateTest, RestoreRoundTrip) {
  SignIn("round", std::make_shared<const AuthUser>(AuthUser{"u", "a@b.example", "A"}));
  persistSession();
  ResetAuthStateForTest();
  ASSERT_FALSE(IsAuthenticated());

  base::LogCapture logs;
  LoadPersistedSession();
  EXPECT_TRUE(IsAuthenticated());
  EXPECT_EQ(GetAPIKey(), "round");
  EXPECT_EQ(util::GetGlobalAPIKey(), "round");
  auto user = GetCurrentUser();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->ID, "u");
  EXPECT_EQ(user->Email, "a@b.example");
  EXPECT_EQ(user->Name, "A");
  EXPECT_TRUE(logs.Contains("Restored session for a@b.example"));
}

// Every file that cannot be restored leaves the process signed out, with the
// given log line (or none).
TEST_F(AuthStateTest, FilesThatRestoreNothing) {
  struct Case {
    const char* name;
    std::string content;  // "" with write=false: no file
    bool write;
    const char* log;  // nullptr: nothing logged
  } cases[] = {
      {"missing", "", false, "No persisted session found: open "},
      {"not JSON", "{\"api_key\": ", true, "Failed to parse persisted session: "},
      {"key of the wrong type", "{\"api_key\": 5}", true, "Failed to parse persisted session: "},
      {"user of the wrong type", "{\"api_key\": \"k\", \"user\": [1]}", true,
       "Failed to parse persisted session: "},
      {"an array", "[\"k\"]", true, "Failed to parse persisted session: "},
      {"empty key", "{\"api_key\": \"\", \"user\": {\"email\": \"x@y\"}}", true, nullptr},
      {"oversized", "{\"api_key\": \"k\"}" + std::string(kMaxSessionFileSize, ' '), true,
       "No persisted session found: read "},
      // A key that cannot stand in a header would fail every backend call.
      {"key with CR LF", "{\"api_key\": \"k\\r\\nX-Other: 1\"}", true,
       "Failed to parse persisted session: api_key holds a control byte or a blank at either end"},
      {"key with NUL", "{\"api_key\": \"k\\u0000\"}", true,
       "Failed to parse persisted session: api_key holds a control byte or a blank at either end"},
      {"key with another control byte", "{\"api_key\": \"k\\u001b[0m\"}", true,
       "Failed to parse persisted session: api_key holds a control byte or a blank at either end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAuthStateForTest();
    fs::remove_all(home_.path() / ".config");
    if (c.write) {
      fs::create_directories(SessionFile().parent_path());
      std::ofstream(SessionFile(), std::ios::binary) << c.content;
    }
    base::LogCapture logs;
    LoadPersistedSession();
    EXPECT_FALSE(IsAuthenticated());
    EXPECT_EQ(GetCurrentUser(), nullptr);
    EXPECT_EQ(util::GetGlobalAPIKey(), "");
    if (c.log) {
      EXPECT_TRUE(logs.Contains(c.log)) << (logs.Lines().empty() ? "" : logs.Lines().front());
    } else {
      EXPECT_TRUE(logs.Lines().empty());
    }
  }
}

// A key restores only when the Authorization header carries it as it is: a
// tab in it, or a blank at either end, is no sign-in, as control bytes are not.
TEST_F(AuthStateTest, KeysWithATabOrOuterBlanksRestoreNothing) {
  struct Case {
    std::string json_key;  // as written in the file
    bool restored;
  } cases[] = {
      {"k\\tey", false}, {" key", false}, {"key ", false}, {"key\\t", false},
      {"\\tkey", false}, {"key", true},   {"k ey", true},  // a blank inside is carried as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json_key);
    ResetAuthStateForTest();
    fs::create_directories(SessionFile().parent_path());
    std::ofstream(SessionFile(), std::ios::binary)
        << "{\"api_key\": \"" << c.json_key << "\", \"user\": null}";
    base::LogCapture logs;
    LoadPersistedSession();
    EXPECT_EQ(IsAuthenticated(), c.restored);
    EXPECT_EQ(util::GetGlobalAPIKey().empty(), !c.restored);
    EXPECT_EQ(logs.Contains(
                  "Failed to parse persisted session: api_key holds a control byte or a blank at "
                  "either end"),
              !c.restored);
  }
}

// A sign-in file and folder of ours left open to others are closed at
// start-up, not only at the next sign-in, the folder also where our link at
// its place leads to it; a file reached through a link at its place is left
// as it is.
TEST_F(AuthStateTest, AnOpenFileAndFolderOfOursAreClosedAtStartUp) {
  const fs::path folder = SessionFile().parent_path();
  const std::string content = "{\"api_key\": \"k\"}";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::function<void()> check;
  } cases[] = {
      {"ours",
       [&] {
         fs::create_directories(folder);
         home_.Write(".config/sorvane/.sorvane-session.json", content);
         ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
         ASSERT_EQ(::chmod(SessionFile().c_str(), 0644), 0);
       },
       [&] {
         EXPECT_EQ(Mode(folder), 0700u);
         EXPECT_EQ(Mode(SessionFile()), 0600u);
       }},
      {"a link at the file's place",
       [&] {
         fs::create_directories(folder);
         ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
         const fs::path target = home_.Write("elsewhere.json", content);
         ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
         fs::create_symlink(target, SessionFile());
       },
       [&] {
         EXPECT_EQ(Mode(folder), 0700u);
         EXPECT_EQ(Mode(home_.path() / "elsewhere.json"), 0644u);
       }},
      {"our link at the folder's place",
       [&] {
         fs::create_directories(home_.path() / "elsewhere-dir");
         home_.Write("elsewhere-dir/.sorvane-session.json", content);
         ASSERT_EQ(::chmod((home_.path() / "elsewhere-dir").c_str(), 0755), 0);
         ASSERT_EQ(::chmod((home_.path() / "elsewhere-dir/.sorvane-session.json").c_str(), 0644),
                   0);
         fs::create_directories(folder.parent_path());
         fs::create_directory_symlink(home_.path() / "elsewhere-dir", folder);
       },
       [&] {
         EXPECT_EQ(Mode(home_.path() / "elsewhere-dir"), 0700u);
         EXPECT_EQ(Mode(home_.path() / "elsewhere-dir/.sorvane-session.json"), 0600u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAuthStateForTest();
    fs::remove_all(home_.path() / ".config");
    fs::remove_all(home_.path() / "elsewhere-dir");
    fs::remove(home_.path() / "elsewhere.json");
    c.make();
    LoadPersistedSession();
    c.check();
  }
}

// What the sign-in file and its folder are: owner, mode and the file's bytes.
struct Snapshot {
  uid_t folder_owner = 0, file_owner = 0;
  unsigned folder_mode = 0, file_mode = 0;
  std::string content;
  bool operator==(const Snapshot&) const = default;
};
Snapshot Take(const fs::path& folder, const fs::path& file) {
  struct stat d {
  }, f{};
  EXPECT_EQ(::lstat(folder.c_str(), &d), 0);
  EXPECT_EQ(::lstat(file.c_str(), &f), 0);
  return {d.st_uid, f.st_uid, d.st_mode & 07777u, f.st_mode & 07777u,
          quendra::testing::ReadFileText(file)};
}

// The sign-in file is used only when no one but us could have put it there
// or changed it: the file and its folder ours, neither writable by group or
// others, no link at either place. Anything else is left exactly as it was
// (not removed, not tightened, which would lock a planted file in), and the
// log says why.
TEST_F(AuthStateTest, OnlyASignInFileNoOneElseCouldWriteIsUsed) {
  const fs::path folder = SessionFile().parent_path();
  const std::string planted = "{\"api_key\": \"their-key\", \"user\": {\"email\": \"them@x\"}}";
  const bool root = ::geteuid() == 0;
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_TRUE(nobody);
  const uid_t them = nobody->pw_uid;
  // Folder and file modes, and whose each is (true: another user's).
  struct Case {
    const char* name;
    unsigned folder_mode;
    bool folder_theirs;
    unsigned file_mode;
    bool file_theirs;
    std::string why;  // "" when the file is used; FOLDER and FILE stand for the paths
  };
  std::vector<Case> cases = {
      {"ours, private", 0700, false, 0600, false, ""},
      {"ours, readable by others", 0755, false, 0644, false, ""},
      {"ours in a folder anyone may write", 0777, false, 0600, false,
       "FOLDER: writable by other users"},
      {"ours in a sticky folder anyone may write", 01777, false, 0600, false,
       "FOLDER: writable by other users"},
      {"ours in a group-writable folder", 0770, false, 0600, false,
       "FOLDER: writable by other users"},
      {"ours, group-writable", 0700, false, 0660, false, "read FILE: writable by other users"},
      {"ours, writable by anyone", 0700, false, 0602, false, "read FILE: writable by other users"},
  };
  if (root) {
    const std::vector<Case> theirs = {
        {"theirs in their folder", 0755, true, 0644, true, "FOLDER: owned by another user"},
        {"theirs in their private folder", 0700, true, 0600, true, "FOLDER: owned by another user"},
        {"theirs planted in our folder anyone may write", 0777, false, 0644, true,
         "FOLDER: writable by other users"},
        {"theirs in our private folder", 0700, false, 0600, true,
         "read FILE: owned by another user"},
        {"ours in their folder", 0755, true, 0600, false, "FOLDER: owned by another user"},
    };
    cases.insert(cases.end(), theirs.begin(), theirs.end());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAuthStateForTest();
    fs::remove_all(home_.path() / ".config");
    home_.Write(".config/sorvane/.sorvane-session.json", planted);
    ASSERT_EQ(::chmod(SessionFile().c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    if (c.file_theirs) {
      ASSERT_EQ(::chown(SessionFile().c_str(), them, nobody->pw_gid), 0);
    }
    if (c.folder_theirs) {
      ASSERT_EQ(::chown(folder.c_str(), them, nobody->pw_gid), 0);
    }
    const Snapshot before = Take(folder, SessionFile());

    base::LogCapture logs;
    LoadPersistedSession();
    if (c.why.empty()) {
      EXPECT_EQ(GetAPIKey(), "their-key");
      EXPECT_EQ(util::GetGlobalAPIKey(), "their-key");
      EXPECT_TRUE(logs.Contains("Restored session for them@x"));
      continue;
    }
    std::string why = c.why;
    if (const size_t at = why.find("FOLDER"); at != std::string::npos)
      why.replace(at, 6, folder.string());
    if (const size_t at = why.find("FILE"); at != std::string::npos)
      why.replace(at, 4, SessionFile().string());
    EXPECT_EQ(logs.Lines(),
              std::vector<std::string>{"Persisted session not used: " + why + "; sign in again"});
    EXPECT_FALSE(IsAuthenticated());
    EXPECT_EQ(GetCurrentUser(), nullptr);
    EXPECT_EQ(util::GetGlobalAPIKey(), "");
    EXPECT_EQ(Take(folder, SessionFile()), before) << "left exactly as it was";
  }
  if (!root) GTEST_SKIP() << "the cases of another user's file need root to make";
}

// A link at the sign-in folder's place (as dotfile managers make them) is
// followed only where the link is ours and leads straight to a folder of
// ours that no one else may write into: one rule for the sign-in's write
// and the next start's read, so that what is written is read back, and
// what is refused is refused both ways in the same words.
TEST_F(AuthStateTest, ALinkAtTheFolderPlaceIsFollowedOnlyToOurPrivateFolder) {
  const fs::path place = SessionFile().parent_path();
  const fs::path target = home_.path() / "dotfiles/sorvane";
  const bool root = ::geteuid() == 0;
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_TRUE(nobody);
  const auto folder = [&](const fs::path& p, unsigned mode, bool theirs = false) {
    fs::create_directories(p);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    if (theirs) {
      ASSERT_EQ(::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
  };
  const auto link = [&](const fs::path& to, bool theirs = false) {
    fs::create_directories(place.parent_path());
    fs::create_directory_symlink(to, place);
    if (theirs) {
      ASSERT_EQ(::lchown(place.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string why;  // "" when followed; PLACE and TARGET stand for the paths
  };
  std::vector<Case> cases = {
      {"ours to our private folder",
       [&] {
         folder(target, 0700);
         link(target);
       },
       ""},
      {"ours, relative, to our folder others may read",
       [&] {
         folder(target, 0755);
         link("../dotfiles/sorvane");
       },
       ""},
      {"ours to our folder anyone may write",
       [&] {
         folder(target, 0777);
         link(target);
       },
       "PLACE (a symbolic link to TARGET): writable by other users"},
      {"ours to a link to our private folder",
       [&] {
         folder(home_.path() / "real", 0700);
         fs::create_directories(target.parent_path());
         fs::create_directory_symlink(home_.path() / "real", target);
         link(target);
       },
       "PLACE (a symbolic link to TARGET): a symbolic link, not a folder"},
      {"ours to nothing", [&] { link(target); },
       "PLACE (a symbolic link to TARGET): No such file or directory"},
      {"ours to a file",
       [&] {
         home_.Write("dotfiles/sorvane", "x");
         link(target);
       },
       "PLACE (a symbolic link to TARGET): not a folder"},
  };
  if (root) {
    const std::vector<Case> theirs = {
        {"ours to another user's private folder",
         [&] {
           folder(target, 0700, true);
           link(target);
         },
         "PLACE (a symbolic link to TARGET): owned by another user"},
        {"another user's to our private folder",
         [&] {
           folder(target, 0700);
           link(target, true);
         },
         "PLACE: a symbolic link of another user"},
    };
    cases.insert(cases.end(), theirs.begin(), theirs.end());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAuthStateForTest();
    fs::remove_all(home_.path() / ".config");
    fs::remove_all(home_.path() / "dotfiles");
    fs::remove_all(home_.path() / "real");
    c.make();
    const std::string target_name = fs::read_symlink(place).string();
    std::string why = c.why;
    for (const auto& [word, text] :
         {std::pair<std::string, std::string>{"PLACE", place.string()}, {"TARGET", target_name}}) {
      if (const size_t at = why.find(word); at != std::string::npos)
        why.replace(at, word.size(), text);
    }

    // The sign-in writes...
    SignIn("linked-key", std::make_shared<const AuthUser>(AuthUser{"u", "l@x.example", "L"}));
    base::LogCapture write_logs;
    persistSession();
    EXPECT_TRUE(IsAuthenticated());  // the sign-in stands for this process either way
    // ...and the next start reads.
    ResetAuthStateForTest();
    base::LogCapture read_logs;
    LoadPersistedSession();

    if (why.empty()) {
      EXPECT_EQ(write_logs.Lines(),
                std::vector<std::string>{"Session persisted to " + SessionFile().string()});
      EXPECT_EQ(Mode(target / ".sorvane-session.json"), 0600u);
      EXPECT_EQ(Mode(target), 0700u);
      EXPECT_EQ(read_logs.Lines(), std::vector<std::string>{"Restored session for l@x.example"});
      EXPECT_EQ(GetAPIKey(), "linked-key");
      continue;
    }
    EXPECT_EQ(write_logs.Lines(), std::vector<std::string>{"Failed to create config dir: " + why +
                                                           "; the sign-in is not written there"});
    EXPECT_EQ(read_logs.Lines(),
              std::vector<std::string>{"Persisted session not used: " + why + "; sign in again"});
    EXPECT_FALSE(IsAuthenticated());
    // Nothing written through the link, nothing made at its end.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / ".sorvane-session.json")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_.path() / "real/.sorvane-session.json")));
    EXPECT_TRUE(fs::is_symlink(place));
  }
}

// Whatever else stands at the file's place restores nothing, at once, and is
// told apart from a missing file: a FIFO (on which a blocking open would
// hold start-up for good), a folder, or a link (not read through, even to a
// good file).
TEST_F(AuthStateTest, PlacesThatAreNotARegularFileRestoreNothing) {
  const auto good = home_.Write("elsewhere.json", "{\"api_key\": \"linked-key\"}");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* log;
  } cases[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       ": not a regular file"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, ": not a regular file"},
      {"link", [&](const fs::path& p) { fs::create_symlink(good, p); },
       ": a symbolic link, not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAuthStateForTest();
    fs::remove_all(home_.path() / ".config");
    fs::create_directories(SessionFile().parent_path());
    c.make(SessionFile());
    base::LogCapture logs;
    LoadPersistedSession();
    EXPECT_FALSE(IsAuthenticated());
    EXPECT_EQ(util::GetGlobalAPIKey(), "");
    EXPECT_EQ(logs.Lines().size(), 1u);
    EXPECT_TRUE(logs.Contains("Persisted session not used: "))
        << (logs.Lines().empty() ? "" : logs.Lines().front());
    EXPECT_TRUE(logs.Contains(SessionFile().string() + c.log + "; sign in again"));
  }
}

TEST_F(AuthStateTest, KeyWithNullUserRestoresKeyOnly) {
  fs::create_directories(SessionFile().parent_path());
  std::ofstream(SessionFile()) << "{\"api_key\": \"only-key\", \"user\": null}";
  base::LogCapture logs;
  LoadPersistedSession();
  EXPECT_TRUE(IsAuthenticated());
  EXPECT_EQ(GetCurrentUser(), nullptr);
  EXPECT_TRUE(logs.Contains("Restored session for "));
}

TEST_F(AuthStateTest, FileIsReadOncePerProcess) {
  LoadPersistedSession();  // no file yet
  SignIn("later", nullptr);
  persistSession();
  util::SetGlobalAPIKey("");
  LoadPersistedSession();
  EXPECT_FALSE(IsAuthenticated());
}

// A write that fails half-way (here: the file size limit, as a full disk
// would) keeps the previous file whole and leaves no temporary file behind.
TEST_F(AuthStateTest, FailedWriteNeverLeavesATornFile) {
  SignIn("first-key", std::make_shared<const AuthUser>(AuthUser{"u", "a@b.example", "A"}));
  persistSession();
  const std::string before = quendra::testing::ReadFileText(SessionFile());

  SignIn(std::string(200, 'k'), nullptr);
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  base::LogCapture logs;
  persistSession();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_TRUE(logs.Contains("Failed to persist session: "));
  EXPECT_EQ(quendra::testing::ReadFileText(SessionFile()), before);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(SessionFile().parent_path())) {
    ++entries;
    EXPECT_EQ(e.path().filename(), ".sorvane-session.json");
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(AuthStateTest, StaleTemporaryFileDoesNotStopAWrite) {
  fs::create_directories(SessionFile().parent_path());
  const fs::path stale = SessionFile().parent_path() / ".sorvane-session.json.tmp-AAAAAA";
  std::ofstream(stale) << "{\"api_key\": \"to";
  SignIn("fresh", nullptr);
  persistSession();
  EXPECT_EQ(quendra::testing::ReadFileText(SessionFile()),
            "{\n  \"api_key\": \"fresh\",\n  \"user\": null\n}");
  EXPECT_EQ(Mode(SessionFile()), 0600u);
  EXPECT_FALSE(fs::exists(stale));  // a leftover holding a key does not linger
}

TEST_F(AuthStateTest, RemovingTheFileTakesLeftoverTemporariesAlong) {
  SignIn("k", nullptr);
  persistSession();
  const fs::path stale = SessionFile().parent_path() / ".sorvane-session.json.tmp-BBBBBB";
  std::ofstream(stale) << "{\"api_key\": \"k\"";
  const fs::path other = SessionFile().parent_path() / "unrelated.json";
  std::ofstream(other) << "{}";
  clearPersistedSession();
  EXPECT_FALSE(fs::exists(SessionFile()));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(other));
}

// A folder that others may write into lets them swap the file: ours is
// closed to them before the write, another user's is not written into.
TEST_F(AuthStateTest, SessionFolderIsOursAndPrivateBeforeTheWrite) {
  const fs::path dir = SessionFile().parent_path();
  fs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  const unsigned parent = Mode(home_.path() / ".config");
  SignIn("k", nullptr);
  persistSession();
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(Mode(SessionFile()), 0600u);
  EXPECT_EQ(Mode(home_.path() / ".config"), parent) << "only the sign-in folder is ours to tighten";

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  fs::remove(SessionFile());
  ASSERT_EQ(::chown(dir.c_str(), 54321, 54321), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  base::LogCapture logs;
  persistSession();
  EXPECT_TRUE(logs.Contains("Failed to create config dir: " + dir.string() +
                            ": owned by another user; the sign-in is not written there"))
      << (logs.Lines().empty() ? "" : logs.Lines().front());
  EXPECT_FALSE(fs::exists(SessionFile()));
  EXPECT_EQ(Mode(dir), 0777u) << "another user's folder is left as it is";
  EXPECT_TRUE(IsAuthenticated());  // the sign-in stands for this process
}

// A file where the sign-in folder or a folder on its way should be: the
// first is refused as the next start would refuse it, the second is a
// folder that cannot be made.
TEST_F(AuthStateTest, ConfigFolderThatIsAFileIsLogged) {
  const std::string config = (home_.path() / ".config").string();
  struct Case {
    const char* file;
    std::string log;
  } cases[] = {
      {".config/sorvane", "Failed to create config dir: " + config +
                              "/sorvane: not a folder; the sign-in is not written there"},
      {".config", "Failed to create config dir: mkdir " + config + ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all(config);
    home_.Write(c.file, "x");
    SignIn("k", nullptr);
    base::LogCapture logs;
    persistSession();
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{c.log});
    EXPECT_TRUE(IsAuthenticated());  // the sign-in stands for this process
  }
}

TEST_F(AuthStateTest, ClearSessionSparesANewerSignIn) {
  SignIn("new-key", std::make_shared<const AuthUser>(AuthUser{"u2", "n@x.example", "N"}));
  persistSession();

  base::LogCapture logs;
  ClearSession("old-key");  // a request that began before the new sign-in
  EXPECT_EQ(GetAPIKey(), "new-key");
  EXPECT_NE(GetCurrentUser(), nullptr);
  EXPECT_EQ(util::GetGlobalAPIKey(), "new-key");
  EXPECT_TRUE(fs::exists(SessionFile()));
  EXPECT_FALSE(logs.Contains("Session cleared due to API error"));

  ClearSession("new-key");
  EXPECT_FALSE(IsAuthenticated());
  EXPECT_EQ(GetCurrentUser(), nullptr);
  EXPECT_EQ(util::GetGlobalAPIKey(), "");
  EXPECT_FALSE(fs::exists(SessionFile()));
  EXPECT_TRUE(logs.Contains("Session cleared due to API error"));
}

// A 401 for the older key racing a sign-in with a newer one: whichever
// lands first, the newer sign-in stands whole (key and profile), never
// emptied by the refusal of a key it replaced.
TEST_F(AuthStateTest, ARefusedKeyNeverUndoesASignInThatRacesIt) {
  base::LogCapture logs;  // a line a round, kept off the test's output
  const auto older = std::make_shared<const AuthUser>(AuthUser{"u1", "old@x.example", "Old"});
  const auto newer = std::make_shared<const AuthUser>(AuthUser{"u2", "new@x.example", "New"});
  int kept = 0;
  for (int round = 0; round < 4000; ++round) {
    SignIn("older-key", older);
    std::latch go(2);
    std::thread refusal([&] {
      go.arrive_and_wait();
      ClearSession("older-key");
    });
    go.arrive_and_wait();
    SignIn("newer-key", newer);
    refusal.join();
    ASSERT_EQ(GetAPIKey(), "newer-key") << "round " << round;
    ASSERT_EQ(util::GetGlobalAPIKey(), "newer-key") << "round " << round;
    ASSERT_EQ(GetCurrentUser(), newer) << "round " << round;
    kept += logs.Contains("Session kept") ? 1 : 0;
    logs.Clear();
  }
  std::cout << "the refusal came after the sign-in in " << kept << " of 4000 rounds\n";
}

TEST_F(AuthStateTest, ClearSessionWithoutFileLogsOnlyTheClearing) {
  SignIn("k", nullptr);
  base::LogCapture logs;
  ClearSession("k");
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"Session cleared due to API error"});
}

TEST_F(AuthStateTest, ClearPersistedSessionRemovesTheFile) {
  SignIn("k", nullptr);
  persistSession();
  base::LogCapture logs;
  clearPersistedSession();
  clearPersistedSession();  // already gone: no error
  EXPECT_FALSE(fs::exists(SessionFile()));
  EXPECT_TRUE(logs.Lines().empty());
}

}  // namespace
}  // namespace quendra::routes
