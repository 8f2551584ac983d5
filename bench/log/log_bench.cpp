// What one log line costs the thread that logs it: written by that thread
// (a blocking write to standard error, as the log once did) against queued
// for the log's own writer task. Both go to the same places: a terminal (a
// pseudo-terminal read as fast as it comes, as an emulator does) and a pipe
// read the same way; and, for the queue alone, an output that takes nothing
// (a stopped terminal), which the blocking write never returns from.
//
//   build-release/bin/bench_log --benchmark_repetitions=5
//
// Busy: lines back to back. Sparse: one line every 200 µs, the way a
// program logs; each call is timed on its own, so the queue's wake-up of
// its idle writer is counted.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "base/log_output.h"

namespace {

using namespace quendra;

constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %v";

// Where the lines go: the write end, and a task that reads and discards
// whatever comes out of the read end (none for a stopped output).
class Place {
 public:
  enum Kind { kTerminal, kPipe, kStopped };

  explicit Place(Kind kind) {
    if (kind == kTerminal) {
      read_ = ::posix_openpt(O_RDWR | O_NOCTTY);
      ::grantpt(read_);
      ::unlockpt(read_);
      write_ = ::open(::ptsname(read_), O_RDWR | O_NOCTTY);
    } else {
      int fds[2];
      if (::pipe(fds) != 0) std::abort();
      read_ = fds[0];
      write_ = fds[1];
    }
    if (kind != kStopped) {
      reader_ = std::thread([this] {
        char buf[65536];
        while (!stop_) {
          pollfd p{read_, POLLIN, 0};
          if (::poll(&p, 1, 50) > 0 && ::read(read_, buf, sizeof buf) <= 0) break;
        }
      });
    }
  }
  ~Place() {
    CloseRead();
    ::close(write_);
  }
  int fd() const { return write_; }
  // Stops reading and closes the read end: writes fail from then on.
  void CloseRead() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (read_ >= 0) ::close(read_);
    read_ = -1;
  }

 private:
  int read_ = -1;
  int write_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// The log as it was: spdlog writing to an unbuffered FILE, as to stderr.
std::shared_ptr<spdlog::logger> Direct(int fd) {
  FILE* file = ::fdopen(::dup(fd), "w");
  std::setvbuf(file, nullptr, _IONBF, 0);
  auto sink =
      std::make_shared<spdlog::sinks::stdout_sink_base<spdlog::details::console_mutex>>(file);
  auto logger = std::make_shared<spdlog::logger>("direct", sink);
  logger->set_pattern(kPattern);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

// The log as it is now.
std::shared_ptr<spdlog::logger> Queued(base::LogOutput& output, int fd) {
  auto logger =
      std::make_shared<spdlog::logger>("queued", std::make_shared<base::OutputSink>(output, fd));
  logger->set_pattern(kPattern);
  return logger;
}

struct Shared {
  std::unique_ptr<Place> place;
  std::unique_ptr<base::LogOutput> output;
  std::shared_ptr<spdlog::logger> logger;
};
Shared g;  // set up by thread 0 of a run, used by all of its threads

void SetUp(const benchmark::State& state, Place::Kind kind, bool queued) {
  if (state.thread_index() != 0) return;
  g.place = std::make_unique<Place>(kind);
  if (queued) {
    g.output = std::make_unique<base::LogOutput>();
    g.logger = Queued(*g.output, g.place->fd());
  } else {
    g.logger = Direct(g.place->fd());
  }
}

void TearDown(benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g.logger.reset();
  if (g.output) {
    // The share of lines the queue dropped: a writer that cannot keep up.
    state.counters["dropped"] = static_cast<double>(g.output->dropped()) /
                                static_cast<double>(state.iterations() * state.threads());
    // What is left fails once the reader has gone (a stopped output too).
    g.place->CloseRead();
    (void)g.output->Drain(std::chrono::seconds(2));
    g.output.reset();
  }
  g.place.reset();
}

void Busy(benchmark::State& state, Place::Kind kind, bool queued) {
  SetUp(state, kind, queued);
  uint64_t n = 0;
  for (auto _ : state) {
    g.logger->info("[RealtimeStreamer.Send] Sending frame {}, bytes={}", ++n, 320);
  }
  state.SetItemsProcessed(state.iterations());
  TearDown(state);
}

void Sparse(benchmark::State& state, Place::Kind kind, bool queued) {
  SetUp(state, kind, queued);
  uint64_t n = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto start = std::chrono::steady_clock::now();
    g.logger->info("[RealtimeStreamer.Send] Sending frame {}, bytes={}", ++n, 320);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  TearDown(state);
}

void BM_DirectBusy(benchmark::State& s, Place::Kind k) { Busy(s, k, false); }
void BM_QueuedBusy(benchmark::State& s, Place::Kind k) { Busy(s, k, true); }
void BM_DirectSparse(benchmark::State& s, Place::Kind k) { Sparse(s, k, false); }
void BM_QueuedSparse(benchmark::State& s, Place::Kind k) { Sparse(s, k, true); }

BENCHMARK_CAPTURE(BM_DirectBusy, terminal, Place::kTerminal)->Threads(1)->Threads(4);
BENCHMARK_CAPTURE(BM_QueuedBusy, terminal, Place::kTerminal)->Threads(1)->Threads(4);
BENCHMARK_CAPTURE(BM_DirectBusy, pipe, Place::kPipe)->Threads(1)->Threads(4);
BENCHMARK_CAPTURE(BM_QueuedBusy, pipe, Place::kPipe)->Threads(1)->Threads(4);
BENCHMARK_CAPTURE(BM_QueuedBusy, stopped, Place::kStopped)->Threads(1)->Threads(4);
BENCHMARK_CAPTURE(BM_DirectSparse, terminal, Place::kTerminal)->UseManualTime();
BENCHMARK_CAPTURE(BM_QueuedSparse, terminal, Place::kTerminal)->UseManualTime();
BENCHMARK_CAPTURE(BM_DirectSparse, pipe, Place::kPipe)->UseManualTime();
BENCHMARK_CAPTURE(BM_QueuedSparse, pipe, Place::kPipe)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
