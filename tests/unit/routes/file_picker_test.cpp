// The file chooser's answer: media types, the JSON object with its empty
// members left out, the size limit, regular files only, and a chooser that
// answers, cancels, cannot show or goes away without answering.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "routes/calls.h"
#include "support/temp_dir.h"

namespace quendra::routes {
namespace {

using nlohmann::json;
using testing::TempDir;

json Parsed(const std::string& answer) {
  EXPECT_FALSE(answer.empty());
  EXPECT_EQ(answer.back(), '\n');
  auto j = base::Parse(answer);
  EXPECT_TRUE(j) << answer;
  return j ? *j : json();
}

TEST(MimeTypeTest, ByExtensionOfTheFileName) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/a/b.mp3", "audio/mpeg"},
      {"/a/Recording.M4A", "audio/mp4"},
      {"x.wav", "audio/wav"},
      {"/x.ogg", "audio/ogg"},
      {"/x.flac", "audio/flac"},
      {"/x.webm", "audio/webm"},
      {"/x.aac", "audio/aac"},
      {"/x.AIFF", "audio/aiff"},
      {"/x.aif", "audio/aiff"},
      {"/x.mp3.txt", "application/octet-stream"},
      {"/dir.mp3/file", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(getMimeType(c.path), c.want) << c.path;
}

TEST(PickedFileTest, AnswersNameSizeTypeAndBase64) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string b64;
  } cases[] = {{"a", "YQ=="},
               {"ab", "YWI="},
               {"abc", "YWJj"},
               {std::string("\xff\x00\x10z", 4), "/wAQeg=="}};
  for (const Case& c : cases) {
    const auto path = dir.Write("Recording.M4A", c.content);
    json j = Parsed(PickedFileAnswer(path.string()));
    EXPECT_EQ(j["success"], true);
    EXPECT_EQ(j["filename"], "Recording.M4A");
    EXPECT_EQ(j["size"], c.content.size());
    EXPECT_EQ(j["mimeType"], "audio/mp4");
    EXPECT_EQ(j["data"], c.b64);
  }
  // Members in the answer's order.
  const std::string text = PickedFileAnswer(dir.Write("a.wav", "abc").string());
  EXPECT_EQ(text,
            R"j({"success":true,"filename":"a.wav","size":3,"mimeType":"audio/wav","data":"YWJj"})j"
            "\n");
}

TEST(PickedFileTest, EmptyFileLeavesOutSizeAndData) {
  TempDir dir;
  EXPECT_EQ(PickedFileAnswer(dir.Write("empty.ogg", "").string()),
            R"j({"success":true,"filename":"empty.ogg","mimeType":"audio/ogg"})j"
            "\n");
}

TEST(PickedFileTest, SizeLimit) {
  TempDir dir;
  const auto at = dir.Write("at.wav", std::string(10, 'x'));
  const auto over = dir.Write("over.wav", std::string(11, 'x'));
  EXPECT_EQ(Parsed(PickedFileAnswer(at.string(), 10))["success"], true);
  EXPECT_EQ(PickedFileAnswer(over.string(), 10),
            R"j({"success":false,"error":"File too large (max 500MB)"})j"
            "\n");

  // The real limit, checked on a sparse file before any byte is read.
  const auto big = dir.path() / "big.wav";
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kMaxPickedFileSize + 1), 0);
  ::close(fd);
  EXPECT_EQ(Parsed(PickedFileAnswer(big.string()))["error"], "File too large (max 500MB)");
}

TEST(PickedFileTest, OnlyExistingRegularFiles) {
  TempDir dir;
  const auto fifo = dir.path() / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path() / "folder.wav");
  // A FIFO with no writer would block a plain open for ever.
  for (const auto& p : {fifo, dir.path() / "folder.wav", dir.path() / "missing.wav"}) {
    EXPECT_EQ(PickedFileAnswer(p.string()),
              R"j({"success":false,"error":"Failed to open selected file"})j"
              "\n")
        << p;
  }
}

class ChooserTest : public ::testing::Test {
 protected:
  void TearDown() override { SetFileChooser(nullptr); }
};

TEST_F(ChooserTest, NoChooserAnswersAnErrorAtOnce) {
  SetFileChooser(nullptr);
  ChooserResult r = ShowFilePicker(base::Context::Background());
  EXPECT_TRUE(r.error);
  EXPECT_TRUE(r.path.empty());
}

TEST_F(ChooserTest, AnswersFromAnotherThread) {
  std::thread worker;
  SetFileChooser([&](FileChooserDone done) {
    worker = std::thread([done] { done("/tmp/chosen.wav"); });
    return true;
  });
  ChooserResult r = ShowFilePicker(base::Context::Background());
  worker.join();
  EXPECT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.path, "/tmp/chosen.wav");

  SetFileChooser([](FileChooserDone done) {
    done("");
    return true;
  });
  r = ShowFilePicker(base::Context::Background());
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.path.empty());
}

TEST_F(ChooserTest, ChooserGoneWithoutAnswerEndsTheWait) {
  std::thread worker;
  SetFileChooser([&](FileChooserDone done) {
    // The dialog's window closes: the callback is released uncalled.
    worker = std::thread([d = std::move(done)]() mutable { d = nullptr; });
    return true;
  });
  ChooserResult r = ShowFilePicker(base::Context::Background());
  worker.join();
  EXPECT_TRUE(r.error);

  SetFileChooser([](FileChooserDone) { return false; });
  EXPECT_TRUE(ShowFilePicker(base::Context::Background()).error);
}

TEST_F(ChooserTest, RequestEndEndsTheWait) {
  FileChooserDone kept;
  SetFileChooser([&](FileChooserDone done) {
    kept = std::move(done);  // the dialog stays open
    return true;
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([c = cancel] { c(); });
  ChooserResult r = ShowFilePicker(ctx);
  canceller.join();
  EXPECT_TRUE(r.error);
  kept("/late.wav");  // a late answer goes nowhere
}

}  // namespace
}  // namespace quendra::routes
