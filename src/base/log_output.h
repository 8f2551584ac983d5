#pragma once
// Where log lines go: a queue in memory in front of a descriptor, emptied by
// a task of its own. A terminal stopped with Ctrl+S, or a pipe whose reader
// has stopped reading, blocks a write to it for as long as it likes; only
// that task waits then, never the thread that logs (audio, the server, the
// pages). While the output takes nothing, lines wait in the queue; once it
// is full they are dropped and counted, and as soon as the output takes
// writes again a line of the log's own form says how many:
//
//   2026/12/12 17:00:00 [log] 1234 lines dropped while the output was blocked

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <spdlog/sinks/base_sink.h>

namespace quendra::base {

class LogOutput {
 public:
  // Room for the lines of a long stall: a call logs a few dozen bytes a
  // second, a page load a few kilobytes of request lines, so this holds an
  // hour of a call or well over a thousand requests, at a cost in memory
  // that stays small beside the program's own.
  static constexpr size_t kCapacity = 256 * 1024;

  explicit LogOutput(size_t capacity = kCapacity);
  // Discards what is still queued and ends the task once the write in
  // progress returns (drain first to keep it). The process-wide outputs
  // below are never destroyed.
  ~LogOutput();
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  // Queues one whole line (with its line end) for `fd`; never waits for the
  // output. Lines queued here for different descriptors leading to the same
  // place keep their order. Answers false when the line was dropped: the
  // queue is full, or lines are being dropped until the output takes a
  // write again.
  bool Write(int fd, std::string_view line);

  // Waits up to `bound` until every queued line has been written (or its
  // write failed); answers whether it was.
  bool Drain(std::chrono::steady_clock::duration bound);

  // Lines dropped since the start.
  uint64_t dropped() const;

  // What Drain does, for a signal handler: polls, takes no lock. Answers
  // what is left of `bound`.
  std::chrono::nanoseconds DrainInSignalHandler(std::chrono::nanoseconds bound) const;

 private:
  struct Segment {
    int fd;
    std::string bytes;
  };

  void Run();
  void WriteSegment(const Segment& segment);
  // Accounts for `n` bytes that left the queue, written or not (under mu_).
  void Done(size_t n, bool written);
  // Queues the note of the lines dropped (under mu_).
  void AppendNote();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable wake_;     // the task: lines queued, or the end
  std::condition_variable drained_;  // Drain: nothing held any more
  std::deque<Segment> queue_;
  size_t held_ = 0;                   // bytes queued or being written
  std::atomic<size_t> held_seen_{0};  // held_, for signal handlers
  bool writer_waiting_ = false;
  uint64_t dropping_ = 0;  // lines dropped since the last note of them
  int dropped_fd_ = -1;    // where the latest of them would have gone
  uint64_t dropped_total_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The process's standard output and standard error, as the log writes them.
// When both lead to the same place (one terminal, one pipe or file) they
// share one output, so that their lines keep their order and never mix.
LogOutput& StdoutOutput();
LogOutput& StderrOutput();

// How long the end of the process waits for the log to be written.
inline constexpr std::chrono::seconds kLogDrainBound{2};

// At the end of the process: waits up to `bound` in all for both outputs.
bool DrainStandardOutputs(std::chrono::steady_clock::duration bound = kLogDrainBound);
// The same from a signal handler (async-signal-safe).
void DrainStandardOutputsInSignalHandler(std::chrono::nanoseconds bound = kLogDrainBound);

// The local time to the second, as the log's lines start with it.
std::string LocalStamp();

// An spdlog sink that writes the formatted lines to `fd` through `output`.
class OutputSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  OutputSink(LogOutput& output, int fd) : output_(output), fd_(fd) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  LogOutput& output_;
  const int fd_;
};

}  // namespace quendra::base
