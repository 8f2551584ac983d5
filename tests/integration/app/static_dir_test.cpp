/*
 * Checks where FindStaticDirFrom finds the static files: a "static" entry in the working
 * directory, folder or file, wins; then Resources/static two levels above the executable;
 * otherwise, or with no executable, "./static".
 */
#include "static_dir.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace quendra::app {
namespace {

namespace fs = std::filesystem;

// Runs each case in a fresh working directory of its own.
class StaticDir : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of tmpl's own buffer; the case then runs in root_/work, so its
  // "./static" never lies under root_/app.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quendra-static-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    old_cwd_ = fs::current_path();
    fs::create_directories(root_ / "work");
    fs::current_path(root_ / "work");
  }
  // The old working directory comes back first, so root_ is not removed while the process still
  // stands inside it.
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }
  fs::path root_, old_cwd_;
};

TEST_F(StaticDir, WorkingDirectoryWinsOverResources) {
  fs::create_directories("static");
  fs::create_directories(root_ / "app/Resources/static");
  EXPECT_EQ(FindStaticDirFrom(root_ / "app/bin/quendra"), "./static");
}

TEST_F(StaticDir, AFileNamedStaticCountsToo) {
  std::ofstream("static") << "x";
  fs::create_directories(root_ / "app/Resources/static");
  EXPECT_EQ(FindStaticDirFrom(root_ / "app/bin/quendra"), "./static");
}

TEST_F(StaticDir, ResourcesFolderNextToTheExecutable) {
  fs::create_directories(root_ / "app/Resources/static");
  EXPECT_EQ(FindStaticDirFrom(root_ / "app/bin/quendra"),
            (root_ / "app/Resources/static").string());
}

TEST_F(StaticDir, NeitherPresentOrNoExecutableAnswersDotStatic) {
  EXPECT_EQ(FindStaticDirFrom(root_ / "app/bin/quendra"), "./static");
  EXPECT_EQ(FindStaticDirFrom(std::nullopt), "./static");
}

}  // namespace
}  // namespace quendra::app
