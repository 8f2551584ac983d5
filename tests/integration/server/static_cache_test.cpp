// Static files kept in memory: answered as a read file is, and never once
// the file on disk is no longer the one kept.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "server/internal.h"
#include "server/middleware.h"
#include "server/router.h"
#include "server/static.h"

namespace quendra::server::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Text that compresses, in a size of our choosing; `seed` makes it differ.
std::string Text(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  static constexpr std::string_view kWords[] = {"call ", "turn ", "speaker ", "note ",
                                                "htmx ", "{}; ",  "\n",       "return x; "};
  std::string out;
  while (out.size() < size) out += kWords[rng() % std::size(kWords)];
  out.resize(size);
  return out;
}

void Put(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Rewrites `p` in place, then gives it back its modification time: only the
// content and the inode's change time tell the new file from the old.
void RewriteKeepingTimes(const fs::path& p, const std::string& content) {
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  Put(p, content);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Files are kept once they have not changed for a second; waits until
// every file under `dir` has been still that long.
void WaitUntilSettled(const fs::path& dir) {
  std::chrono::system_clock::time_point last{};
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_ctim.tv_sec) +
            std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    last = std::max(last, changed);
  }
  std::this_thread::sleep_until(last + 1s + 50ms);
}

// A served folder (with the Compress middleware, as start-up installs it),
// served twice: by a handler that keeps files and by one that reads them
// on every request, as the server did before it kept any.
class StaticCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quendra-static-cache-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    dir_ = top_ / "static";
    fs::create_directories(dir_ / "sub");
    Put(top_ / "secret.txt", "top secret");
  }
  void TearDown() override {
    kept_server_.reset();
    read_server_.reset();
    fs::remove_all(top_);
  }

  void Start(StaticOptions options = {}) {
    files_ = std::make_shared<StaticFiles>(dir_.string(), options);
    kept_server_ = Serve([files = files_](ResponseWriter& w, Request& r) { files->Serve(w, r); });
    read_server_ = Serve(StaticHandler(dir_.string(), {.cache_bytes = 0}));
  }

  std::unique_ptr<TestServer> Serve(Handler handler) {
    auto router = std::make_shared<Router>();
    router->Use(Compress(5));
    router->Handle("*", "/static/*", std::move(handler));
    routers_.push_back(router);
    return std::make_unique<TestServer>(router->AsHandler());
  }

  Response Kept(const std::string& name, std::string_view extra = {}, bool head = false) {
    return Ask(*kept_server_, name, extra, head);
  }
  Response Read(const std::string& name, std::string_view extra = {}, bool head = false) {
    return Ask(*read_server_, name, extra, head);
  }
  static Response Ask(TestServer& s, const std::string& name, std::string_view extra, bool head) {
    const std::string method = head ? "HEAD" : "GET";
    return Fetch(s.port(),
                 method + " /static/" + name + " HTTP/1.1\r\nHost: " + s.host() + "\r\n" +
                     std::string(extra) + "\r\n",
                 head);
  }

  fs::path top_;
  fs::path dir_;
  std::vector<std::shared_ptr<Router>> routers_;
  std::shared_ptr<StaticFiles> files_;
  std::unique_ptr<TestServer> kept_server_;
  std::unique_ptr<TestServer> read_server_;
};

// The body a client ends up with: gzip undone.
std::string Plain(const Response& r) {
  if (r.headers.Get("Content-Encoding") != "gzip") return r.body;
  return Gunzip(r.body).value_or("<not gzip>");
}

