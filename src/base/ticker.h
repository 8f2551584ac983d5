#pragma once
// Periodic ticks without a thread: a waiter sleeps until the next tick time.
// Ticks nobody waited for are dropped, not queued: a late waiter gets one
// tick at once and the next one on the original schedule.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/waiter.h"

namespace quendra::base {

class Selector;

class Ticker {
 public:
  // Throws std::invalid_argument when `period` is not positive.
  explicit Ticker(Clock::duration period);

  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // When the next tick is due; time_point::max() once stopped.
  Clock::time_point Next() const;

  // Blocks until the next tick and takes it. False when `ctx` ends first.
  // A stopped ticker never ticks (until Reset).
  bool Wait(const ContextPtr& ctx);

  void Stop();
  // Restarts with a new period, the first tick one period from now.
  // Throws std::invalid_argument when `period` is not positive.
  void Reset(Clock::duration period);

 private:
  friend class Selector;

  // Shared with the wake-up callbacks registered on contexts.
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
  };

  // Takes the tick when it is due at `now`.
  bool TakeTickLocked(Clock::time_point now);
  bool TakeTick();  // for Selector
  void AddWaiter(detail::Waiter* w);
  void RemoveWaiter(detail::Waiter* w);

  const std::shared_ptr<Sync> sync_;
  Clock::duration period_;
  Clock::time_point next_;
  bool stopped_ = false;
  detail::WaiterList waiters_;
};

}  // namespace quendra::base
