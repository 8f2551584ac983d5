// The streaming debug WAV writer.

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log_capture.h"
#include "core/wav_writer.h"

namespace quendra::core {
namespace {

namespace fs = std::filesystem;

// Reads a little-endian 32-bit value at offset at, starting from the most significant byte at
// at+3.
uint32_t U32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
// Reads a little-endian 16-bit value at offset at.
uint16_t U16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}

class WavWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the template in place, so it must be a char array rather than a string
    // literal.
    char tmpl[] = "/tmp/quendra-wav-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(WavWriterTest, HeaderFieldsAfterClose) {
  struct Case {
    size_t samples;
    int rate;
  };
  // Zero samples checks a file that holds only the 44-byte header.
  for (const Case tc : {Case{0, 16000}, Case{320, 16000}, Case{320, 48000}}) {
    SCOPED_TRACE(tc.samples);
    const fs::path path =
        dir_ / ("w" + std::to_string(tc.samples) + "_" + std::to_string(tc.rate) + ".wav");
    base::LogCapture logs;
    auto [w, err] = newWavDebugWriter(path.string(), tc.rate);
    ASSERT_FALSE(err) << err.text();
    std::vector<int16_t> s(tc.samples);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(i * 200 - 30000);
    if (!s.empty()) w->Write(s);
    w->Close();
    const std::string b = quendra::testing::ReadFileText(path);
    // With 16-bit mono audio each sample takes 2 bytes, so 320 samples give 640 data bytes.
    const uint32_t data = static_cast<uint32_t>(tc.samples * 2);
    ASSERT_EQ(b.size(), 44 + data);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    // The RIFF size counts everything after its own 8 bytes: 36 more header bytes plus the data.
    EXPECT_EQ(U32(b, 4), data + 36);
    EXPECT_EQ(b.substr(8, 4), "WAVE");
    EXPECT_EQ(b.substr(12, 4), "fmt ");
    EXPECT_EQ(U32(b, 16), 16u);
    // PCM format 1, one channel.
    EXPECT_EQ(U16(b, 20), 1u);
    EXPECT_EQ(U16(b, 22), 1u);
    EXPECT_EQ(U32(b, 24), static_cast<uint32_t>(tc.rate));
    // Byte rate is rate × 2 bytes per sample frame, so 48000 gives 96000.
    EXPECT_EQ(U32(b, 28), static_cast<uint32_t>(tc.rate * 2));
    EXPECT_EQ(U16(b, 32), 2u);
    EXPECT_EQ(U16(b, 34), 16u);
    EXPECT_EQ(b.substr(36, 4), "data");
    EXPECT_EQ(U32(b, 40), data);
    for (size_t i = 0; i < tc.samples; ++i) {
      // Samples are read back as signed little-endian values and must match what was written.
      ASSERT_EQ(static_cast<int16_t>(U16(b, 44 + 2 * i)), s[i]) << i;
    }
    EXPECT_TRUE(logs.Contains("[wavDebug] Recording to " + path.string() +
                              " (rate=" + std::to_string(tc.rate) + ")"));
    EXPECT_TRUE(
        logs.Contains("[wavDebug] Closed, wrote " + std::to_string(data) + " bytes of audio data"));
  }
}

TEST_F(WavWriterTest, WriteAndCloseAfterCloseChangeNothing) {
  const fs::path path = dir_ / "after.wav";
  auto [w, err] = newWavDebugWriter(path.string(), 16000);
  ASSERT_FALSE(err);
  w->Write(std::vector<int16_t>(320, 7));
  w->Close();
  // Snapshot of the file after the first Close.
  const std::string before = quendra::testing::ReadFileText(path);
  base::LogCapture logs;
  w->Write(std::vector<int16_t>(100, 9));
  w->Close();
  EXPECT_EQ(quendra::testing::ReadFileText(path), before);
  // A Write or Close after Close leaves the file unchanged and logs nothing.
  EXPECT_TRUE(logs.Lines().empty());
}

// A writer that never got closed (the session ended abnormally) leaves a
// header that claims no data, which players still open.
TEST_F(WavWriterTest, UnclosedFileClaimsNoData) {
  const fs::path path = dir_ / "abandoned.wav";
  {
    auto [w, err] = newWavDebugWriter(path.string(), 16000);
    ASSERT_FALSE(err);
    w->Write(std::vector<int16_t>(160, 1));
  }
  const std::string b = quendra::testing::ReadFileText(path);
  // The 160 samples still reach the disk as 320 bytes, but the size fields keep their initial
  // values: 36 in the RIFF header and 0 for data.
  EXPECT_EQ(b.size(), 44u + 320u);
  EXPECT_EQ(U32(b, 4), 36u);
  EXPECT_EQ(U32(b, 40), 0u);
}