TEST_F(StaticCacheTest, KeptFilesAnswerAsReadOnes) {
  const std::string big = Text(200000, 1);
  Put(dir_ / "app.js", Text(2184, 2));
  Put(dir_ / "big.js", big);
  Put(dir_ / "style.css", Text(900, 3));
  Put(dir_ / "logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\1'));
  Put(dir_ / "README", "plain words");  // no extension: the type is sniffed
  Put(dir_ / "empty.js", "");
  Put(dir_ / "sub" / "nested.txt", "nested");
  Start();
  WaitUntilSettled(dir_);
  const std::vector<std::string> names = {"app.js",         "big.js",        "style.css",
                                          "logo.png",       "README",        "empty.js",
                                          "sub/nested.txt", "sub/../app.js", "missing.js"};
  const std::string stamp = Read("app.js").headers.Get("Last-Modified");
  ASSERT_FALSE(stamp.empty());
  const std::vector<std::pair<std::string, bool>> asks = {
      {"", false},
      {"Accept-Encoding: gzip\r\n", false},
      {"Accept-Encoding: gzip, deflate, br\r\n", false},
      {"Accept-Encoding: gzip;q=0, *\r\n", false},
      {"Accept-Encoding: identity\r\n", false},
      {"Accept-Encoding: gzip\r\n", true},
      {"", true},
      {"If-Modified-Since: " + stamp + "\r\n", false},
      {"If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\nAccept-Encoding: gzip\r\n", false},
  };
  for (const auto& name : names) Kept(name);  // kept now
  files_->WaitGzipForTesting();
  EXPECT_GT(files_->KeptBytes(), big.size());

  for (const auto& name : names) {
    for (const auto& [extra, head] : asks) {
      const std::string what = name + (head ? " HEAD " : " GET ") + extra;
      const Response kept = Kept(name, extra, head);
      const Response read = Read(name, extra, head);
      ASSERT_NE(kept.status, 0) << what;
      EXPECT_EQ(kept.status, read.status) << what;
      EXPECT_EQ(Plain(kept), Plain(read)) << what;
      // The same fields in the same order; a gzip body has a length of its
      // own (and the whole of it: no chunks).
      const bool gzipped = kept.headers.Get("Content-Encoding") == "gzip";
      auto fields = [&](const Response& r) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [k, v] : r.headers.Entries()) {
          if (k == "Date" || (gzipped && (k == "Content-Length" || k == "Transfer-Encoding")))
            continue;
          out.emplace_back(k, v);
        }
        return out;
      };
      EXPECT_EQ(fields(kept), fields(read)) << what;
      if (gzipped) {
        EXPECT_EQ(kept.headers.Get("Content-Length"), std::to_string(kept.body.size())) << what;
      }
    }
  }
}

