#pragma once
// Waits on several sources at once and runs the handler of exactly one that
// is ready: a channel with a value or closed, a due tick, an ended context.
// When several are ready the first registered wins. The cases stay
// registered, so one Selector serves a loop:
//
//   Selector sel;
//   sel.OnReceive(frames, [&](RecvResult<Frame> r) { ... });
//   sel.OnTick(ticker, [&] { ... });
//   sel.OnDone(ctx, [&] { running = false; });
//   while (running) sel.Wait();

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/ticker.h"
#include "base/waiter.h"

namespace quendra::base {

class Selector {
 public:
  Selector();
  ~Selector();

  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;

  // A closed channel is always ready; once drained its handler gets kClosed
  // (every time it is chosen).
  template <class T>
  Selector& OnReceive(std::shared_ptr<Channel<T>> ch, std::function<void(RecvResult<T>)> fn) {
    cases_.push_back(std::make_unique<ReceiveCase<T>>(std::move(ch), std::move(fn)));
    return *this;
  }

  // The ticker must outlive the Selector's use of it.
  Selector& OnTick(Ticker& ticker, std::function<void()> fn);
  Selector& OnTick(std::shared_ptr<Ticker> ticker, std::function<void()> fn);

  Selector& OnDone(ContextPtr ctx, std::function<void()> fn);

  // Blocks until a case is ready, takes it (the value, the tick) and runs
  // its handler, with nothing registered or locked. Answers the index of the
  // case in registration order; with no cases, answers kNoCase at once.
  size_t Wait();

  static constexpr size_t kNoCase = static_cast<size_t>(-1);

 private:
  class Case {
   public:
    virtual ~Case() = default;
    virtual void Subscribe(const std::shared_ptr<detail::Waiter>& w) = 0;
    virtual void Unsubscribe(const std::shared_ptr<detail::Waiter>& w) = 0;
    // Takes the event when ready (remembering it for Fire).
    virtual bool Poll() = 0;
    virtual void Fire() = 0;
    // When this case becomes ready by itself without a wake-up (ticks).
    virtual Clock::time_point WakeAt() const { return Clock::time_point::max(); }
  };

  template <class T>
  class ReceiveCase final : public Case {
   public:
    ReceiveCase(std::shared_ptr<Channel<T>> ch, std::function<void(RecvResult<T>)> fn)
        : ch_(std::move(ch)), fn_(std::move(fn)) {}
    void Subscribe(const std::shared_ptr<detail::Waiter>& w) override { ch_->AddWaiter(w.get()); }
    void Unsubscribe(const std::shared_ptr<detail::Waiter>& w) override {
      ch_->RemoveWaiter(w.get());
    }
    bool Poll() override {
      pending_ = ch_->PollForSelect();
      return pending_.has_value();
    }
    void Fire() override {
      RecvResult<T> r = std::move(*pending_);
      pending_.reset();
      fn_(std::move(r));
    }

   private:
    std::shared_ptr<Channel<T>> ch_;
    std::function<void(RecvResult<T>)> fn_;
    std::optional<RecvResult<T>> pending_;
  };

  class TickCase;
  class DoneCase;

  std::vector<std::unique_ptr<Case>> cases_;
  // Shared with context callbacks, which may run after Wait has returned.
  std::shared_ptr<detail::Waiter> waiter_;
};

}  // namespace quendra::base
