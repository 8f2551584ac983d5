#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quendra::base {

const char* ContextErrorText(ContextError e) {
  switch (e) {
    case ContextError::kCanceled: return "context canceled";
    case ContextError::kDeadlineExceeded: return "context deadline exceeded";
    case ContextError::kNone: break;
  }
  return "";
}

class Context::Impl : public std::enable_shared_from_this<Context::Impl> {
 public:
  using Callback = std::function<void(ContextError)>;

  Impl(bool cancelable, Clock::time_point deadline, bool has_deadline)
      : cancelable_(cancelable), has_deadline_(has_deadline), deadline_(deadline) {}
  ~Impl();

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  bool cancelable() const { return cancelable_; }
  bool has_deadline() const { return has_deadline_; }
  Clock::time_point deadline() const { return deadline_; }

  ContextError Err() {
    ContextError e = err_.load(std::memory_order_acquire);
    if (e == ContextError::kNone && DeadlinePassed()) {
      // The timer thread may not have run yet. Record the expiry so every
      // reader agrees from now on, but leave the callbacks to the timer:
      // a reader may hold a lock that a callback takes.
      err_.compare_exchange_strong(e, ContextError::kDeadlineExceeded, std::memory_order_acq_rel);
      e = err_.load(std::memory_order_acquire);
    }
    return e;
  }

  bool WaitUntil(Clock::time_point t) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (Err() != ContextError::kNone) return true;
      if (Clock::now() >= t) return false;
      const Clock::time_point until = has_deadline_ ? std::min(t, deadline_) : t;
      if (until == Clock::time_point::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, until);
      }
    }
  }

  // Registers `fn`; answers 0 when it ran at once (already done) or will
  // never run (a context that cannot end).
  uint64_t AddCallback(Callback fn) {
    if (!cancelable_) return 0;
    ContextError done;
    {
      std::lock_guard lock(mu_);
      if (!fired_) {
        const uint64_t id = next_id_++;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
      done = err_.load(std::memory_order_acquire);
    }
    fn(done);
    return 0;
  }

  void RemoveCallback(uint64_t id) {
    if (id == 0) return;
    std::lock_guard lock(mu_);
    callbacks_.erase(id);
  }

  // First caller wins; callbacks run on this thread with no lock held.
  void Cancel(ContextError why);

  // Links this (new) context under `parent` so that the parent's end ends it.
  void AttachTo(const std::shared_ptr<Impl>& parent);

  void StartTimer();

  size_t CallbackCount() {
    std::lock_guard lock(mu_);
    return callbacks_.size();
  }

 private:
  bool DeadlinePassed() const { return has_deadline_ && Clock::now() >= deadline_; }

  const bool cancelable_;
  const bool has_deadline_;
  const Clock::time_point deadline_;

  std::atomic<ContextError> err_{ContextError::kNone};
  std::mutex mu_;
  bool fired_ = false;  // callbacks have run (guarded by mu_)
  std::condition_variable cv_;
  std::map<uint64_t, Callback> callbacks_;
  uint64_t next_id_ = 1;

  // Set before the context is handed out; never changed afterwards.
  std::shared_ptr<Impl> parent_;
  // Registrations to undo when the context ends (guarded by mu_).
  uint64_t parent_callback_ = 0;
  uint64_t timer_id_ = 0;
};

namespace {

// One thread for the whole process fires deadlines. Entries hold weak
// references so a forgotten context does not stay alive until its deadline.
class DeadlineTimer {
 public:
  DeadlineTimer() : thread_([this] { Run(); }) {}
  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  uint64_t Add(Clock::time_point when, std::weak_ptr<Context::Impl> ctx) {
    std::lock_guard lock(mu_);
    const uint64_t id = next_id_++;
    entries_.emplace(Key{when, id}, std::move(ctx));
    index_.emplace(id, when);
    // Only a deadline before the thread's own wake-up needs it awake. A
    // caller that sets a deadline per call (a write timeout) and cancels it
    // at once would otherwise wake the thread every time, for nothing.
    if (when < wake_at_) cv_.notify_all();
    return id;
  }

