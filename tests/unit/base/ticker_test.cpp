/*
 * Tests Ticker, which schedules ticks on a fixed grid of period steps counted from its first tick.
 * Next reports the next tick time. Wait blocks until that tick or until the context ends, and
 * returns false in the second case. Stop parks Next at time_point::max, and Reset sets a new
 * period and wakes any waiter.
 */
#include "base/ticker.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace quendra::base {
namespace {

using namespace std::chrono_literals;

constexpr auto kPeriod = 5ms;

bool OnGrid(Clock::time_point t, Clock::time_point first) {
  // A tick is on the grid when its distance from the first tick is a whole number of periods.
  return (t - first) % kPeriod == Clock::duration::zero();
}

TEST(Ticker, TicksOnItsSchedule) {
  const Clock::time_point before = Clock::now();
  Ticker ticker(kPeriod);
  const Clock::time_point first = ticker.Next();
  // The first tick comes at least one period after construction.
  EXPECT_GE(first, before + kPeriod);
  Clock::time_point last = first;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(ticker.Wait(Context::Background()));
    EXPECT_GE(Clock::now(), last);  // never early
    const Clock::time_point next = ticker.Next();
    EXPECT_GT(next, last);
    EXPECT_TRUE(OnGrid(next, first));
    last = next;
  }
}

TEST(Ticker, MissedTicksAreDroppedNotQueued) {
  Ticker ticker(kPeriod);
  const Clock::time_point first = ticker.Next();
  // Be late by several periods.
  auto pause = WithCancel(Context::Background());
  // This context is never cancelled; it is used only to sleep until four periods past the first
  // tick.
  pause.ctx->WaitUntil(first + 4 * kPeriod);
  ASSERT_TRUE(ticker.Wait(Context::Background()));  // one tick waits for us
  // Queued ticks would leave the next one at first + kPeriod.
  const Clock::time_point next = ticker.Next();
  // After the one late tick, the next tick is the grid point after the current time, at least
  // first + 5 periods rather than first + kPeriod.
  EXPECT_GE(next, first + 5 * kPeriod);
  EXPECT_TRUE(OnGrid(next, first));
}

TEST(Ticker, WaitEndsWithTheContext) {
  Ticker ticker(1h);
  auto done = WithCancel(Context::Background());
  done.cancel();
  EXPECT_FALSE(ticker.Wait(done.ctx));

  auto later = WithCancel(Context::Background());
  std::thread canceller([&] { later.cancel(); });
  EXPECT_FALSE(ticker.Wait(later.ctx));
  canceller.join();

  auto timed = WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(ticker.Wait(timed.ctx));
}

TEST(Ticker, StopAndReset) {
  Ticker ticker(kPeriod);
  ticker.Stop();
  EXPECT_EQ(ticker.Next(), Clock::time_point::max());
  // A stopped ticker never ticks; only the deadline ends this wait.
  auto timed = WithTimeout(Context::Background(), 4 * kPeriod);
  // The timeout is 4 * kPeriod = 20 ms, and it ends the wait with false.
  EXPECT_FALSE(ticker.Wait(timed.ctx));

  const Clock::time_point before = Clock::now();
  ticker.Reset(2 * kPeriod);
  // Reset starts the new schedule from the moment of the call.
  EXPECT_GE(ticker.Next(), before + 2 * kPeriod);
  EXPECT_TRUE(ticker.Wait(Context::Background()));

  // Reset wakes a waiter sleeping on the old, long period.
  Ticker slow(1h);
  std::thread waiter([&] { EXPECT_TRUE(slow.Wait(Context::Background())); });
  slow.Reset(1ms);
  waiter.join();
}

TEST(Ticker, RejectsNonPositivePeriods) {
  // Zero and negative periods throw std::invalid_argument, both from the constructor and from
  // Reset.
  EXPECT_THROW(Ticker(0ms), std::invalid_argument);
  EXPECT_THROW(Ticker(-1ms), std::invalid_argument);
  Ticker ticker(kPeriod);
  EXPECT_THROW(ticker.Reset(0ms), std::invalid_argument);
}

}  // namespace
}  // namespace quendra::base