TEST_F(StaticCacheTest, TheGzipCopyIsTheFile) {
  const std::string big = Text(300000, 4);
  Put(dir_ / "big.js", big);
  Put(dir_ / "tiny.css", "a{}");
  Start();
  WaitUntilSettled(dir_);
  for (int i = 0; i < 2; ++i) {  // read and kept, then from memory with its copy
    Response r = Kept("big.js", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(r.headers.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(r.headers.Get("Vary"), "Accept-Encoding");
    EXPECT_LT(r.body.size(), big.size() / 2);
    EXPECT_EQ(Gunzip(r.body), big);
    Response tiny = Kept("tiny.css", "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(tiny.headers.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(Gunzip(tiny.body), "a{}");
    files_->WaitGzipForTesting();
  }
}

// The first request of a kept file, and every one until its gzip copy is
// made, is answered at once, compressed as any answer is; the copy, once
// made, is what later requests get.
TEST_F(StaticCacheTest, NoRequestWaitsForTheGzipCopy) {
  const std::string big = Text(300000, 7);
  Put(dir_ / "big.js", big);
  Start();
  WaitUntilSettled(dir_);
  files_->HoldGzipForTesting(true);
  for (int i = 0; i < 3; ++i) {
    const Response r = Kept("big.js", "Accept-Encoding: gzip\r\n");
    ASSERT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.headers.Get("Content-Encoding"), "gzip") << i;
    EXPECT_EQ(r.headers.Get("Vary"), "Accept-Encoding") << i;
    // Compressed as it went, in chunks: not the kept copy, which has a length.
    EXPECT_EQ(r.headers.Get("Transfer-Encoding"), "chunked") << i;
    EXPECT_EQ(Gunzip(r.body), big) << i;
    EXPECT_EQ(Kept("big.js").body, big) << i;
  }
  const std::size_t without_copy = files_->KeptBytes();
  EXPECT_GE(without_copy, big.size());

  files_->HoldGzipForTesting(false);
  files_->WaitGzipForTesting();
  EXPECT_GT(files_->KeptBytes(), without_copy);
  const Response r = Kept("big.js", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(r.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.body, Gzip(big, Z_BEST_COMPRESSION));
  // HEAD and a client without gzip still get the file itself.
  EXPECT_EQ(Kept("big.js").body, big);
  EXPECT_EQ(Kept("big.js", "Accept-Encoding: gzip\r\n", true).headers.Get("Content-Length"),
            std::to_string(big.size()));
}

// 304 only for the very time the file has: a date before it, after it or
// unreadable gets the file; so does the time of a file since replaced by an
// older one (a build that puts back an earlier version).
TEST_F(StaticCacheTest, NotModifiedOnlyForTheFilesOwnTime) {
  const std::string newer = Text(3000, 8);
  const std::string older = Text(3100, 9);
  Put(dir_ / "app.js", newer);
  Start();
  WaitUntilSettled(dir_);
  const std::string stamp = Read("app.js").headers.Get("Last-Modified");
  const auto when = ParseHttpDate(stamp);
  ASSERT_TRUE(when);
  const std::vector<std::pair<std::string, int>> cases = {
      {stamp, 304},
      {HttpDate(*when - 1s), 200},
      {HttpDate(*when + 1s), 200},
      {HttpDate(*when + 24h), 200},
      {"Mon, 01 Jan 2001 00:00:00 GMT", 200},
      {"yesterday", 200},
  };
  for (int round = 0; round < 2; ++round) {  // read and kept, then from memory
    for (const auto& [since, status] : cases) {
      for (bool kept : {true, false}) {
        const std::string extra = "If-Modified-Since: " + since + "\r\n";
        const Response r = kept ? Kept("app.js", extra) : Read("app.js", extra);
        EXPECT_EQ(r.status, status) << since << (kept ? " kept" : " read");
        EXPECT_TRUE(r.body == (status == 200 ? newer : "")) << since << ": " << r.body.size();
        EXPECT_EQ(r.headers.Get("Last-Modified"), stamp) << since;
      }
    }
  }

  // Replaced by a file a day older.
  Put(dir_ / "app.js.new", older);
  const timespec day_before[2] = {{0, UTIME_OMIT},
                                  {std::chrono::system_clock::to_time_t(*when - 24h), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "app.js.new").c_str(), day_before, 0), 0);
  fs::rename(dir_ / "app.js.new", dir_ / "app.js");
  for (int round = 0; round < 2; ++round) {
    for (bool kept : {true, false}) {
      const Response r = kept ? Kept("app.js", "If-Modified-Since: " + stamp + "\r\n")
                              : Read("app.js", "If-Modified-Since: " + stamp + "\r\n");
      EXPECT_EQ(r.status, 200) << (kept ? "kept" : "read");
      EXPECT_TRUE(r.body == older) << r.body.size();
      EXPECT_EQ(r.headers.Get("Last-Modified"), HttpDate(*when - 24h));
    }
    WaitUntilSettled(dir_);
  }
}

// Every way the file at a name stops being the kept one; each is seen on
// the very next request.
TEST_F(StaticCacheTest, WhatChangesOnDiskIsServedAsItNowIs) {
  const std::string before = Text(5000, 5);
  const std::string after = Text(5000, 6);  // the same size
  for (const char* name : {"in-place.js", "renamed.js", "removed.js", "grown.js", "link-out.js",
                           "link-in.js", "to-pipe.js", "to-folder.js", "sub/deep.js"})
    Put(dir_ / name, before);
  Put(dir_ / "other.js", after);
  Start();
  WaitUntilSettled(dir_);
  for (const char* name : {"in-place.js", "renamed.js", "removed.js", "grown.js", "link-out.js",
                           "link-in.js", "to-pipe.js", "to-folder.js", "sub/deep.js"}) {
    ASSERT_EQ(Kept(name).body, before) << name;
    ASSERT_EQ(Plain(Kept(name, "Accept-Encoding: gzip\r\n")), before) << name;
  }
  ASSERT_GT(files_->KeptBytes(), 9 * before.size());

  RewriteKeepingTimes(dir_ / "in-place.js", after);
  Put(dir_ / "renamed.js.new", after);
  fs::rename(dir_ / "renamed.js.new", dir_ / "renamed.js");
  fs::remove(dir_ / "removed.js");
  // One byte over what is served at all (a hole: nothing is written).
  ASSERT_EQ(::truncate((dir_ / "grown.js").c_str(), (std::size_t{32} << 20) + 1), 0);
  fs::remove(dir_ / "link-out.js");
  fs::create_symlink(top_ / "secret.txt", dir_ / "link-out.js");
  fs::remove(dir_ / "link-in.js");
  fs::create_symlink("other.js", dir_ / "link-in.js");
  fs::remove(dir_ / "to-pipe.js");
  ASSERT_EQ(::mkfifo((dir_ / "to-pipe.js").c_str(), 0600), 0);
  fs::remove(dir_ / "to-folder.js");
  fs::create_directory(dir_ / "to-folder.js");
  // A folder on the way becomes a link out of the served one.
  fs::rename(dir_ / "sub", top_ / "sub-moved");
  fs::create_symlink(top_ / "sub-moved", dir_ / "sub");

  const std::vector<std::pair<std::string, std::string>> now = {
      {"in-place.js", after}, {"renamed.js", after}, {"removed.js", ""},
      {"grown.js", ""},       {"link-out.js", ""},   {"link-in.js", after},
      {"to-pipe.js", ""},     {"to-folder.js", ""},  {"sub/deep.js", ""},
  };
  for (const auto& [name, content] : now) {
    for (const char* extra : {"", "Accept-Encoding: gzip\r\n"}) {
      const Response r = Kept(name, extra);
      if (content.empty()) {
        EXPECT_EQ(r.status, 404) << name << " " << extra;
        EXPECT_EQ(Plain(r), "404 page not found\n") << name << " " << extra;
      } else {
        EXPECT_EQ(r.status, 200) << name << " " << extra;
        EXPECT_EQ(Plain(r), content) << name << " " << extra;
      }
    }
  }
  // What went is no longer held.
  EXPECT_LT(files_->KeptBytes(), 4 * before.size());

  // Kept again once settled, then changed in place once more.
  WaitUntilSettled(dir_);
  EXPECT_EQ(Kept("in-place.js").body, after);
  RewriteKeepingTimes(dir_ / "in-place.js", before);
  EXPECT_EQ(Kept("in-place.js").body, before);
  EXPECT_EQ(Plain(Kept("in-place.js", "Accept-Encoding: gzip\r\n")), before);
}

TEST_F(StaticCacheTest, MemoryKeptStaysWithinItsBound) {
  constexpr std::size_t kBound = 64 * 1024;
  std::vector<std::string> contents;
  for (unsigned i = 0; i < 12; ++i) {
    contents.push_back(Text(12000, 10 + i));
    Put(dir_ / ("f" + std::to_string(i) + ".js"), contents.back());
  }
  const std::string large = Text(40000, 30);
  Put(dir_ / "large.js", large);
  Start({.cache_bytes = kBound, .cache_file_bytes = 32 * 1024});
  WaitUntilSettled(dir_);
  for (int round = 0; round < 2; ++round) {
    for (unsigned i = 0; i < contents.size(); ++i) {
      const std::string name = "f" + std::to_string(i) + ".js";
      EXPECT_EQ(Kept(name).body, contents[i]) << name;
      EXPECT_EQ(Plain(Kept(name, "Accept-Encoding: gzip\r\n")), contents[i]) << name;
      EXPECT_LE(files_->KeptBytes(), kBound);
    }
    EXPECT_EQ(Plain(Kept("large.js", "Accept-Encoding: gzip\r\n")), large);
  }
  // Some were kept (and not the large one alone, which is over its bound).
  EXPECT_GT(files_->KeptBytes(), 2 * 12000u);
}

// Many requests at once while the file is replaced again and again: each
// answer is one whole version, never a mix, and the last one wins.
TEST_F(StaticCacheTest, ConcurrentRequestsWhileTheFileIsReplaced) {
  const std::vector<std::string> versions = {Text(30000, 40), Text(31000, 41), Text(29000, 42)};
  Put(dir_ / "app.js", versions[0]);
  // Files that stay: every reader asks for them at once from the start, so
  // that they are read, kept and sent from memory by many at a time.
  const std::vector<std::string> stay = {"a.css", "b.css", "c.css", "d.css"};
  for (const auto& name : stay) Put(dir_ / name, versions[1]);
  Start();
  WaitUntilSettled(dir_);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 1; i <= 60; ++i) {
      Put(dir_ / "app.js.new", versions[static_cast<std::size_t>(i) % versions.size()]);
      fs::rename(dir_ / "app.js.new", dir_ / "app.js");
      std::this_thread::sleep_for(2ms);
    }
    writing = false;
  });
  std::atomic<int> wrong{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      const char* extra = t % 2 ? "Accept-Encoding: gzip\r\n" : "";
      for (int i = 0; i < 150; ++i) {
        const Response a = Ask(*kept_server_, "app.js", extra, false);
        const Response s =
            Ask(*kept_server_, stay[static_cast<std::size_t>(i) % stay.size()], extra, false);
        const std::string body = Plain(a);
        if (a.status != 200 || std::find(versions.begin(), versions.end(), body) == versions.end())
          ++wrong;
        if (s.status != 200 || Plain(s) != versions[1]) ++wrong;
        ++answered;
      }
    });
  }
  for (auto& r : readers) r.join();
  writer.join();
  EXPECT_FALSE(writing);
  EXPECT_EQ(answered, 8 * 150);
  EXPECT_EQ(wrong, 0);
  const std::string& last = versions[60 % versions.size()];
  EXPECT_EQ(Kept("app.js").body, last);
  WaitUntilSettled(dir_);
  EXPECT_EQ(Kept("app.js").body, last);
  EXPECT_EQ(Plain(Kept("app.js", "Accept-Encoding: gzip\r\n")), last);
}