  void Remove(uint64_t id) {
    std::weak_ptr<Context::Impl> dropped;  // released after the lock
    std::lock_guard lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    auto entry = entries_.find(Key{it->second, id});
    if (entry != entries_.end()) {
      dropped = std::move(entry->second);
      entries_.erase(entry);
    }
    index_.erase(it);
  }

 private:
  using Key = std::pair<Clock::time_point, uint64_t>;

  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (entries_.empty()) {
        wake_at_ = Clock::time_point::max();
        cv_.wait(lock);
        wake_at_ = Clock::time_point::min();
        continue;
      }
      const Clock::time_point next = entries_.begin()->first.first;
      if (Clock::now() < next) {
        // A deadline removed meanwhile leaves this wake-up in place; it then
        // finds the next entry and sleeps on.
        wake_at_ = next;
        cv_.wait_until(lock, next);
        wake_at_ = Clock::time_point::min();
        continue;
      }
      std::vector<std::weak_ptr<Context::Impl>> due;
      const Clock::time_point now = Clock::now();
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        index_.erase(entries_.begin()->first.second);
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      lock.unlock();
      for (auto& weak : due) {
        if (auto ctx = weak.lock()) ctx->Cancel(ContextError::kDeadlineExceeded);
      }
      due.clear();  // may destroy contexts, which call Remove
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  // When the thread looks at the entries next: min() while it is awake (it
  // reads them again before sleeping), else the end of its current sleep.
  Clock::time_point wake_at_ = Clock::time_point::min();
  uint64_t next_id_ = 1;
  std::map<Key, std::weak_ptr<Context::Impl>> entries_;
  std::map<uint64_t, Clock::time_point> index_;
  std::thread thread_;
};

// The timer is created on first use and joined when static objects are
// destroyed. Contexts that outlive it (held by other static objects) fall
// back to the expiry checks in Err() and the waits.
std::mutex g_timer_mu;
DeadlineTimer* g_timer = nullptr;
bool g_timer_gone = false;

struct TimerOwner {
  ~TimerOwner() {
    DeadlineTimer* timer = nullptr;
    {
      std::lock_guard lock(g_timer_mu);
      timer = std::exchange(g_timer, nullptr);
      g_timer_gone = true;
    }
    delete timer;
  }
};

void EnsureTimerOwner() {
  static TimerOwner owner;  // constructed before the timer it destroys
}

template <typename Fn>
auto WithTimer(Fn&& fn) {
  EnsureTimerOwner();
  std::lock_guard lock(g_timer_mu);
  if (!g_timer && !g_timer_gone) g_timer = new DeadlineTimer();
  return fn(g_timer);
}

}  // namespace

Context::Impl::~Impl() {
  // No other reference exists any more, so no lock is needed.
  if (timer_id_ != 0) {
    WithTimer([id = timer_id_](DeadlineTimer* t) {
      if (t) t->Remove(id);
    });
  }
  // A forgotten child must not stay registered with a long-lived parent.
  if (parent_) parent_->RemoveCallback(parent_callback_);
}

void Context::Impl::Cancel(ContextError why) {
  if (!cancelable_) return;
  std::map<uint64_t, Callback> callbacks;
  uint64_t parent_callback = 0;
  uint64_t timer_id = 0;
  {
    std::lock_guard lock(mu_);
    if (fired_) return;
    fired_ = true;
    // A deadline already noticed by a reader keeps its error.
    ContextError expected = ContextError::kNone;
    err_.compare_exchange_strong(expected, why, std::memory_order_acq_rel);
    why = err_.load(std::memory_order_acquire);
    callbacks.swap(callbacks_);
    parent_callback = std::exchange(parent_callback_, 0);
    timer_id = std::exchange(timer_id_, 0);
  }
  cv_.notify_all();
  if (parent_) parent_->RemoveCallback(parent_callback);
  if (timer_id != 0) {
    WithTimer([timer_id](DeadlineTimer* t) {
      if (t) t->Remove(timer_id);
    });
  }
  for (auto& [id, fn] : callbacks) fn(why);
}

