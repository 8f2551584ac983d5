#include "base/waitgroup.h"

#include <stdexcept>
#include <utility>

namespace quendra::base {

WaitGroup::~WaitGroup() { JoinWorkers(true); }

void WaitGroup::Add(int64_t n) {
  bool zero = false;
  {
    std::lock_guard lock(mu_);
    if (count_ + n < 0) throw std::logic_error("negative WaitGroup counter");
    count_ += n;
    zero = count_ == 0;
  }
  if (zero) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }
  JoinWorkers(false);
}

bool WaitGroup::WaitFor(Clock::duration d) {
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, d, [&] { return count_ == 0; })) return false;
  }
  JoinWorkers(false);
  return true;
}

void WaitGroup::Go(std::function<void()> fn) {
  // Finished threads are joined here too, so a long-lived group that starts
  // many tasks does not keep their stacks.
  JoinWorkers(false);
  std::lock_guard lock(mu_);
  ++count_;
  auto it = workers_.emplace(workers_.end());
  try {
    // The new thread cannot mark itself finished before this lock is
    // released, so `it->thread` is assigned first.
    it->thread = std::thread([this, it, fn = std::move(fn)] {
      struct Finish {
        WaitGroup* group;
        std::list<Worker>::iterator worker;
        ~Finish() {
          bool zero = false;
          {
            std::lock_guard guard(group->mu_);
            worker->finished = true;
            zero = --group->count_ == 0;
          }
          if (zero) group->cv_.notify_all();
        }
      } finish{this, it};
      fn();
    });
  } catch (...) {
    workers_.erase(it);
    if (--count_ == 0) cv_.notify_all();
    throw;
  }
}

void WaitGroup::JoinWorkers(bool all) {
  std::list<Worker> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (all || it->finished) done.splice(done.end(), workers_, it);
      it = next;
    }
  }
  for (Worker& w : done) {
    if (w.thread.joinable() && w.thread.get_id() != std::this_thread::get_id()) {
      w.thread.join();
    } else if (w.thread.joinable()) {
      w.thread.detach();  // a task that waits on its own group
    }
  }
}

}  // namespace quendra::base
