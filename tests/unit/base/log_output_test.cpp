#include "base/log_output.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quendra::base {
namespace {

using namespace std::chrono_literals;

// The guard against a hang in these tests; never a timing check.
constexpr auto kGuard = 30s;

// A pipe the output writes into; the test reads it, or leaves it unread as
// a reader that stopped reading does. One page of buffer, so that it fills
// at once.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
      (void)::fcntl(write_, F_SETPIPE_SZ, 4096);
    }
  }
  ~Pipe() {
    StopReading();
    CloseRead();
    if (write_ >= 0) ::close(write_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int fd() const { return write_; }

  // Fills the pipe as another writer would, so that the next write to it
  // waits for certain; what it writes reads as lines "filler" (left out of
  // Lines()). Through a description of its own, non-blocking, which leaves
  // the one the output writes to as it is.
  void FillUp() {
    const std::string self = "/proc/self/fd/" + std::to_string(write_);
    const int other = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    while (::write(other, "filler\n", 7) == 7) {
    }
    ::close(other);
  }

  // Reads everything from now on, on a task of its own.
  void StartReading() {
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(read_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  // Closes the write end and waits for the reader to see its end.
  void StopReading() {
    if (write_ >= 0) {
      ::close(write_);
      write_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }
  // The reader leaves: writes fail from then on.
  void CloseRead() {
    if (read_ >= 0) ::close(read_);
    read_ = -1;
  }

  // Waits until what was read contains `re`.
  bool WaitFor(const std::regex& re) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGuard, [&] { return std::regex_search(text_, re); });
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t nl; (nl = text_.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      if (text_.compare(pos, nl - pos, "filler") != 0) lines.push_back(text_.substr(pos, nl - pos));
    }
    if (pos < text_.size()) lines.push_back(text_.substr(pos) + "<no line end>");
    return lines;
  }

 private:
  int read_ = -1;
  int write_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// Runs `f` on a task of its own and waits for it within the guard: a caller
// that the output holds up fails the test instead of hanging it.
template <typename F>
void ReturnsWithinGuard(F f) {
  auto done = std::async(std::launch::async, std::move(f));
  if (done.wait_for(kGuard) == std::future_status::timeout) {
    ADD_FAILURE() << "held up by the output";
    std::abort();  // the caller cannot be got back; better than hanging
  }
  done.get();
}

std::string Numbered(int n, size_t width) {
  std::string line = "line " + std::to_string(n) + " ";
  line.resize(width - 1, '.');
  return line + "\n";
}

const std::regex kNote(
    R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[log\] (\d+) lines? dropped while the output was blocked$)");

TEST(LogOutput, LinesFromManyThreadsArriveWholeAndInOrder) {
  Pipe pipe;
  pipe.StartReading();
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  {
    LogOutput out(64 << 20);  // room for all: nothing here is dropped
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          // Now and then a line longer than a pipe takes in one piece.
          const size_t width = i % 100 == 7 ? 3 * 4096 + 11 : 40 + (i * 7 % 90);
          std::string line = "t" + std::to_string(t) + " " + std::to_string(i) + " ";
          line.resize(width - 1, static_cast<char>('a' + t));
          ASSERT_TRUE(out.Write(pipe.fd(), line + "\n"));
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_TRUE(out.Drain(kGuard));
    EXPECT_EQ(out.dropped(), 0u);
  }
  pipe.StopReading();

  std::vector<int> next(kThreads, 0);
  const std::regex form(R"(^t(\d) (\d+) ([a-d]*)$)");
  for (const std::string& line : pipe.Lines()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << "a line cut or mixed: " << line.substr(0, 80);
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    ASSERT_EQ(i, next[t]) << "thread " << t << " out of order";
    const size_t width = i % 100 == 7 ? 3 * 4096 + 11 : 40 + (i * 7 % 90);
    ASSERT_EQ(line.size(), width - 1) << line.substr(0, 80);
    ASSERT_EQ(m[3].str(), std::string(m[3].length(), static_cast<char>('a' + t)));
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

// Two descriptors of one place (standard output and error on one terminal)
// share an output: their lines come out as they were queued.
TEST(LogOutput, DescriptorsOfOnePlaceKeepTheOrderOfTheirLines) {
  Pipe pipe;
  pipe.StartReading();
  const int other = ::dup(pipe.fd());
  ASSERT_GE(other, 0);
  {
    LogOutput out;
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(out.Write(i % 3 == 0 ? other : pipe.fd(), Numbered(i, 30)));
    }
    EXPECT_TRUE(out.Drain(kGuard));
  }
  ::close(other);
  pipe.StopReading();
  const auto lines = pipe.Lines();
  ASSERT_EQ(lines.size(), 2000u);
  for (int i = 0; i < 2000; ++i) {
    std::string want = Numbered(i, 30);
    want.pop_back();
    ASSERT_EQ(lines[static_cast<size_t>(i)], want);
  }
}

// Lines of varied widths, numbered from 1.
size_t Width(int i) { return 60 + static_cast<size_t>(i * 37 % 200); }

// A reader that stopped reading: callers go on at once, lines beyond the
// queue's room are dropped and counted, and once the output takes writes
// again one line says how many, in their place.
TEST(LogOutput, AStalledOutputDropsAndCountsThenSaysSoWhenItResumes) {
  Pipe pipe;
  constexpr size_t kRoom = 16 * 1024;
  constexpr int kLines = 1000;
  ASSERT_NO_FATAL_FAILURE(pipe.FillUp());
  LogOutput out(kRoom);
  int kept = 0;
  size_t kept_bytes = 0;
  ReturnsWithinGuard([&] {
    for (int i = 1; i <= kLines; ++i) {
      const bool queued = out.Write(pipe.fd(), Numbered(i, Width(i)));
      // Once one is dropped, all are until the output takes a write, even
      // shorter ones that would fit: one gap, one note.
      if (queued) {
        ASSERT_EQ(kept, i - 1) << "line " << i << " queued after a dropped one";
        kept = i;
        kept_bytes += Width(i);
      }
    }
  });
  // What stays in memory: the queue's room.
  EXPECT_LE(kept_bytes, kRoom);
  EXPECT_GT(kept, 0);
  EXPECT_EQ(out.dropped(), static_cast<uint64_t>(kLines - kept));

  pipe.StartReading();
  ASSERT_TRUE(pipe.WaitFor(std::regex(R"(\[log\] \d+ lines dropped[^\n]*\n)")));
  ASSERT_TRUE(out.Write(pipe.fd(), "after\n"));
  ASSERT_TRUE(out.Drain(kGuard));
  pipe.StopReading();

  const auto lines = pipe.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kept) + 2);
  for (int i = 1; i <= kept; ++i) {
    std::string want = Numbered(i, Width(i));
    want.pop_back();
    EXPECT_EQ(lines[static_cast<size_t>(i - 1)], want);
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[static_cast<size_t>(kept)], m, kNote))
      << lines[static_cast<size_t>(kept)];
  EXPECT_EQ(std::stoi(m[1]), kLines - kept);
  EXPECT_EQ(lines.back(), "after");
}

// Dropped with nothing else queued, no write is coming to note it: the
// next line that fits brings the note.
TEST(LogOutput, ALineLargerThanTheRoomIsDroppedAndNotedBeforeTheNext) {
  Pipe pipe;
  pipe.StartReading();
  LogOutput out(1024);
  EXPECT_FALSE(out.Write(pipe.fd(), std::string(2000, 'x') + "\n"));
  EXPECT_EQ(out.dropped(), 1u);
  EXPECT_TRUE(out.Write(pipe.fd(), "next\n"));
  ASSERT_TRUE(out.Drain(kGuard));
  pipe.StopReading();
  const auto lines = pipe.Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kNote)) << lines[0];
  EXPECT_EQ(m[1], "1");
  EXPECT_EQ(lines[1], "next");
}

