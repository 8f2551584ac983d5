#pragma once
// A bounded queue between threads: a non-blocking offer for real-time
// producers, blocking send and receive that also wake on cancellation, and a
// close that is reported to receivers once the buffer is drained.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/waiter.h"

namespace quendra::base {

enum class OfferResult { kOk, kFull, kClosed };

enum class RecvStatus { kValue, kClosed, kCanceled };

template <class T>
struct RecvResult {
  RecvStatus status = RecvStatus::kClosed;
  std::optional<T> value;  // set exactly when status is kValue
};

class Selector;

template <class T>
class Channel {
 public:
  // A capacity of 0 is taken as 1: every channel buffers at least one value.
  explicit Channel(size_t capacity)
      : sync_(std::make_shared<Sync>()), slots_(capacity == 0 ? 1 : capacity) {}

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Never blocks and allocates nothing beyond moving `v` into its slot, so
  // audio callbacks may call it. Offering to a closed channel is a no-op.
  OfferResult TryOffer(T v) {
    {
      std::lock_guard lock(sync_->mu);
      if (closed_) return OfferResult::kClosed;
      if (count_ == slots_.size()) return OfferResult::kFull;
      PushLocked(std::move(v));
    }
    sync_->not_empty.notify_one();
    return OfferResult::kOk;
  }

  // Blocks while the buffer is full. False when the channel is closed or
  // `ctx` ends first (the value is then dropped).
  bool Send(const ContextPtr& ctx, T v) {
    {
      std::unique_lock lock(sync_->mu);
      if (closed_ || ctx->Done()) return false;
      if (count_ < slots_.size()) {
        PushLocked(std::move(v));
        lock.unlock();
        sync_->not_empty.notify_one();
        return true;
      }
    }
    const uint64_t id = WakeOnDone(ctx);
    bool sent = false;
    {
      std::unique_lock lock(sync_->mu);
      sync_->not_full.wait(lock, [&] { return closed_ || ctx->Done() || count_ < slots_.size(); });
      if (!closed_ && !ctx->Done()) {
        PushLocked(std::move(v));
        sent = true;
      } else if (count_ < slots_.size()) {
        // This sender may have taken a wake-up meant for another one.
        sync_->not_full.notify_one();
      }
    }
    ctx->RemoveCallback(id);
    if (sent) sync_->not_empty.notify_one();
    return sent;
  }

  // Blocks until a value, the close of a drained channel, or the end of
  // `ctx`. When `ctx` has ended, kCanceled is answered even if values wait.
  RecvResult<T> Receive(const ContextPtr& ctx) {
    {
      std::lock_guard lock(sync_->mu);
      if (ctx->Done()) return {RecvStatus::kCanceled, std::nullopt};
      if (count_ > 0 || closed_) return PollLocked();
    }
    const uint64_t id = WakeOnDone(ctx);
    RecvResult<T> result;
    {
      std::unique_lock lock(sync_->mu);
      sync_->not_empty.wait(lock, [&] { return ctx->Done() || count_ > 0 || closed_; });
      if (ctx->Done()) {
        result = {RecvStatus::kCanceled, std::nullopt};
        // This receiver may have taken a wake-up meant for another one.
        if (count_ > 0) sync_->not_empty.notify_one();
      } else {
        result = PollLocked();
      }
    }
    ctx->RemoveCallback(id);
    return result;
  }

  std::optional<T> TryReceive() {
    std::optional<T> out;
    {
      std::lock_guard lock(sync_->mu);
      if (count_ == 0) return std::nullopt;
      out = PopLocked();
    }
    sync_->not_full.notify_one();
    return out;
  }

  // True only for the call that closed the channel. Wakes every waiter.
  bool Close() {
    {
      std::lock_guard lock(sync_->mu);
      if (closed_) return false;
      closed_ = true;
      waiters_.NotifyAll();
    }
    sync_->not_empty.notify_all();
    sync_->not_full.notify_all();
    return true;
  }

  bool Closed() const {
    std::lock_guard lock(sync_->mu);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(sync_->mu);
    return count_;
  }

  size_t Capacity() const { return slots_.size(); }

 private:
  friend class Selector;

  // Shared with the wake-up callbacks registered on contexts, which may
  // still be running when the channel is destroyed.
  struct Sync {
    std::mutex mu;
    std::condition_variable not_empty;
    std::condition_variable not_full;
  };

  uint64_t WakeOnDone(const ContextPtr& ctx) {
    return ctx->OnDone([sync = sync_] {
      // Taking the lock orders this wake-up after a waiter's check.
      { std::lock_guard lock(sync->mu); }
      sync->not_empty.notify_all();
      sync->not_full.notify_all();
    });
  }

  void PushLocked(T&& v) {
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(v));
    ++count_;
    waiters_.NotifyAll();
  }

  T PopLocked() {
    std::optional<T>& slot = slots_[head_];
    T v = std::move(*slot);
    slot.reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return v;
  }

  // A value if one is buffered, else kClosed; call with a value or closed.
  RecvResult<T> PollLocked() {
    if (count_ == 0) return {RecvStatus::kClosed, std::nullopt};
    RecvResult<T> r{RecvStatus::kValue, PopLocked()};
    sync_->not_full.notify_one();
    return r;
  }

  // For Selector: a result when a receive would not block.
  std::optional<RecvResult<T>> PollForSelect() {
    std::lock_guard lock(sync_->mu);
    if (count_ == 0 && !closed_) return std::nullopt;
    return PollLocked();
  }

  void AddWaiter(detail::Waiter* w) {
    std::lock_guard lock(sync_->mu);
    waiters_.Add(w);
  }

  void RemoveWaiter(detail::Waiter* w) {
    std::lock_guard lock(sync_->mu);
    waiters_.Remove(w);
  }

  const std::shared_ptr<Sync> sync_;
  std::vector<std::optional<T>> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
  detail::WaiterList waiters_;
};

template <class T>
std::shared_ptr<Channel<T>> MakeChannel(size_t capacity) {
  return std::make_shared<Channel<T>>(capacity);
}

}  // namespace quendra::base