// The process's resident memory now, in bytes.
std::size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Clients that take an answer's head and then nothing more, as on a stalled
// link, each hold a request open in the server: what a request holds while
// it waits is what it costs, and it must not be the file. Each case runs in
// a test of its own: memory a case freed may stay with the process and hide
// what the next one takes.
class StaticSlowReadersTest : public StaticCacheTest {
 protected:
  void ReadSlowly(std::size_t size, StaticOptions options) {
    constexpr int kReaders = 16;
    const fs::path file = dir_ / "large.bin";
    Put(file, "");
    // Holes read as zeros: the size without the disk space.
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
    Start(options);
    WaitUntilSettled(dir_);
    // Read whole (and kept, where it is), so that what the first requests
    // leave behind is in the base line.
    ASSERT_EQ(Kept("large.bin").body.size(), size);
    ASSERT_EQ(Kept("large.bin").body.size(), size);
    const std::size_t before = ResidentBytes();

    std::vector<std::unique_ptr<RawClient>> readers;
    for (int i = 0; i < kReaders; ++i) {
      readers.push_back(std::make_unique<RawClient>(kept_server_->port()));
      ASSERT_TRUE(readers.back()->Send(GetRequest(kept_server_->host(), "/static/large.bin")));
    }
    for (auto& r : readers) {
      const auto head = r->ReadHead();
      ASSERT_TRUE(head);
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(head->headers.Get("Content-Length"), std::to_string(size));
    }
    // Every request is past its head and waits for its reader now. A copy
    // of the file per request would be kReaders times its size; the guard
    // is a wide margin under that.
    const std::size_t during = ResidentBytes();
    EXPECT_LT(during, before + 2 * size)
        << (during - before) / 1024 << " KiB more with " << kReaders << " slow readers";
  }
};

