#pragma once
// Keeps a line about something that can happen many times a second (an
// event dropped, a connection refused) from flooding the log: the thing is
// counted each time, and a line is due at most once per interval, carrying
// how many times it happened since the line before.
//
// Thread-safe.

#include <chrono>
#include <cstdint>
#include <mutex>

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
    return takeIfDue(now);
  }

  // The occurrences not reported yet, when a line about them is due at
  // `now`; else 0.
  uint64_t Due(Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    return pending_ == 0 ? 0 : takeIfDue(now);
  }

  // Back to its first state: nothing counted, the next occurrence's line due
  // at once (for tests, which each begin afresh).
  void Reset() {
    std::lock_guard lock(mu_);
    pending_ = 0;
    reported_ = false;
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
  uint64_t takeIfDue(Clock::time_point now) {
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

}  // namespace quendra::base
