/*
 * Implements the tick and context-end cases and the loop that chooses among all cases. Wait
 * subscribes one shared waiter to every case, polls the cases in registration order, and when none
 * is ready sleeps on the waiter until the earliest WakeAt. It unsubscribes every case before
 * running the chosen handler. Poll takes the event and Fire hands it over, and polling stops at
 * the first ready case, so one Wait takes one event.
 */
#include "base/select.h"

#include <algorithm>

namespace quendra::base {

class Selector::TickCase final : public Case {
 public:
  TickCase(Ticker* ticker, std::shared_ptr<Ticker> owned, std::function<void()> fn)
      : ticker_(ticker), owned_(std::move(owned)), fn_(std::move(fn)) {}
  void Subscribe(const std::shared_ptr<detail::Waiter>& w) override { ticker_->AddWaiter(w.get()); }
  void Unsubscribe(const std::shared_ptr<detail::Waiter>& w) override {
    ticker_->RemoveWaiter(w.get());
  }
  bool Poll() override { return ticker_->TakeTick(); }
  void Fire() override { fn_(); }
  Clock::time_point WakeAt() const override { return ticker_->Next(); }

 private:
  Ticker* ticker_;
  // Keeps a ticker passed by shared pointer alive for as long as the case; null when the caller
  // passed a reference and owns the ticker.
  std::shared_ptr<Ticker> owned_;
  std::function<void()> fn_;
};

class Selector::DoneCase final : public Case {
 public:
  DoneCase(ContextPtr ctx, std::function<void()> fn) : ctx_(std::move(ctx)), fn_(std::move(fn)) {}
  void Subscribe(const std::shared_ptr<detail::Waiter>& w) override {
    // The callback holds its own reference to the waiter, so notifying stays valid if the context
    // ends after Wait has returned; the id it answers is kept for Unsubscribe.
    callback_ = ctx_->OnDone([w] { w->Notify(); });
  }
  void Unsubscribe(const std::shared_ptr<detail::Waiter>&) override {
    ctx_->RemoveCallback(callback_);
    callback_ = 0;
  }
  bool Poll() override { return ctx_->Done(); }
  void Fire() override { fn_(); }
  // A deadline is noticed by Poll even before the timer fires the callback.
  Clock::time_point WakeAt() const override { return ctx_->Deadline(); }

 private:
  ContextPtr ctx_;
  std::function<void()> fn_;
  uint64_t callback_ = 0;
};

Selector::Selector() : waiter_(std::make_shared<detail::Waiter>()) {}
Selector::~Selector() = default;

Selector& Selector::OnTick(Ticker& ticker, std::function<void()> fn) {
  cases_.push_back(std::make_unique<TickCase>(&ticker, nullptr, std::move(fn)));
  return *this;
}

Selector& Selector::OnTick(std::shared_ptr<Ticker> ticker, std::function<void()> fn) {
  Ticker* raw = ticker.get();
  cases_.push_back(std::make_unique<TickCase>(raw, std::move(ticker), std::move(fn)));
  return *this;
}

Selector& Selector::OnDone(ContextPtr ctx, std::function<void()> fn) {
  // A null context becomes Context::Background(), so DoneCase always has a context to call.
  if (!ctx) ctx = Context::Background();
  cases_.push_back(std::make_unique<DoneCase>(std::move(ctx), std::move(fn)));
  return *this;
}

size_t Selector::Wait() {
  if (cases_.empty()) return kNoCase;
  // Registration comes before the first poll, so an event that lands after
  // a poll always leaves the waiter signalled.
  waiter_->Reset();
  for (auto& c : cases_) c->Subscribe(waiter_);
  size_t chosen = kNoCase;
  for (;;) {
    // Scanning from index 0 on every round is what makes the earliest registered ready case win.
    for (size_t i = 0; i < cases_.size(); ++i) {
      if (cases_[i]->Poll()) {
        chosen = i;
        break;
      }
    }
    if (chosen != kNoCase) break;
    Clock::time_point wake = Clock::time_point::max();
    // Cases that become ready only when notified answer time_point::max(), so with no ticker or
    // deadline the waiter sleeps until a notification.
    for (auto& c : cases_) wake = std::min(wake, c->WakeAt());
    waiter_->WaitUntil(wake);
  }
  // Every subscription is withdrawn before Fire, so the handler runs with the waiter registered
  // nowhere.
  for (auto& c : cases_) c->Unsubscribe(waiter_);
  cases_[chosen]->Fire();
  return chosen;
}

}  // namespace quendra::base
