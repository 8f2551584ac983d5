// The on-disk frame spool.

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>

#include "base/context.h"
#include "base/log_capture.h"
#include "core/spool.h"

namespace quendra::core {
namespace {

namespace fs = std::filesystem;
using base::Context;

// Builds a system_clock time point exactly ns nanoseconds from the epoch, so tests can choose
// record timestamps, including negative ones, and predict the file names they produce.
std::chrono::system_clock::time_point At(int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns)));
}

// Truncates and rewrites the whole file in binary mode, so forged or cut-down records land on disk
// byte for byte.
void WriteAll(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Collects every frame a flush hands to its send function, in the order it was sent.
struct Sent {
  std::vector<capture::Frame> frames;
  // fail_on counts from 1: the call that would store frame number fail_on returns "broken pipe"
  // and stores nothing, and 0 never fails. With fail_on 3, two frames are stored, then
  // frames.size() + 1 == 3 and the third call fails.
  frameBuffer::SendFunc Func(int fail_on = 0) {
    return [this, fail_on](const base::ContextPtr&, const capture::Frame& f) {
      if (fail_on > 0 && static_cast<int>(frames.size()) + 1 == fail_on)
        return Error("broken pipe");
      frames.push_back(f);
      return Error();
    };
  }
  // Returns each sent frame's source, which the tests use as a label to check send order.
  std::vector<std::string> Labels() const {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f.source);
    return out;
  }
};

// Every test gets its own TMPDIR and, unless it sets one, no runtime
// directory.
class SpoolTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so the template must be a writable buffer. Both
  // variables are saved before they are changed so TearDown can restore them. Unsetting
  // XDG_RUNTIME_DIR makes the spool fall back to TMPDIR, which now points at this test's own
  // directory.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quendra-spool-test-XXXXXX").string();
    tmp_ = ::mkdtemp(tmpl.data());
    if (const char* t = std::getenv("TMPDIR")) saved_tmpdir_ = t;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    if (const char* r = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = r;
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  // Restores the environment, then deletes the temp tree along with any spool written into it.
  void TearDown() override {
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    if (saved_runtime_) ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    fs::remove_all(tmp_);
  }
  // The per-user folder in TMPDIR.
  fs::path Root() const { return tmp_ / ("quendra-" + std::to_string(::geteuid())); }
  // Uses EXPECT rather than ASSERT because a fatal assertion cannot be used in a function that
  // returns a value; on failure it still returns whatever pointer came back, which may be null.
  std::unique_ptr<frameBuffer> Make(const std::string& session = "sess-1") {
    auto [fb, err] = newFrameBuffer(session);
    EXPECT_FALSE(err) << err.text();
    return std::move(fb);
  }
  // Sorted by path, so for spool files index 0 is the record whose name sorts first.
  static std::vector<fs::path> Files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path tmp_;
  std::optional<std::string> saved_tmpdir_;
  std::optional<std::string> saved_runtime_;
};

// Names are a 20-digit zero-padded nanosecond timestamp, a dash and a 9-digit arrival counter. The
// first append gets counter 0 and the second gets 1, so the frame at 5 ns sorts first even though
// it was appended later.
TEST_F(SpoolTest, DirectoryAndNames) {
  auto fb = Make();
  const fs::path dir = Root() / "spool" / "sess-1";
  EXPECT_EQ(fb->dir(), dir.string());
  ASSERT_FALSE(fb->Append(capture::Frame{{1}, At(1'700'000'000'123'456'789), "mic"}));
  ASSERT_FALSE(fb->Append(capture::Frame{{1}, At(5), "mic"}));
  auto files = Files(dir);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "00000000000000000005-000000001.frm");
  EXPECT_EQ(files[1].filename(), "01700000000123456789-000000000.frm");
}

