/*
 * Counts admitted callbacks under one mutex, and closing wakes any SleepUntil and waits for that
 * count to drop to zero.
 */
#include "platform/audio/virtual/gate.h"

namespace quendra::platform::audio::virt {

bool Gate::Enter() {
  std::lock_guard lock(mu_);
  if (!open_) return false;
  ++inflight_;
  return true;
}

void Gate::Leave() {
  std::lock_guard lock(mu_);
  if (--inflight_ == 0) cv_.notify_all();
}

void Gate::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
}

bool Gate::Close() {
  std::unique_lock lock(mu_);
  const bool was_open = open_;
  open_ = false;
  cv_.notify_all();
  // A thread still holding an admission must Leave before it calls Close, because this wait also
  // counts that admission.
  cv_.wait(lock, [&] { return inflight_ == 0; });
  return was_open;
}

bool Gate::IsOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

bool Gate::SleepUntil(Clock::time_point t) {
  std::unique_lock lock(mu_);
  // wait_until returns its predicate's value, so a closed gate yields false and a deadline reached
  // while open yields true.
  return !cv_.wait_until(lock, t, [&] { return !open_; });
}

void Pacer::Join() {
  // The joinable check makes Join a no-op when Start never ran or the thread was already joined.
  if (thread_.joinable()) thread_.join();
}

}  // namespace quendra::platform::audio::virt
