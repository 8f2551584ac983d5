// The one reader of small files at outside places: what it refuses (on the
// open descriptor), what it reads, and the errors the file helpers give.

#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quendra::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    return tmp_.Write(name, content).string();
  }

  testing::TempDir tmp_{"quendra-files-test"};
  const std::string dir_ = tmp_.str();
};

UniqueFd OpenNonBlocking(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

TEST_F(FilesTest, ChecksTheOpenDescriptor) {
  const std::string small = Write("small", "0123456789");
  ASSERT_EQ(::chmod(small.c_str(), 0644), 0);
  const std::string group_writes = Write("group-writes", "g");
  ASSERT_EQ(::chmod(group_writes.c_str(), 0660), 0);
  const std::string others_write = Write("others-write", "o");
  ASSERT_EQ(::chmod(others_write.c_str(), 0602), 0);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Another user's file needs root to make; without it those cases go.
  const std::string others = Write("others", "x");
  const bool have_others = ::chown(others.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0;

  struct Case {
    std::string path;
    FileRules rules;
    FileFault fault;
    std::string text;  // "" for no error; PATH stands for the path
    std::string content;
  };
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
    std::string out = "stale";
    FileCheck check;
    const Error err = ReadOpenFile(fd.Get(), c.path, c.rules, &out, &check);
    EXPECT_EQ(check.fault, c.fault);
    std::string want = c.text;
    if (const size_t at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, c.path);
    EXPECT_EQ(err.text(), want);
    EXPECT_EQ(static_cast<bool>(err), !want.empty());
    EXPECT_EQ(out, c.content);
    // The check alone finds the same, without reading.
    FileCheck only;
    EXPECT_EQ(CheckOpenFile(fd.Get(), c.path, c.rules, &only).text(), want);
    EXPECT_EQ(only.fault, c.fault);
  }
}

TEST_F(FilesTest, ReportsSizeAndTimeAndReadsLargeFilesWhole) {
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  const std::string path = Write("big", big);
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

TEST_F(FilesTest, ReplaceFileAndFolderPrivacyAnswerErrors) {
  const std::string path = dir_ + "/replaced";
  ASSERT_FALSE(ReplaceFile(path, "one", /*sync=*/true));
  std::string out;
  ASSERT_FALSE(ReadRegularFile(path, 100, &out));
  EXPECT_EQ(out, "one");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string nowhere = dir_ + "/no/such/folder/file";
  const Error err = ReplaceFile(nowhere, "x", /*sync=*/false);
  EXPECT_EQ(err.text(), "open " + nowhere + ": No such file or directory");

  const std::string folder = dir_ + "/folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_FALSE(MakeFolderPrivate(dir_fd.Get(), folder));
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  if (::fchown(dir_fd.Get(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0) {  // as root only
    EXPECT_EQ(MakeFolderPrivate(dir_fd.Get(), folder).text(), folder + ": owned by another user");
  }
}

// A folder is private when it is ours and no one else may write into it;
// reading rights of others do not matter.
TEST_F(FilesTest, CheckPrivateFolderRefusesFoldersOthersMayWriteInto) {
  struct Case {
    unsigned mode;
    bool theirs;
    std::string text;  // "" for private; PATH stands for the path
  };
  std::vector<Case> cases = {
      {0700, false, ""},
      {0755, false, ""},
      {0770, false, "PATH: writable by other users"},
      {0730, false, "PATH: writable by other users"},
      {0702, false, "PATH: writable by other users"},
      {01777, false, "PATH: writable by other users"},
  };
  if (::geteuid() == 0) cases.push_back({0700, true, "PATH: owned by another user"});
  const std::string folder = dir_ + "/folder";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ::rmdir(folder.c_str());
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.theirs) {
      ASSERT_EQ(::chown(folder.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
    }
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::string want = c.text;
    if (const size_t at = want.find("PATH"); at != std::string::npos) want.replace(at, 4, folder);
    EXPECT_EQ(CheckPrivateFolder(fd.Get(), folder).text(), want);
  }
  const std::string file = Write("plain", "x");
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(CheckPrivateFolder(fd.Get(), file).text(), file + ": not a folder");
}

}  // namespace
}  // namespace quendra::base
