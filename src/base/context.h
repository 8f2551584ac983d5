#pragma once
// Cancellation and deadlines shared by a tree of work: cancelling a context
// cancels its children; waiting on it wakes on cancel or deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quendra::base {

using Clock = std::chrono::steady_clock;

enum class ContextError { kNone, kCanceled, kDeadlineExceeded };

// "context canceled" / "context deadline exceeded" / "".
const char* ContextErrorText(ContextError e);

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  class Impl;
  explicit Context(std::shared_ptr<Impl> impl);
  ~Context();

  // A context that is never cancelled and has no deadline.
  static ContextPtr Background();

  bool Done() const;
  ContextError Err() const;
  std::chrono::time_point<Clock> Deadline() const;  // max() when none
  bool HasDeadline() const;

  // Blocks until Done() or until `d` has passed; answers Done().
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  void Wait() const;

  // Runs `fn` once when the context ends (at once if it already has), on the
  // thread that cancels it. Answers an id for RemoveCallback. `fn` must not block.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveCallback(uint64_t id) const;

  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// A child context and the function that cancels it (and its children).
// The cancel function is safe to call many times and from any thread.
struct CancelableContext {
  ContextPtr ctx;
  std::function<void()> cancel;
};

CancelableContext WithCancel(const ContextPtr& parent);
CancelableContext WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
CancelableContext WithTimeout(const ContextPtr& parent, Clock::duration timeout);

namespace detail {
// How many callbacks (children included) are registered on `ctx`; lets tests
// check that ended or destroyed children do not pile up on their parent.
size_t CallbackCountForTesting(const ContextPtr& ctx);
}  // namespace detail

}  // namespace quendra::base