// With umask 022, a plain mkdir or open would give 0755 and 0644. Seeing 0700 and 0600 shows the
// modes are set explicitly. lstat checks the entries themselves, not anything they might point to.
TEST_F(SpoolTest, PrivateModes) {
  ::umask(022);
  auto fb = Make();
  ASSERT_FALSE(fb->Append(capture::Frame{{1}, At(1), "mic"}));
  for (const fs::path& d : {Root(), Root() / "spool", Root() / "spool" / "sess-1"}) {
    struct stat st;
    ASSERT_EQ(::lstat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  struct stat st;
  ASSERT_EQ(::stat(Files(fb->dir())[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A root owned by the test's own user but left open to everyone is brought back to 0700 when a
// buffer is created.
TEST_F(SpoolTest, LooseDirectoryOfOursIsTightened) {
  fs::create_directories(Root() / "spool");
  fs::permissions(Root(), fs::perms(0777));
  Make();
  EXPECT_EQ(fs::status(Root()).permissions(), fs::perms(0700));
}

// A symlink first replaces the session directory and then the per-user root. Each must fail with
// the prefix naming that level, and the link target must stay empty, so nothing was created
// through either link.
TEST_F(SpoolTest, SymlinkInThePathIsRefused) {
  fs::create_directories(tmp_ / "elsewhere");
  fs::create_directories(Root() / "spool");
  fs::create_directory_symlink(tmp_ / "elsewhere", Root() / "spool" / "sess-1");
  auto [fb, err] = newFrameBuffer("sess-1");
  EXPECT_FALSE(fb);
  EXPECT_EQ(err.text().rfind("buffer dir: ", 0), 0u) << err.text();

  fs::remove(Root() / "spool" / "sess-1");
  fs::remove_all(Root());
  fs::create_directory_symlink(tmp_ / "elsewhere", Root());
  auto [fb2, err2] = newFrameBuffer("sess-1");
  EXPECT_FALSE(fb2);
  EXPECT_EQ(err2.text().rfind("buffer root: ", 0), 0u) << err2.text();
  EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));
}

// Only root can chown a directory to uid 54321, so the test is skipped for other users.
TEST_F(SpoolTest, DirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  fs::create_directories(Root());
  ASSERT_EQ(::chown((Root()).c_str(), 54321, 54321), 0);
  auto [fb, err] = newFrameBuffer("sess-1");
  EXPECT_FALSE(fb);
  EXPECT_NE(err.text().find("owned by another user"), std::string::npos) << err.text();
}

// The spool hangs from the user's runtime directory when one is set (an
// absolute path to a directory that is there), else from TMPDIR under a name
// carrying the uid.
TEST_F(SpoolTest, RootIsPerUser) {
  // Made 0700 so the last case has an existing, private runtime directory.
  fs::create_directories(tmp_ / "run");
  fs::permissions(tmp_ / "run", fs::perms(0700));
  struct Case {
    std::optional<std::string> runtime;
    fs::path want;
  };
  // Unset, empty, relative and nonexistent runtime values all fall back to the TMPDIR root. Only
  // an existing absolute directory moves the spool under <run>/quendra.
  const std::vector<Case> cases = {
      {std::nullopt, Root() / "spool" / "sess-1"},
      {"", Root() / "spool" / "sess-1"},
      {"relative/run", Root() / "spool" / "sess-1"},
      {(tmp_ / "no-such-run").string(), Root() / "spool" / "sess-1"},
      {(tmp_ / "run").string(), tmp_ / "run" / "quendra" / "spool" / "sess-1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.runtime.value_or("(unset)"));
    if (tc.runtime) {
      ::setenv("XDG_RUNTIME_DIR", tc.runtime->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    auto fb = Make();
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->dir(), tc.want.string());
    EXPECT_EQ(SpoolDir("sess-1"), tc.want.string());
    ASSERT_FALSE(fb->Append(capture::Frame{{1}, At(1), "mic"}));
    EXPECT_EQ(Files(tc.want).size(), 1u);
    // Two levels above the session directory is the root that must be 0700: Root() in the fallback
    // cases, run/quendra in the last case.
    EXPECT_EQ(fs::status(tc.want.parent_path().parent_path()).permissions(), fs::perms(0700));
    // Reset removes the session directory, so the next case starts with no records and the count
    // of one holds again.
    ASSERT_FALSE(fb->Reset());
  }
}

// A folder another user made under the once shared name, or in another
// user's place, does not stop a recording start: each user has its own.
TEST_F(SpoolTest, FolderOfAnotherUserUnderTheSharedNameDoesNotStopAStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a directory to another user";
  // tmp_/quendra is the name without a uid, owned by another user. quendra-54321 is that user's
  // own per-user root. Neither may be used, and neither may cause a refusal.
  fs::create_directories(tmp_ / "quendra" / "spool");
  ASSERT_EQ(::chown((tmp_ / "quendra").c_str(), 54321, 54321), 0);
  ASSERT_EQ(::chown((tmp_ / "quendra" / "spool").c_str(), 54321, 54321), 0);
  fs::permissions(tmp_ / "quendra", fs::perms(0700));
  fs::create_directories(tmp_ / "quendra-54321" / "spool");
  ASSERT_EQ(::chown((tmp_ / "quendra-54321").c_str(), 54321, 54321), 0);
  // A runtime directory carried over from another user is passed over too.
  fs::create_directories(tmp_ / "run-54321");
  ASSERT_EQ(::chown((tmp_ / "run-54321").c_str(), 54321, 54321), 0);
  ::setenv("XDG_RUNTIME_DIR", (tmp_ / "run-54321").c_str(), 1);
  auto [fb, err] = newFrameBuffer("sess-1");
  ASSERT_TRUE(fb) << err.text();
  EXPECT_EQ(fb->dir(), (Root() / "spool" / "sess-1").string());
  // Nothing was created inside the other user's runtime directory.
  EXPECT_TRUE(fs::is_empty(tmp_ / "run-54321"));
  ASSERT_FALSE(fb->Append(capture::Frame{{7}, At(1), "mic"}));
  Sent sent;
  ASSERT_FALSE(fb->Flush(Context::Background(), sent.Func()));
  EXPECT_EQ(sent.Labels(), std::vector<std::string>{"mic"});
  // The flushed frame came from this user's root, not from the spool under the other user's
  // directory.
  EXPECT_TRUE(fs::is_empty(tmp_ / "quendra" / "spool"));
}

TEST_F(SpoolTest, RecordFormatAndRoundTrip) {
  struct Case {
    capture::Frame frame;
    size_t size;
  };
  // i*97 - 15000 gives distinct samples; the first one, -15000, is checked at offset 17 below.
  std::vector<int16_t> s320(320);
  for (int i = 0; i < 320; ++i) s320[i] = static_cast<int16_t>(i * 97 - 15000);
  // Each record is an 8-byte timestamp, a 2-byte source length, the source bytes, a 4-byte sample
  // count and 2 bytes per sample. For 320 samples from "mic" that is 8+2+3+4+640 = 657. "system"
  // with no samples gives 14+6, and an empty source with two samples gives 14+4.
  const std::vector<Case> cases = {
      {{s320, At(1'733'000'000'000'000'001), "mic"}, 657},
      {{{}, At(42), "system"}, 14 + 6},
      {{{-1, 32767}, At(-5), ""}, 14 + 4},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.frame.source);
    std::string bytes;
    // The writer hands each field to the callback in turn, so concatenating the pieces rebuilds
    // the whole record.
    ASSERT_FALSE(writeFrameRecord(
        [&](std::string_view b) {
          bytes += b;
          return Error();
        },
        tc.frame));
    ASSERT_EQ(bytes.size(), tc.size);
    const fs::path p = tmp_ / "r.frm";
    WriteAll(p, bytes);
    capture::Frame back;
    ASSERT_FALSE(readFrameRecord(p.string(), &back));
    EXPECT_EQ(back.samples, tc.frame.samples);
    EXPECT_EQ(back.source, tc.frame.source);
    // The round trip also covers a negative timestamp (At(-5)) and an empty source.
    EXPECT_EQ(back.timestamp, tc.frame.timestamp);
  }
  // Field layout of the 657-byte record.
  std::string b;
  writeFrameRecord(
      [&](std::string_view x) {
        b += x;
        return Error();
      },
      cases[0].frame);
  // Checks each field at its offset: timestamp at 0–7, source length at 8–9, source at 10–12,
  // sample count at 13–16, and the first sample starting at 17.
  EXPECT_EQ(b.substr(0, 8), std::string("\x01\x80\xc0\x73\x51\xda\x0c\x18", 8));
  EXPECT_EQ(b.substr(8, 2), std::string("\x03\x00", 2));
  EXPECT_EQ(b.substr(10, 3), "mic");
  EXPECT_EQ(b.substr(13, 4), std::string("\x40\x01\x00\x00", 4));
  EXPECT_EQ(b.substr(17, 2), std::string("\x68\xc5", 2));  // -15000
}

TEST_F(SpoolTest, WriteErrorsNameTheField) {
  // There is one prefix per field write, in the order the writer invokes the callback.
  const std::vector<std::string> prefixes = {
      "write timestamp: ", "write source len: ", "write source: ", "write sample len: ",
      "write samples: "};
  // fail_at counts callback calls from 0, so run k fails the k-th field write. The returned error
  // must be that field's prefix followed by the callback's own text.
  for (size_t fail_at = 0; fail_at < prefixes.size(); ++fail_at) {
    size_t call = 0;
    Error e = writeFrameRecord(
        [&](std::string_view) { return call++ == fail_at ? Error("disk full") : Error(); },
        capture::Frame{{1, 2}, At(1), "mic"});
    EXPECT_EQ(e.text(), prefixes[fail_at] + "disk full");
  }
}

TEST_F(SpoolTest, BadRecordsAreRefused) {
  std::string good;
  writeFrameRecord(
      [&](std::string_view x) {
        good += x;
        return Error();
      },
      capture::Frame{{1, 2, 3}, At(9), "mic"});
  // good is 8+2+3+4+6 = 23 bytes, since it holds "mic" and three samples.
  std::string forged = good;
  // Bytes 13–16 hold the sample count, so overwriting them makes the count disagree with the file
  // size.
  forged[13] = '\x00';
  forged[14] = '\xca';
  forged[15] = '\x9a';
  forged[16] = '\x3b';  // a billion samples in a 23-byte file
  // Cuts exactly at a field boundary (8 bytes after the timestamp, 13 after the source) report a
  // bare "EOF"; cuts inside a field report "unexpected EOF". The body must match the count
  // exactly, so 19 bytes (17 header bytes plus one sample) and 24 bytes (one byte extra) both
  // fail.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unexpected EOF"},
      {good.substr(0, 5), "read timestamp: unexpected EOF"},
      {good.substr(0, 8), "read source len: EOF"},
      {good.substr(0, 11), "read source: unexpected EOF"},
      {good.substr(0, 13), "read samples len: EOF"},
      {good.substr(0, 19),
       "read samples: sample count 3 does not match the record size of 19 bytes"},
      {good + "x", "read samples: sample count 3 does not match the record size of 24 bytes"},
      {forged, "read samples: sample count 1000000000 does not match the record size of 23 bytes"},
  };
  for (const auto& [bytes, want] : cases) {
    const fs::path p = tmp_ / "bad.frm";
    WriteAll(p, bytes);
    capture::Frame f;
    EXPECT_EQ(readFrameRecord(p.string(), &f).text(), want);
  }
  capture::Frame f;
  // A file that does not exist fails at the open step, with the "read open: " prefix.
  EXPECT_EQ(readFrameRecord((tmp_ / "missing.frm").string(), &f).text().rfind("read open: ", 0),
            0u);
}

// Flush sends in timestamp order. The three frames at 100 ns keep their append order because the
// arrival counter in their names breaks the tie. Each sent record's file is removed.
TEST_F(SpoolTest, FlushSendsInCaptureOrderTiesByArrival) {
  auto fb = Make();
  const std::vector<std::pair<int64_t, std::string>> appended = {
      {300, "c"}, {100, "a1"}, {200, "b"}, {100, "a2"}, {100, "a3"}, {50, "first"}};
  for (const auto& [ns, label] : appended)
    ASSERT_FALSE(fb->Append(capture::Frame{{1}, At(ns), label}));
  EXPECT_EQ(fb->Pending(), 6);
  Sent sent;
  ASSERT_FALSE(fb->Flush(Context::Background(), sent.Func()));
  EXPECT_EQ(sent.Labels(), (std::vector<std::string>{"first", "a1", "a2", "a3", "b", "c"}));
  EXPECT_EQ(fb->Pending(), 0);
  EXPECT_TRUE(Files(fb->dir()).empty());
}

TEST_F(SpoolTest, SendFailureOnThirdOfFiveKeepsThree) {
  auto fb = Make();
  for (int i = 1; i <= 5; ++i)
    ASSERT_FALSE(fb->Append(capture::Frame{{1}, At(i * 10), "f" + std::to_string(i)}));
  Sent sent;
  // Sending stops at the first failure. The failing frame's file and every later one stay on disk.
  EXPECT_EQ(fb->Flush(Context::Background(), sent.Func(3)).text(), "broken pipe");
  EXPECT_EQ(sent.Labels(), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(Files(fb->dir()).size(), 3u);
  EXPECT_EQ(fb->Pending(), 3);
  capture::Frame oldest;
  // nextEntry gives the path of the oldest remaining record, which is the one that failed.
  ASSERT_FALSE(readFrameRecord(fb->nextEntry(), &oldest));
  EXPECT_EQ(oldest.source, "f3");
  // The next flush picks up where the failed one stopped.
  Sent rest;
  // The retry starts from f3, so no frame is sent twice.
  ASSERT_FALSE(fb->Flush(Context::Background(), rest.Func()));
  EXPECT_EQ(rest.Labels(), (std::vector<std::string>{"f3", "f4", "f5"}));
  EXPECT_EQ(fb->Pending(), 0);
}

TEST_F(SpoolTest, UnreadableRecordIsSetAsideAndTheRestFlows) {
  auto fb = Make();
  for (int i = 1; i <= 4; ++i)
    ASSERT_FALSE(fb->Append(capture::Frame{{1, 2}, At(i), "f" + std::to_string(i)}));
  auto files = Files(fb->dir());
  // Files are sorted, so files[1] and files[2] are the records of f2 and f3.
  WriteAll(files[1], "");  // empty record
  std::string forged = quendra::testing::ReadFileText(files[2]);
  // The two samples fill the last 4 bytes and the count the 4 bytes before them, so size − 8 is
  // the first byte of the count field. Changing it makes the count far exceed the file.
  forged[forged.size() - 8] = '\x7f';  // sample count far beyond the file
  WriteAll(files[2], forged);
  base::LogCapture logs;
  Sent sent;
  ASSERT_FALSE(fb->Flush(Context::Background(), sent.Func()));
  EXPECT_EQ(sent.Labels(), (std::vector<std::string>{"f1", "f4"}));
  EXPECT_EQ(fb->Pending(), 0);
  EXPECT_TRUE(logs.Contains("[frameBuffer] Set aside unreadable record " + files[1].string() +
                            ": unexpected EOF"));
  EXPECT_TRUE(logs.Contains("[frameBuffer] Set aside unreadable record " + files[2].string() +
                            ": read samples: "));
  // Setting a record aside means renaming it with a ".bad" suffix, which moves it out of the
  // flush.
  EXPECT_TRUE(fs::exists(files[1].string() + ".bad"));
  // Set-aside records are not counted or offered again.
  Sent again;
  // Files ending in .bad are neither counted by Pending nor offered again.
  ASSERT_FALSE(fb->Flush(Context::Background(), again.Func()));
  EXPECT_TRUE(again.frames.empty());
  EXPECT_EQ(fb->Pending(), 0);
}

TEST_F(SpoolTest, CancelledContextStopsBeforeNextFile) {
  auto fb = Make();
  for (int i = 1; i <= 3; ++i)
    ASSERT_FALSE(fb->Append(capture::Frame{{1}, At(i), "f" + std::to_string(i)}));
  // WithCancel returns a child context and the function that cancels it.
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  int sends = 0;
  // The send function cancels the context during the first send. Flush checks the context before
  // reading each next file, so exactly one frame goes out, that record is removed, two stay and
  // the error is the context's.
  Error e = fb->Flush(ctx, [&, c = cancel](const base::ContextPtr&, const capture::Frame&) {
    ++sends;
    c();
    return Error();
  });
  EXPECT_EQ(e.text(), "context canceled");
  EXPECT_EQ(sends, 1);
  EXPECT_EQ(fb->Pending(), 2);
}

TEST_F(SpoolTest, MissingOrEmptyDirectory) {
  auto fb = Make();
  Sent sent;
  // Flushing before anything was appended succeeds and sends nothing.
  EXPECT_FALSE(fb->Flush(Context::Background(), sent.Func()));
  EXPECT_EQ(fb->Pending(), 0);
  ASSERT_FALSE(fb->Append(capture::Frame{{1}, At(1), "x"}));
  // Reset deletes the session directory itself, not only its files.
  ASSERT_FALSE(fb->Reset());
  EXPECT_FALSE(fs::exists(fb->dir()));
  EXPECT_EQ(fb->Pending(), 0);
  EXPECT_FALSE(fb->Flush(Context::Background(), sent.Func()));
  EXPECT_TRUE(sent.frames.empty());
  // nextEntry returns an empty string when there is no record.
  EXPECT_EQ(fb->nextEntry(), "");
  // Append makes the directory again.
  ASSERT_FALSE(fb->Append(capture::Frame{{1}, At(2), "y"}));
  EXPECT_EQ(fb->Pending(), 1);
}

TEST_F(SpoolTest, ReopenedSessionCountsWhatIsThere) {
  {
    // The inner scope destroys the first buffer before a second one opens the same session.
    auto fb = Make("sess-9");
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(fb->Append(capture::Frame{{1}, At(i), "x"}));
  }
  auto fb = Make("sess-9");
  // A new buffer counts the records an earlier instance left on disk.
  EXPECT_EQ(fb->Pending(), 3);
  ASSERT_FALSE(fb->Append(capture::Frame{{1}, At(100), "new"}));
  Sent sent;
  ASSERT_FALSE(fb->Flush(Context::Background(), sent.Func()));
  // The frame at 100 ns sorts after the older ones at 0–2 ns.
  EXPECT_EQ(sent.Labels(), (std::vector<std::string>{"x", "x", "x", "new"}));
}

// Whatever sits under a record's name that is not a regular file of a size a
// record can have is set aside like any unreadable record, without blocking
// and without reading it: a FIFO (nobody ever writes to it), a directory, a
// sparse file far beyond any record and one just beyond the largest.
TEST_F(SpoolTest, NonRecordFilesAreSetAsideWithoutBlocking) {
  auto fb = Make();
  for (int i = 1; i <= 2; ++i)
    ASSERT_FALSE(fb->Append(capture::Frame{{1, 2}, At(i * 10), "f" + std::to_string(i)}));
  const fs::path dir = fb->dir();
  struct Case {
    fs::path path;
    std::string want;  // the reader's error after the path
  };
  // Timestamps 1–4 sort before the real records at 10 and 20 ns, so Flush meets all four
  // non-records first and must get past each of them.
  const std::vector<Case> cases = {
      {dir / "00000000000000000001-000000100.frm", ": not a regular file"},
      {dir / "00000000000000000002-000000101.frm", ": not a regular file"},
      {dir / "00000000000000000003-000000102.frm",
       ": 68719476736 bytes is more than a record can hold (" + std::to_string(kMaxRecordSize) +
           " bytes)"},
      {dir / "00000000000000000004-000000103.frm", ": " + std::to_string(kMaxRecordSize + 1) +
                                                       " bytes is more than a record can hold (" +
                                                       std::to_string(kMaxRecordSize) + " bytes)"},
  };
  // Nothing ever opens the FIFO for writing, so any reader that opens it normally would wait
  // forever.
  ASSERT_EQ(::mkfifo(cases[0].path.c_str(), 0600), 0);
  fs::create_directory(cases[1].path);
  for (const auto& [c, size] :
       {std::pair{&cases[2], uint64_t{64} << 30}, {&cases[3], kMaxRecordSize + 1}}) {
    WriteAll(c->path, "");
    // resize_file extends the empty file, so only its reported size is large.
    fs::resize_file(c->path, size);  // sparse: takes no room on disk
  }

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path.string());
    capture::Frame f;
    // The read runs on its own thread so a reader stuck on the FIFO shows up as a timeout instead
    // of hanging the whole test.
    auto read =
        std::async(std::launch::async, [&] { return readFrameRecord(tc.path.string(), &f); });
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Release a reader stuck on the FIFO so the test can end, then fail.
      int w = ::open(tc.path.c_str(), O_WRONLY);
      if (w >= 0) ::close(w);
      read.wait();
      FAIL() << "reading blocked";
    }
    EXPECT_EQ(read.get().text(), "read open: " + tc.path.string() + tc.want);
  }

  base::LogCapture logs;
  Sent sent;
  // The flush gets the same timeout and the same way to release a reader stuck on the FIFO.
  auto flush =
      std::async(std::launch::async, [&] { return fb->Flush(Context::Background(), sent.Func()); });
  if (flush.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    int w = ::open(cases[0].path.c_str(), O_WRONLY);
    if (w >= 0) ::close(w);
    flush.wait();
    FAIL() << "Flush blocked";
  }
  ASSERT_FALSE(flush.get());
  EXPECT_EQ(sent.Labels(), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(fb->Pending(), 0);
  for (const auto& tc : cases) {
    EXPECT_TRUE(logs.Contains("[frameBuffer] Set aside unreadable record " + tc.path.string() +
                              ": read open: " + tc.path.string() + tc.want))
        << tc.path;
    // symlink_status does not follow links, so a FIFO or directory counts as present and the check
    // applies to the entry itself.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tc.path))) << tc.path;
    EXPECT_TRUE(fs::exists(fs::symlink_status(tc.path.string() + ".bad"))) << tc.path;
  }
}

}  // namespace
}  // namespace quendra::core