// A file over the keep limit is sent from disk a part at a time.
TEST_F(StaticSlowReadersTest, ALargeFileIsNotHeldWholePerRequest) {
  ReadSlowly(std::size_t{31} << 20, {});
}

// A kept file is sent from the kept bytes, not from a copy per request.
TEST_F(StaticSlowReadersTest, AKeptFileIsNotCopiedPerRequest) {
  ReadSlowly(std::size_t{16} << 20,
             {.cache_bytes = std::size_t{64} << 20, .cache_file_bytes = std::size_t{16} << 20});
}

// A file sent from disk that is cut short while it goes out (a build
// rewriting it in place) ends the connection before the answer is whole:
// the client sees an unfinished answer, never a short one that looks whole,
// with its length or, compressed as it goes, with the end of its chunks.
TEST_F(StaticCacheTest, AFileCutShortWhileSentEndsTheConnection) {
  const std::size_t size = std::size_t{31} << 20;  // more than the sockets hold
  // Bytes that do not compress, so the gzip answer is as large.
  std::string noise(size, '\0');
  std::mt19937_64 rng(11);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(noise.data() + i, &v, 8);
  }
  Put(dir_ / "large.bin", noise);
  Put(dir_ / "large.txt", noise);
  Start();
  for (const char* name : {"large.bin", "large.txt"}) {
    const bool gzip = std::string_view(name).ends_with(".txt");
    RawClient c(kept_server_->port());
    ASSERT_TRUE(c.Send(GetRequest(kept_server_->host(), std::string("/static/") + name,
                                  gzip ? "Accept-Encoding: gzip\r\n" : "")));
    const auto head = c.ReadHead();
    ASSERT_TRUE(head) << name;
    ASSERT_EQ(::truncate((dir_ / name).c_str(), 0), 0);
    if (gzip) {
      ASSERT_EQ(head->headers.Get("Transfer-Encoding"), "chunked");
      std::optional<std::string> chunk;
      while ((chunk = c.ReadChunk()) && !chunk->empty()) {
      }
      EXPECT_FALSE(chunk) << "the answer ended as a whole one";
    } else {
      ASSERT_EQ(head->headers.Get("Content-Length"), std::to_string(size));
      EXPECT_FALSE(c.ReadN(size));
    }
    EXPECT_TRUE(c.ReadsEof()) << name;
  }
}

}  // namespace
}  // namespace quendra::server::testing