TEST_F(WavWriterTest, CreatesFoldersAndTruncates) {
  // Both folders a and b are missing and must be created.
  const fs::path path = dir_ / "a" / "b" / "mic.wav";
  { std::ofstream old(dir_ / "x.wav"); }
  auto [w, err] = newWavDebugWriter(path.string(), 8000);
  ASSERT_FALSE(err) << err.text();
  w->Close();
  // Closing without writing leaves only the 44-byte header.
  EXPECT_EQ(fs::file_size(path), 44u);
  // An existing longer file is cut down to the new recording.
  {
    std::ofstream old(dir_ / "old.wav", std::ios::binary);
    old << std::string(1000, 'z');
  }
  // The 1000-byte file must be cut down to the new 44-byte recording.
  auto [w2, err2] = newWavDebugWriter((dir_ / "old.wav").string(), 8000);
  ASSERT_FALSE(err2);
  w2->Close();
  EXPECT_EQ(fs::file_size(dir_ / "old.wav"), 44u);
}

TEST_F(WavWriterTest, CreationFailureIsAnswered) {
  // Creation fails because the path runs through a regular file; the writer is null and the error
  // set.
  std::ofstream(dir_ / "file");  // a file where a folder should be
  auto [w, err] = newWavDebugWriter((dir_ / "file" / "x.wav").string(), 16000);
  EXPECT_FALSE(w);
  EXPECT_TRUE(err);
}

// The recordings land on the Desktop, a place other programs write to: what
// stands at a file's path is replaced by a private regular file, never
// opened (a pipe would hold the session start) or written through (a link).
TEST_F(WavWriterTest, WhatStandsAtThePathIsReplacedNotWrittenThrough) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& at, const fs::path& dir);
    bool created;
  };
  // Each case builds something at the path. created says whether the writer must succeed with a
  // private regular file there.
  const Case cases[] = {
      {"fifo",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }, true},
      {"link",
       [](const fs::path& at, const fs::path& dir) {
         std::ofstream(dir / "target") << "keep";
         fs::create_symlink(dir / "target", at);
       },
       true},
      {"dangling link",
       [](const fs::path& at, const fs::path& dir) { fs::create_symlink(dir / "nowhere", at); },
       true},
      {"folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const fs::path dir = dir_ / tc.name;
    fs::create_directory(dir);
    const fs::path path = dir / "mic.wav";
    tc.make(path, dir);
    auto [w, err] = newWavDebugWriter(path.string(), 16000);
    // A folder at the path is left in place and the writer is refused.
    if (!tc.created) {
      EXPECT_FALSE(w);
      EXPECT_TRUE(err);
      EXPECT_TRUE(fs::is_directory(path));
    } else {
      ASSERT_FALSE(err) << err.text();
      w->Write(std::vector<int16_t>(160, 3));
      w->Close();
      // lstat checks the path itself: it must be a regular file with mode 0600 holding 44 + 320
      // bytes.
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_size, 44 + 320);
    }
    // The link's target keeps its content, so nothing was written through the link.
    if (fs::exists(dir / "target")) {
      EXPECT_EQ(quendra::testing::ReadFileText(dir / "target"), "keep");
    }
    // No temporary file is left beside it, whatever happened.
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
}

// Feeders and the mixer write from their own threads while teardown closes.
TEST_F(WavWriterTest, ConcurrentWritesAllCounted) {
  const fs::path path = dir_ / "mixed.wav";
  auto [w, err] = newWavDebugWriter(path.string(), 16000);
  ASSERT_FALSE(err);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread gets the raw pointer; the threads are joined before Close, so w outlives every
    // write.
    threads.emplace_back([&, t, writer = w.get()] {
      for (int i = 0; i < 50; ++i)
        writer->Write(std::vector<int16_t>(160, static_cast<int16_t>(t)));
    });
  }
  for (auto& t : threads) t.join();
  w->Close();
  const std::string b = quendra::testing::ReadFileText(path);
  // 4 threads × 50 writes × 160 samples × 2 bytes = 64000 bytes, and every write must appear in
  // both the header and the file length.
  EXPECT_EQ(U32(b, 40), 4u * 50u * 320u);
  EXPECT_EQ(b.size(), 44u + 4u * 50u * 320u);
}

}  // namespace
}  // namespace quendra::core
