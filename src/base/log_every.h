#pragma once
// Keeps a line about something that can happen many times a second (an
// event dropped, a connection refused) from flooding the log: the thing is
// counted each time, and a line is due at most once per interval, carrying
// how many times it happened since the line before. Progress lines that
// number what they count are thinned by that number instead (LogNth).
//
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/log.h"

namespace quendra::base {

class LogEvery {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogEvery(Clock::duration interval) : interval_(interval) {}
  LogEvery(const LogEvery&) = delete;
  LogEvery& operator=(const LogEvery&) = delete;

  // Counts one occurrence at `now`. Answers the count to report when a line
  // is due (the first occurrence's at once), else 0.
  uint64_t Count(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    ++pending_;
    return TakeIfDue(now);
  }

  // The occurrences not reported yet, when a line about them is due at
  // `now`; else 0.
  uint64_t Due(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    return pending_ == 0 ? 0 : TakeIfDue(now);
  }

  // The occurrences not reported yet, at once (at the end of what they
  // belong to, so that none goes unreported).
  uint64_t Flush(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    const uint64_t n = pending_;
    pending_ = 0;
    if (n != 0) last_ = now;
    return n;
  }

 private:
  uint64_t TakeIfDue(Clock::time_point now) {
    if (reported_ && now - last_ < interval_) return 0;
    reported_ = true;
    last_ = now;
    const uint64_t n = pending_;
    pending_ = 0;
    return n;
  }

  const Clock::duration interval_;
  std::mutex mu_;
  uint64_t pending_ = 0;
  bool reported_ = false;
  Clock::time_point last_{};
};

// One kind of log line that any client can cause as often as it likes (a
// refusal, a parse error): each occurrence is noted with its own text, and
// at most one line an interval is written, the latest occurrence's, with
// how many occurrences it stands for. Every such kind alive is registered,
// so that FlushLogLines() at shutdown writes what is still held back.
//
// Thread-safe.
class LogLineEvery {
 public:
  using Clock = LogEvery::Clock;
  // Writes the line for `n` occurrences (n >= 1), `last` being the text of
  // the latest.
  using Writer = std::function<void(const std::string& last, uint64_t n)>;

  // The default line: the latest occurrence's text as it is, followed by
  // " (N since the last such line)" when it stands for more than itself.
  static void WriteWithCount(const std::string& last, uint64_t n) {
    if (n > 1) {
      Log("{} ({} since the last such line)", last, n);
    } else {
      LogLine(last);
    }
  }

  explicit LogLineEvery(Writer write = WriteWithCount,
                        Clock::duration interval = std::chrono::seconds(1))
      : write_(std::move(write)), every_(interval) {
    std::lock_guard lock(Registry().mu);
    Registry().all.insert(this);
  }
  // What is still held back is not written here: a kind that ends before
  // the process does (a server stopped) flushes itself first.
  ~LogLineEvery() {
    std::lock_guard lock(Registry().mu);
    Registry().all.erase(this);
  }
  LogLineEvery(const LogLineEvery&) = delete;
  LogLineEvery& operator=(const LogLineEvery&) = delete;

  // Counts one occurrence whose line would read `text`; writes the line
  // when one is due.
  void Note(std::string text, Clock::time_point now = Clock::now()) {
    uint64_t n;
    {
      std::lock_guard lock(mu_);
      last_ = std::move(text);
      n = every_.Count(now);
      if (n == 0) return;
      text = last_;
    }
    write_(text, n);
  }

  // Writes the line for the occurrences not reported yet, if any.
  void Flush(Clock::time_point now = Clock::now()) {
    uint64_t n;
    std::string text;
    {
      std::lock_guard lock(mu_);
      n = every_.Flush(now);
      if (n == 0) return;
      text = last_;
    }
    write_(text, n);
  }

 private:
  friend void FlushLogLines();
  struct Kinds {
    std::mutex mu;
    std::set<LogLineEvery*> all;
  };
  // Never destroyed: kinds that are statics unregister at exit in no set
  // order.
  static Kinds& Registry() {
    static Kinds* kinds = new Kinds;
    return *kinds;
  }

  const Writer write_;
  LogEvery every_;
  std::mutex mu_;
  std::string last_;  // under mu_
};

// For progress lines about a stream of things (frames), numbered from 1:
// whether the `n`th gets its line. The first few do, then one in `every`,
// so that the numbers in the log show how far it got without a line each.
inline bool LogNth(uint64_t n, uint64_t every, uint64_t first = 3) {
  return n <= first || n % every == 0;
}

// Writes the held-back line of every kind alive (at shutdown).
inline void FlushLogLines() {
  auto& kinds = LogLineEvery::Registry();
  // Held while flushing, so that no kind is destroyed under its flush.
  std::lock_guard lock(kinds.mu);
  for (LogLineEvery* kind : kinds.all) kind->Flush();
}

}  // namespace quendra::base
