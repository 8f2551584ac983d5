// The one reader of small files at outside places: what it refuses (on the
// open descriptor), what it reads, and the errors the file helpers give.

#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quendra::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  // Writes content to a file name under the test's own temporary folder and returns the full path
  // as a string.
  std::string Write(const std::string& name, const std::string& content) {
    return tmp_.Write(name, content).string();
  }

  testing::TempDir tmp_{"quendra-files-test"};
  // Declared after tmp_, so it is initialized after tmp_, because members initialize in
  // declaration order.
  const std::string dir_ = tmp_.str();
};

UniqueFd OpenNonBlocking(const std::string& path) {
  // O_NONBLOCK lets the FIFO cases open read-only with no writer; a blocking open would wait for
  // one.
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

TEST_F(FilesTest, ChecksTheOpenDescriptor) {
  const std::string small = Write("small", "0123456789");
  // Modes are set explicitly, so the umask cannot change what the rules see; 0644 passes both
  // ours_only and no_other_writers.
  ASSERT_EQ(::chmod(small.c_str(), 0644), 0);
  const std::string group_writes = Write("group-writes", "g");
  // 0660 lets the group write and 0602 lets others write. Both are refused under no_other_writers
  // and read when that rule is off.
  ASSERT_EQ(::chmod(group_writes.c_str(), 0660), 0);
  const std::string others_write = Write("others-write", "o");
  ASSERT_EQ(::chmod(others_write.c_str(), 0602), 0);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Another user's file needs root to make; without it those cases go.
  const std::string others = Write("others", "x");
  // A gid of -1 leaves the group as it is. Giving the file to geteuid()+1 succeeds only with
  // privilege, so have_others gates the cases that need it.
  const bool have_others = ::chown(others.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0;

  struct Case {
    std::string path;
    FileRules rules;
    FileFault fault;
    std::string text;  // "" for no error; PATH stands for the path
    std::string content;
  };
  // max_bytes 10 on a 10-byte file passes and 9 fails with kTooLarge, so a file exactly at the
  // limit is allowed.
  std::vector<Case> cases = {
      {small, {}, FileFault::kNone, "", "0123456789"},
      {small, {.max_bytes = 10}, FileFault::kNone, "", "0123456789"},
      {small, {.max_bytes = 9}, FileFault::kTooLarge, "read PATH: file larger than 9 bytes", ""},
      {small, {.ours_only = true}, FileFault::kNone, "", "0123456789"},
      {small, {.no_other_writers = true}, FileFault::kNone, "", "0123456789"},
      {group_writes, {}, FileFault::kNone, "", "g"},
      {group_writes,
       {.no_other_writers = true},
       FileFault::kOthersWrite,
       "read PATH: writable by other users",
       ""},
      {others_write,
       {.no_other_writers = true},
       FileFault::kOthersWrite,
       "read PATH: writable by other users",
       ""},
      {fifo, {}, FileFault::kNotRegular, "read PATH: not a regular file", ""},
      {dir_, {}, FileFault::kNotRegular, "read PATH: not a regular file", ""},
  };
  if (have_others) {
    cases.push_back({others, {}, FileFault::kNone, "", "x"});
    cases.push_back(
        {others, {.ours_only = true}, FileFault::kNotOurs, "read PATH: owned by another user", ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    UniqueFd fd = OpenNonBlocking(c.path);
    ASSERT_TRUE(fd);
    // out starts as "stale", so each refused case proves the read leaves out empty rather than
    // keeping old content.
    std::string out = "stale";
    FileCheck check;
    const Error err = ReadOpenFile(fd.Get(), c.path, c.rules, &out, &check);
    EXPECT_EQ(check.fault, c.fault);
    std::string want = c.text;
    // Only the first PATH is replaced; each expected text holds at most one.
    if (const size_t at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, c.path);
    EXPECT_EQ(err.text(), want);
    // An Error tests true exactly when it carries text.
    EXPECT_EQ(static_cast<bool>(err), !want.empty());
    EXPECT_EQ(out, c.content);
    // The check alone finds the same, without reading.
    FileCheck only;
    // CheckOpenFile on the same descriptor must give the same text and fault as the read.
    EXPECT_EQ(CheckOpenFile(fd.Get(), c.path, c.rules, &only).text(), want);
    EXPECT_EQ(only.fault, c.fault);
  }
}

TEST_F(FilesTest, ReportsSizeAndTimeAndReadsLargeFilesWhole) {
  std::string big(300000, '\0');
  // The bytes are (i*7) mod 256, so zeros appear often; a read that stopped at a NUL or lost bytes
  // would fail the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::string path = Write("big", big);
  // times[0] is the access time and times[1] the modification time. 1000000000 s plus 500000000 ns
  // is 1000000000500 ms, so check.modified must keep at least millisecond precision.
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 500000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  UniqueFd fd = OpenNonBlocking(path);
  std::string out;
  FileCheck check;
  ASSERT_FALSE(ReadOpenFile(fd.Get(), path, {}, &out, &check));
  EXPECT_EQ(out, big);
  EXPECT_EQ(check.size, big.size());
  EXPECT_EQ(check.modified.time_since_epoch(), std::chrono::milliseconds(1000000000500));
}

TEST_F(FilesTest, ReadsPartsAtAnOffset) {
  const std::string path = Write("parts", "abcdefgh");
  UniqueFd fd = OpenNonBlocking(path);
  char buf[8] = {};
  size_t got = 0;
  // Offset 2 with count 3 gives "cde". Offset 6 with count 8 gives "gh", since only two bytes
  // remain. Offset 100 lies past the end and gives 0 bytes with no error.
  ASSERT_FALSE(ReadOpenFileAt(fd.Get(), path, 2, buf, 3, &got));
  EXPECT_EQ(std::string(buf, got), "cde");
  ASSERT_FALSE(ReadOpenFileAt(fd.Get(), path, 6, buf, 8, &got));
  EXPECT_EQ(std::string(buf, got), "gh");  // fewer only at the end
  ASSERT_FALSE(ReadOpenFileAt(fd.Get(), path, 100, buf, 8, &got));
  EXPECT_EQ(got, 0u);
}

TEST_F(FilesTest, ReadRegularFileOpensWithoutBlockingOrFollowingWhenAsked) {
  const std::string file = Write("file", "content");
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open would hang
  const std::string missing = dir_ + "/missing";

  struct Case {
    std::string path;
    LinkAtPlace links;
    std::string text;
    std::string content;
  };
  // kRefuse rejects a symlink at the path with an "open" error, while kFollow reads through it.
  // The FIFO opens without hanging but is refused under "read" as not regular. A missing path
  // gives the system's error text after "open".
  const std::vector<Case> cases = {
      {file, LinkAtPlace::kFollow, "", "content"},
      {file, LinkAtPlace::kRefuse, "", "content"},
      {link, LinkAtPlace::kFollow, "", "content"},
      {link, LinkAtPlace::kRefuse, "open " + link + ": a symbolic link, not a regular file", ""},
      {fifo, LinkAtPlace::kFollow, "read " + fifo + ": not a regular file", ""},
      {missing, LinkAtPlace::kFollow, "open " + missing + ": No such file or directory", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(ReadRegularFile(c.path, 1024, &out, c.links).text(), c.text) << c.path;
    EXPECT_EQ(out, c.content) << c.path;
  }
}

TEST_F(FilesTest, ReplaceFileAnswersErrors) {
  const std::string path = dir_ + "/replaced";
  // A new file is made with mode 0600, as the stat below checks, and its content reads back whole.
  ASSERT_FALSE(ReplaceFile(path, "one", /*sync=*/true));
  std::string out;
  ASSERT_FALSE(ReadRegularFile(path, 100, &out));
  EXPECT_EQ(out, "one");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string nowhere = dir_ + "/no/such/folder/file";
  // Missing parent folders are not made; the error comes from open with the system's text.
  const Error err = ReplaceFile(nowhere, "x", /*sync=*/false);
  EXPECT_EQ(err.text(), "open " + nowhere + ": No such file or directory");

  // The same beneath an open folder: the temporary file and the rename stay
  // in it, whatever its name leads to meanwhile.
  const std::string folder = dir_ + "/at";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir_fd);
  // The folder's old name no longer exists once it is renamed, yet the file lands in moved/. So
  // ReplaceFileAt writes through dir_fd, and its path argument does not locate the folder.
  ASSERT_EQ(::rename(folder.c_str(), (dir_ + "/moved").c_str()), 0);
  ASSERT_FALSE(ReplaceFileAt(dir_fd.Get(), "file", folder + "/file", "two", /*sync=*/false));
  ASSERT_FALSE(ReadRegularFile(dir_ + "/moved/file", 100, &out));
  EXPECT_EQ(out, "two");
  ASSERT_EQ(::stat((dir_ + "/moved/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The mode of what `path` leads to.
unsigned ModeOf(const std::string& path) {
  // stat follows links, so this is the mode of the folder a link leads to. A failed stat is
  // reported with the path and yields 0.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// One rule for a private folder, whoever reads or writes in it: ours and
// closed to other writers, checked on the folder opened. A reader takes
// such a folder as it is; a writer makes a missing one and narrows one of
// ours. A link at its place is followed only where the link is ours and
// leads straight to a folder of ours that no one else may write into, for
// reading and writing alike, with the same words for a refusal.
TEST_F(FilesTest, OpenPrivateFolderFollowsOnlyOurLinksToOurPrivateFolders) {
  const bool root = ::geteuid() == 0;
  // A uid other than ours; only root can give files to it, so the cases that use it run only as
  // root.
  const uid_t them = ::geteuid() + 1;
  const std::string place = dir_ + "/place";
  const std::string target = dir_ + "/target";
  // Makes a folder of `mode` at `path`; another user's with `theirs`.
  const auto folder = [&](const std::string& path, unsigned mode, bool theirs = false) {
    // Made 0700 and then chmod'ed, so the exact mode is set whatever the umask.
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    if (theirs) {
      ASSERT_EQ(::chown(path.c_str(), them, static_cast<gid_t>(-1)), 0);
    }
  };
  const auto link = [&](const std::string& to, bool theirs = false) {
    ASSERT_EQ(::symlink(to.c_str(), place.c_str()), 0);
    if (theirs) {
      // lchown changes the owner of the link itself, not of what it points to.
      ASSERT_EQ(::lchown(place.c_str(), them, static_cast<gid_t>(-1)), 0);
    }
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    FolderLink links;
    // For a reader, then a writer: the fault, the error's text (PLACE and
    // TARGET stand for the paths) and the mode of the folder PLACE leads to
    // after (0: none to look at).
    FolderFault read_fault;
    std::string read_text;
    unsigned read_mode;
    FolderFault write_fault;
    std::string write_text;
    unsigned write_mode;
  };
  const FolderLink follow = FolderLink::kFollowOurs;
  const std::string missing_text = "open PLACE: No such file or directory";
  // The reader and writer columns differ only where a writer repairs. A missing place is made
  // 0700. A folder of ours at the place that is 0755, 0770 or 01777 is narrowed to 0700, while a
  // reader accepts 0755 and refuses the writable ones. Through a link a writer narrows a 0755
  // target but refuses a 0777 one.
  std::vector<Case> cases = {
      {"missing", [] {}, follow, FolderFault::kMissing, missing_text, 0, FolderFault::kNone, "",
       0700},
      {"private", [&] { folder(place, 0700); }, follow, FolderFault::kNone, "", 0700,
       FolderFault::kNone, "", 0700},
      {"readable by others", [&] { folder(place, 0755); }, follow, FolderFault::kNone, "", 0755,
       FolderFault::kNone, "", 0700},
      {"group-writable", [&] { folder(place, 0770); }, follow, FolderFault::kRefused,
       "PLACE: writable by other users", 0770, FolderFault::kNone, "", 0700},
      {"sticky, anyone may write", [&] { folder(place, 01777); }, follow, FolderFault::kRefused,
       "PLACE: writable by other users", 01777, FolderFault::kNone, "", 0700},
      {"a file", [&] { Write("place", "x"); }, follow, FolderFault::kRefused, "PLACE: not a folder",
       0, FolderFault::kRefused, "PLACE: not a folder", 0},
      {"our link to our private folder",
       [&] {
         folder(target, 0700);
         link(target);
       },
       follow, FolderFault::kNone, "", 0700, FolderFault::kNone, "", 0700},
      {"our relative link, as a dotfile manager makes it",
       [&] {
         ASSERT_EQ(::mkdir((dir_ + "/dotfiles").c_str(), 0700), 0);
         folder(dir_ + "/dotfiles/app", 0700);
         // A relative link resolves against the place's folder, dir_, and reaches dotfiles/app in
         // one hop.
         ASSERT_EQ(::symlink("dotfiles/app", place.c_str()), 0);
       },
       follow, FolderFault::kNone, "", 0700, FolderFault::kNone, "", 0700},
      {"our link to our folder others may read",
       [&] {
         folder(target, 0755);
         link(target);
       },
       follow, FolderFault::kNone, "", 0755, FolderFault::kNone, "", 0700},
      {"our link where links are refused",
       [&] {
         folder(target, 0700);
         link(target);
       },
       FolderLink::kRefuse, FolderFault::kRefused, "PLACE: a symbolic link, not a folder", 0700,
       FolderFault::kRefused, "PLACE: a symbolic link, not a folder", 0700},
      {"our link to our folder anyone may write",
       [&] {
         folder(target, 0777);
         link(target);
       },
       follow, FolderFault::kRefused, "PLACE (a symbolic link to TARGET): writable by other users",
       0777, FolderFault::kRefused, "PLACE (a symbolic link to TARGET): writable by other users",
       0777},
      {"our link to a link to our private folder",
       [&] {
         // Only one hop is followed: a link to a link is refused, though the chain ends at a
         // private folder of ours.
         folder(dir_ + "/real", 0700);
         ASSERT_EQ(::symlink((dir_ + "/real").c_str(), target.c_str()), 0);
         link(target);
       },
       follow, FolderFault::kRefused,
       "PLACE (a symbolic link to TARGET): a symbolic link, not a folder", 0, FolderFault::kRefused,
       "PLACE (a symbolic link to TARGET): a symbolic link, not a folder", 0},
      {"our link to nothing", [&] { link(target); }, follow, FolderFault::kRefused,
       "PLACE (a symbolic link to TARGET): No such file or directory", 0, FolderFault::kRefused,
       "PLACE (a symbolic link to TARGET): No such file or directory", 0},
      {"our link to a file",
       [&] {
         Write("target", "x");
         link(target);
       },
       follow, FolderFault::kRefused, "PLACE (a symbolic link to TARGET): not a folder", 0,
       FolderFault::kRefused, "PLACE (a symbolic link to TARGET): not a folder", 0},
  };
  // These cases chown, which needs root, so they are added only when running as root.
  if (root) {
    const std::vector<Case> theirs = {
        {"another user's folder", [&] { folder(place, 0700, true); }, follow, FolderFault::kRefused,
         "PLACE: owned by another user", 0700, FolderFault::kRefused,
         "PLACE: owned by another user", 0700},
        {"our link to another user's private folder",
         [&] {
           folder(target, 0700, true);
           link(target);
         },
         follow, FolderFault::kRefused, "PLACE (a symbolic link to TARGET): owned by another user",
         0700, FolderFault::kRefused, "PLACE (a symbolic link to TARGET): owned by another user",
         0700},
        {"another user's link to our private folder",
         [&] {
           folder(target, 0700);
           link(target, true);
         },
         follow, FolderFault::kRefused, "PLACE: a symbolic link of another user", 0700,
         FolderFault::kRefused, "PLACE: a symbolic link of another user", 0700},
    };
    cases.insert(cases.end(), theirs.begin(), theirs.end());
  }
  for (const Case& c : cases) {
    // Every case runs twice, first as reader (make false) and then as writer (make true), from a
    // place cleared of earlier leftovers.
    for (const bool make : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (make ? ", to write" : ", to read"));
      for (const char* leftover : {"place", "target", "real", "dotfiles"}) {
        std::error_code ec;
        // The error_code overload, so a leftover that does not exist is ignored instead of thrown.
        std::filesystem::remove_all(dir_ + "/" + leftover, ec);
      }
      c.make();
      std::string want = make ? c.write_text : c.read_text;
      for (const auto& [word, path] : {std::pair{"PLACE", place}, std::pair{"TARGET", target}}) {
        if (const size_t at = want.find(word); at != std::string::npos)
          want.replace(at, std::string_view(word).size(), path);
      }

      PrivateFolder f = OpenPrivateFolder(place, make, c.links);
      EXPECT_EQ(f.fault, make ? c.write_fault : c.read_fault);
      EXPECT_EQ(f.err.text(), want);
      // A descriptor is returned exactly when there is no error text.
      EXPECT_EQ(bool(f.fd), want.empty());
      if (const unsigned mode = make ? c.write_mode : c.read_mode; mode != 0) {
        EXPECT_EQ(ModeOf(place), mode);
      }
      if (f.fd) {
        // The folder opened is the one its name leads to now.
        struct stat opened {
        }, named{};
        ASSERT_EQ(::fstat(f.fd.Get(), &opened), 0);
        ASSERT_EQ(::stat(place.c_str(), &named), 0);
        // Equal inode numbers show the descriptor is the folder the name leads to now; stat
        // follows a link at the place.
        EXPECT_EQ(opened.st_ino, named.st_ino);
      }
      // For a dangling link the writer must refuse, never make the target through the link.
      if (std::string(c.name) == "our link to nothing") {
        EXPECT_FALSE(std::filesystem::exists(target)) << "nothing is made through a link";
      }
    }
  }
}

// A writer makes the missing folders on the way, each 0700, and the folder
// itself; the folders it finds on the way are not its to narrow.
TEST_F(FilesTest, OpenPrivateFolderMakesTheMissingFoldersOnTheWay) {
  // An existing folder of ours on the way, left at 0755 to show it is not narrowed.
  ASSERT_EQ(::mkdir((dir_ + "/shared").c_str(), 0755), 0);
  const std::string path = dir_ + "/shared/a/b/c";
  PrivateFolder read = OpenPrivateFolder(path, /*make=*/false, FolderLink::kFollowOurs);
  EXPECT_EQ(read.fault, FolderFault::kMissing);
  // The error names shared/a/b, the parent of c, although shared/a is the first folder missing.
  EXPECT_EQ(read.err.text(), "open " + dir_ + "/shared/a/b: No such file or directory");

  // The writer makes a, b and c, each 0700.
  PrivateFolder made = OpenPrivateFolder(path, /*make=*/true, FolderLink::kFollowOurs);
  ASSERT_TRUE(made.fd) << made.err.text();
  for (const char* p : {"/shared/a", "/shared/a/b", "/shared/a/b/c"}) {
    EXPECT_EQ(ModeOf(dir_ + p), 0700u) << p;
  }
  EXPECT_EQ(ModeOf(dir_ + "/shared"), 0755u);

  // A regular file on the way stops the writer: the error is mkdir's on that file, and the fault
  // is kFailed, not kRefused.
  Write("file", "x");
  PrivateFolder under_file =
      OpenPrivateFolder(dir_ + "/file/sub", /*make=*/true, FolderLink::kFollowOurs);
  EXPECT_EQ(under_file.fault, FolderFault::kFailed);
  EXPECT_EQ(under_file.err.text(), "mkdir " + dir_ + "/file: Not a directory");
}

}  // namespace
}  // namespace quendra::base