void Context::Impl::AttachTo(const std::shared_ptr<Impl>& parent) {
  if (!parent || !parent->cancelable()) return;
  parent_ = parent;
  std::weak_ptr<Impl> weak = weak_from_this();
  // Runs at once when the parent has already ended, which cancels this
  // context before it is handed out: that is intended.
  const uint64_t id = parent->AddCallback([weak](ContextError why) {
    if (auto self = weak.lock()) self->Cancel(why);
  });
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      parent_callback_ = id;
      return;
    }
  }
  // Cancelled while registering (by the parent, on another thread): the
  // registration must not outlive it.
  parent->RemoveCallback(id);
}

void Context::Impl::StartTimer() {
  if (!has_deadline_) return;
  std::weak_ptr<Impl> weak = weak_from_this();
  const uint64_t id =
      WithTimer([&](DeadlineTimer* t) -> uint64_t { return t ? t->Add(deadline_, weak) : 0; });
  {
    std::lock_guard lock(mu_);
    if (!fired_) {
      timer_id_ = id;
      return;
    }
  }
  if (id != 0) {
    WithTimer([id](DeadlineTimer* t) {
      if (t) t->Remove(id);
    });
  }
}

Context::Context(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Context::~Context() = default;

ContextPtr Context::Background() {
  static const ContextPtr background =
      std::make_shared<Context>(std::make_shared<Impl>(false, Clock::time_point::max(), false));
  return background;
}

bool Context::Done() const { return impl_->Err() != ContextError::kNone; }
ContextError Context::Err() const { return impl_->Err(); }
std::chrono::time_point<Clock> Context::Deadline() const { return impl_->deadline(); }
bool Context::HasDeadline() const { return impl_->has_deadline(); }

bool Context::WaitFor(Clock::duration d) const {
  const Clock::time_point now = Clock::now();
  const Clock::time_point t =
      d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
  return impl_->WaitUntil(t);
}

bool Context::WaitUntil(Clock::time_point t) const { return impl_->WaitUntil(t); }

void Context::Wait() const { impl_->WaitUntil(Clock::time_point::max()); }

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!impl_->cancelable()) return 0;  // never runs; spare the allocation
  return impl_->AddCallback([fn = std::move(fn)](ContextError) { fn(); });
}

void Context::RemoveCallback(uint64_t id) const { impl_->RemoveCallback(id); }

namespace {

CancelableContext MakeChild(const ContextPtr& parent, Clock::time_point deadline,
                            bool own_deadline) {
  const ContextPtr& p = parent ? parent : Context::Background();
  const auto& parent_impl = p->impl();
  bool has_deadline = parent_impl->has_deadline();
  Clock::time_point effective = parent_impl->deadline();
  bool timer = false;
  if (own_deadline && (!has_deadline || deadline < effective)) {
    has_deadline = true;
    effective = deadline;
    timer = true;  // the parent's own deadline would come too late
  }
  auto impl = std::make_shared<Context::Impl>(true, effective, has_deadline);
  impl->AttachTo(parent_impl);
  if (timer) {
    if (Clock::now() >= effective) {
      impl->Cancel(ContextError::kDeadlineExceeded);
    } else {
      impl->StartTimer();
    }
  }
  std::weak_ptr<Context::Impl> weak = impl;
  return CancelableContext{
      std::make_shared<Context>(std::move(impl)),
      [weak] {
        if (auto self = weak.lock()) self->Cancel(ContextError::kCanceled);
      },
  };
}

}  // namespace

CancelableContext WithCancel(const ContextPtr& parent) {
  return MakeChild(parent, Clock::time_point::max(), false);
}

CancelableContext WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  return MakeChild(parent, deadline, true);
}

CancelableContext WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  const Clock::time_point now = Clock::now();
  const Clock::time_point deadline =
      timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  return MakeChild(parent, deadline, true);
}

namespace detail {
size_t CallbackCountForTesting(const ContextPtr& ctx) { return ctx->impl()->CallbackCount(); }
}  // namespace detail

}  // namespace quendra::base
