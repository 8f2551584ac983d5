/*
 * Hands out ticks on a fixed schedule with no thread of its own. next_ holds the due time, and the
 * first caller to ask takes the tick and moves next_ past now. That caller is either Wait or
 * TakeTick through Selector. One mutex in the shared Sync guards every field, and Stop and Reset
 * wake both the condition-variable sleepers and the registered Selector waiters.
 */
#include "base/ticker.h"

#include <stdexcept>

namespace quendra::base {
namespace {

// Both the constructor and Reset validate through here, so a bad period throws before any state
// changes.
Clock::duration CheckedPeriod(Clock::duration period) {
  if (period <= Clock::duration::zero()) {
    throw std::invalid_argument("non-positive interval for Ticker");
  }
  return period;
}

}  // namespace

Ticker::Ticker(Clock::duration period)
    : sync_(std::make_shared<Sync>()),
      period_(CheckedPeriod(period)),
      next_(Clock::now() + period_) {}

Clock::time_point Ticker::Next() const {
  std::lock_guard lock(sync_->mu);
  return stopped_ ? Clock::time_point::max() : next_;
}

bool Ticker::TakeTickLocked(Clock::time_point now) {
  if (stopped_ || now < next_) return false;
  // Skip every tick that was missed; the next one stays on the schedule.
  next_ += period_ * ((now - next_) / period_ + 1);
  return true;
}

bool Ticker::TakeTick() {
  std::lock_guard lock(sync_->mu);
  return TakeTickLocked(Clock::now());
}

bool Ticker::Wait(const ContextPtr& ctx) {
  {
    std::lock_guard lock(sync_->mu);
    if (ctx->Done()) return false;
    if (TakeTickLocked(Clock::now())) return true;
  }
  // The callback holds Sync by shared_ptr. Taking the mutex before notifying keeps the wake-up
  // from landing between the loop's Done check and its wait.
  const uint64_t id = ctx->OnDone([sync = sync_] {
    { std::lock_guard lock(sync->mu); }  // orders the wake-up after a check
    sync->cv.notify_all();
  });
  bool ticked = false;
  {
    std::unique_lock lock(sync_->mu);
    for (;;) {
      if (ctx->Done()) break;
      const Clock::time_point now = Clock::now();
      if (TakeTickLocked(now)) {
        ticked = true;
        break;
      }
      // Deadline-bound contexts also wake us through their timer callback.
      if (stopped_) {
        // No tick is due while stopped, so only the context, Stop or Reset ends this sleep.
        sync_->cv.wait(lock);
      } else {
        sync_->cv.wait_until(lock, next_);
      }
    }
  }
  ctx->RemoveCallback(id);
  return ticked;
}

void Ticker::Stop() {
  {
    std::lock_guard lock(sync_->mu);
    stopped_ = true;
    waiters_.NotifyAll();
  }
  sync_->cv.notify_all();
}

void Ticker::Reset(Clock::duration period) {
  CheckedPeriod(period);
  {
    std::lock_guard lock(sync_->mu);
    period_ = period;
    next_ = Clock::now() + period;
    stopped_ = false;
    waiters_.NotifyAll();
  }
  sync_->cv.notify_all();
}

void Ticker::AddWaiter(detail::Waiter* w) {
  std::lock_guard lock(sync_->mu);
  waiters_.Add(w);
}

void Ticker::RemoveWaiter(detail::Waiter* w) {
  std::lock_guard lock(sync_->mu);
  waiters_.Remove(w);
}

}  // namespace quendra::base
