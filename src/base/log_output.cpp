#include "base/log_output.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace quendra::base {
namespace {

std::string DroppedNote(uint64_t n) {
  return LocalStamp() + " [log] " + std::to_string(n) + (n == 1 ? " line" : " lines") +
         " dropped while the output was blocked\n";
}

// Writes all of `data`, waiting as long as the output makes it wait; false
// on an error (the output is gone: a terminal that hung up, a pipe nobody
// holds) or when `stop` is set while a non-blocking output is full. The
// descriptor's flags are never changed: a terminal's are shared with the
// user's shell.
bool WriteAll(int fd, std::string_view data, const std::atomic<bool>& stop) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone made it non-blocking: wait for room instead of spinning,
      // looking at `stop` now and then.
      if (stop.load()) return false;
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, 100);
      continue;
    }
    return false;
  }
  return true;
}

// The end of the next piece of `bytes` to write from `pos`: whole lines of
// at most PIPE_BUF bytes together, which a pipe takes in one piece whoever
// else writes to it, or one longer line alone.
size_t PieceEnd(std::string_view bytes, size_t pos) {
  const size_t limit = std::min(bytes.size(), pos + PIPE_BUF);
  if (limit == bytes.size() && bytes.back() == '\n') return limit;
  size_t nl = bytes.rfind('\n', limit - 1);
  if (nl == std::string_view::npos || nl < pos) nl = bytes.find('\n', limit);
  return nl == std::string_view::npos ? bytes.size() : nl + 1;
}

void SleepMs(long ms) {
  timespec ts{0, ms * 1000 * 1000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

// Formatted once a second per thread, since localtime_r takes glibc's
// time-zone lock on every call.
std::string LocalStamp() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    text = buf;
    last = now;
  }
  return text;
}

LogOutput::LogOutput(size_t capacity) : capacity_(capacity) {
  // The task takes no signal: the process's signals go to the threads that
  // handle them, and a handler that waits for the log never runs on the
  // thread it waits for.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  thread_ = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

LogOutput::~LogOutput() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool LogOutput::Write(int fd, std::string_view line) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // Once full, everything is dropped until the output takes a write
    // again, so a stall leaves one gap with one note of it.
    if (held_ + line.size() > capacity_ || (dropping_ > 0 && held_ > 0)) {
      ++dropping_;
      ++dropped_total_;
      dropped_fd_ = fd;
      return false;
    }
    // Dropped with nothing held (a line larger than the room, or lines
    // whose writes failed): no write is coming to note them, so this does.
    if (dropping_ > 0) AppendNote();
    if (queue_.empty() || queue_.back().fd != fd) queue_.push_back(Segment{fd, {}});
    queue_.back().bytes.append(line);
    held_ += line.size();
    held_seen_.store(held_);
    wake = std::exchange(writer_waiting_, false);
  }
  if (wake) wake_.notify_one();
  return true;
}

bool LogOutput::Drain(std::chrono::steady_clock::duration bound) {
  std::unique_lock lock(mu_);
  return drained_.wait_for(lock, bound, [this] { return held_ == 0; });
}

uint64_t LogOutput::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_total_;
}

std::chrono::nanoseconds LogOutput::DrainInSignalHandler(std::chrono::nanoseconds bound) const {
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const auto left = bound - (std::chrono::seconds(now.tv_sec - start.tv_sec) +
                               std::chrono::nanoseconds(now.tv_nsec - start.tv_nsec));
    if (held_seen_.load() == 0 || left <= std::chrono::nanoseconds::zero()) return left;
    SleepMs(1);
  }
}

void LogOutput::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stop_) return;
    if (queue_.empty()) {
      writer_waiting_ = true;
      wake_.wait(lock);
      writer_waiting_ = false;
      continue;
    }
    Segment segment = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    WriteSegment(segment);
    lock.lock();
  }
}

void LogOutput::WriteSegment(const Segment& segment) {
  const std::string_view bytes = segment.bytes;
  size_t pos = 0;
  while (pos < bytes.size()) {
    const size_t end = PieceEnd(bytes, pos);
    const bool written = WriteAll(segment.fd, bytes.substr(pos, end - pos), stop_);
    std::lock_guard lock(mu_);
    // After a failed write the rest goes too: the output is gone, and the
    // next write would fail the same way.
    const size_t done = written ? end - pos : bytes.size() - pos;
    Done(done, written);
    pos += done;
    if (stop_) return;
  }
}

void LogOutput::Done(size_t n, bool written) {
  held_ -= n;
  if (written && dropping_ > 0) AppendNote();
  held_seen_.store(held_);
  if (held_ == 0) drained_.notify_all();
}

void LogOutput::AppendNote() {
  // The note takes the place of the lines it counts, after every line
  // queued before them; it may pass the capacity by its own size.
  const std::string note = DroppedNote(dropping_);
  dropping_ = 0;
  if (queue_.empty() || queue_.back().fd != dropped_fd_) queue_.push_back(Segment{dropped_fd_, {}});
  queue_.back().bytes.append(note);
  held_ += note.size();
}

namespace {

// Set once, for signal handlers, which must not start them.
std::atomic<LogOutput*> g_stdout{nullptr};
std::atomic<LogOutput*> g_stderr{nullptr};

void DrainAtExit() { (void)DrainStandardOutputs(); }

// Made on first use and never destroyed: threads of the program log until
// the process ends.
void MakeStandardOutputs() {
  static const bool made = [] {
    struct stat out {};
    struct stat err {};
    const bool same = ::fstat(STDOUT_FILENO, &out) == 0 && ::fstat(STDERR_FILENO, &err) == 0 &&
                      out.st_dev == err.st_dev && out.st_ino == err.st_ino;
    auto* e = new LogOutput();
    g_stderr.store(e);
    g_stdout.store(same ? e : new LogOutput());
    // Programs that end by returning from main keep their last lines too.
    std::atexit(DrainAtExit);
    return true;
  }();
  (void)made;
}

}  // namespace

LogOutput& StdoutOutput() {
  MakeStandardOutputs();
  return *g_stdout.load();
}

LogOutput& StderrOutput() {
  MakeStandardOutputs();
  return *g_stderr.load();
}

bool DrainStandardOutputs(std::chrono::steady_clock::duration bound) {
  LogOutput* err = g_stderr.load();
  LogOutput* out = g_stdout.load();
  if (err == nullptr) return true;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool drained = err->Drain(bound);
  if (out != err) drained = out->Drain(deadline - std::chrono::steady_clock::now()) && drained;
  return drained;
}

void DrainStandardOutputsInSignalHandler(std::chrono::nanoseconds bound) {
  LogOutput* err = g_stderr.load();
  LogOutput* out = g_stdout.load();
  if (err == nullptr) return;
  const std::chrono::nanoseconds left = err->DrainInSignalHandler(bound);
  if (out != err) (void)out->DrainInSignalHandler(left);
}

void OutputSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  (void)output_.Write(fd_, std::string_view(formatted.data(), formatted.size()));
}

}  // namespace quendra::base