// Fills `pipe` (left unread) and the queue of `out` with lines of `width`;
// answers how many were queued.
int Fill(LogOutput& out, const Pipe& pipe, size_t width = 100) {
  int n = 0;
  ReturnsWithinGuard([&] {
    while (out.Write(pipe.fd(), Numbered(n, width))) ++n;
  });
  return n;
}

// The end of a program waits for its log, but not for ever: an output that
// never takes the lines lets the wait end at its bound, in a signal handler
// too; one that takes them ends it as soon as they are out.
TEST(LogOutput, DrainEndsAtItsBoundWhenTheOutputTakesNothing) {
  Pipe pipe;
  LogOutput out(16 * 1024);
  Fill(out, pipe);
  ReturnsWithinGuard([&] { EXPECT_FALSE(out.Drain(200ms)); });
  ReturnsWithinGuard([&] { EXPECT_LE(out.DrainInSignalHandler(200ms).count(), 0); });

  pipe.StartReading();
  EXPECT_TRUE(out.Drain(kGuard));
  EXPECT_GT(out.DrainInSignalHandler(kGuard), 0ns);
}

// Once the output is gone (a reader that left, a terminal that hung up)
// every write fails: the lines are let go, and neither callers nor the end
// wait for them.
TEST(LogOutput, AnOutputThatIsGoneLetsTheLinesGo) {
  Pipe pipe;
  LogOutput out(16 * 1024);
  Fill(out, pipe);
  pipe.CloseRead();
  EXPECT_TRUE(out.Drain(kGuard));
  ReturnsWithinGuard([&] {
    for (int i = 0; i < 1000; ++i) (void)out.Write(pipe.fd(), Numbered(i, 100));
  });
  EXPECT_TRUE(out.Drain(kGuard));
}

// The CPU time of the whole process, in seconds.
double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// An output that someone else made non-blocking answers a full pipe with
// EAGAIN at once, and takes part of a long line where it has room for part:
// the writer waits for room instead of spinning, writes the rest of a line
// after its start, and leaves the descriptor's flags (shared with whoever
// else holds it) as they are.
TEST(LogOutput, ANonBlockingOutputThatIsFullIsWaitedForNotSpunOn) {
  Pipe pipe;
  const int flags = ::fcntl(pipe.fd(), F_GETFL);
  ASSERT_EQ(::fcntl(pipe.fd(), F_SETFL, flags | O_NONBLOCK), 0);
  LogOutput out(16 * 1024);
  constexpr size_t kWidth = 5000;  // more than a pipe takes in one piece
  const int queued = Fill(out, pipe, kWidth);
  const auto wall = std::chrono::steady_clock::now();
  const double cpu = CpuSeconds();
  EXPECT_FALSE(out.Drain(1s));
  const double used = CpuSeconds() - cpu;
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  // A writer that spins burns the whole wait; one that waits, nearly none.
  EXPECT_LT(used, waited / 4) << used << " s of CPU in " << waited << " s";
  EXPECT_EQ(::fcntl(pipe.fd(), F_GETFL), flags | O_NONBLOCK);

  pipe.StartReading();
  EXPECT_TRUE(out.Drain(kGuard));
  pipe.StopReading();
  const auto lines = pipe.Lines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(queued) + 1);
  for (int i = 0; i < queued; ++i) {
    std::string want = Numbered(i, kWidth);
    want.pop_back();
    ASSERT_EQ(lines[static_cast<size_t>(i)], want) << "line " << i;
  }
  EXPECT_TRUE(std::regex_match(lines.back(), kNote)) << lines.back();  // the line Fill had dropped
}

}  // namespace
}  // namespace quendra::base
