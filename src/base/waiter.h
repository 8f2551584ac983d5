#pragma once
// The wake-up flag a Selector sleeps on. Channels and tickers keep plain
// pointers to the waiters registered with them and signal them under their
// own lock, so a waiter is never signalled after it has unregistered.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace quendra::base::detail {

class Waiter {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      signaled_ = true;
    }
    cv_.notify_all();
  }

  void Reset() {
    std::lock_guard lock(mu_);
    signaled_ = false;
  }

  // Sleeps until notified or `until`; consumes the signal.
  template <typename TimePoint>
  void WaitUntil(TimePoint until) {
    std::unique_lock lock(mu_);
    if (until == TimePoint::max()) {
      cv_.wait(lock, [&] { return signaled_; });
    } else {
      cv_.wait_until(lock, until, [&] { return signaled_; });
    }
    signaled_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_ = false;
};

// The registrations of one channel or ticker; guarded by its owner's lock.
class WaiterList {
 public:
  void Add(Waiter* w) { waiters_.push_back(w); }
  void Remove(Waiter* w) {
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) waiters_.erase(it);
  }
  void NotifyAll() const {
    for (Waiter* w : waiters_) w->Notify();
  }

 private:
  std::vector<Waiter*> waiters_;
};

}  // namespace quendra::base::detail
