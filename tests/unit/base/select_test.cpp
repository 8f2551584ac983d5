/*
 * Tests Selector, which waits on several registered cases at once: channel receives, context ends
 * and ticker ticks. On each Wait it runs the callback of one ready case and returns that case's
 * index in registration order. When several cases are ready the earliest registered wins, so a
 * case that stays ready, such as an ended context or a closed channel, can keep later cases from
 * ever running. Channels come from MakeChannel with a capacity and are fed by TryOffer or Send;
 * contexts come from WithCancel or WithTimeout. A Selector can be reused across Waits.
 */
#include "base/select.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quendra::base {
namespace {

using namespace std::chrono_literals;

// The cases are a at index 0, b at 1 and ctx at 2.
TEST(Selector, FirstRegisteredReadyCaseWins) {
  auto a = MakeChannel<int>(4);
  auto b = MakeChannel<std::string>(4);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::string> seen;
  Selector sel;
  sel.OnReceive<int>(a, [&](RecvResult<int> r) { seen.push_back("a" + std::to_string(*r.value)); });
  sel.OnReceive<std::string>(b, [&](RecvResult<std::string> r) { seen.push_back("b" + *r.value); });
  sel.OnDone(ctx, [&] { seen.push_back("done"); });

  // b is filled first but a still wins, because readiness is ranked by registration order, not
  // arrival. Trace: a1 and a2 return 0, bx returns 1, then done returns 2 twice.
  b->TryOffer("x");
  a->TryOffer(1);
  a->TryOffer(2);
  cancel();
  EXPECT_EQ(sel.Wait(), 0u);
  EXPECT_EQ(sel.Wait(), 0u);
  EXPECT_EQ(sel.Wait(), 1u);
  EXPECT_EQ(sel.Wait(), 2u);
  EXPECT_EQ(sel.Wait(), 2u);  // an ended context stays ready
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a2", "bx", "done", "done"}));
  // Each Wait took exactly one value, which leaves both channels empty.
  EXPECT_EQ(a->Size(), 0u);
  EXPECT_EQ(b->Size(), 0u);
}

TEST(Selector, ClosedChannelDrainsThenReportsClosed) {
  auto ch = MakeChannel<int>(4);
  ch->TryOffer(1);
  ch->TryOffer(2);
  ch->Close();
  std::vector<RecvStatus> statuses;
  Selector sel;
  sel.OnReceive<int>(ch, [&](RecvResult<int> r) { statuses.push_back(r.status); });
  for (int i = 0; i < 4; ++i) sel.Wait();
  // The two buffered values are still delivered after Close. Only then does the case report
  // kClosed, and it keeps doing so on every later Wait.
  EXPECT_EQ(statuses, (std::vector<RecvStatus>{RecvStatus::kValue, RecvStatus::kValue,
                                               RecvStatus::kClosed, RecvStatus::kClosed}));
}

TEST(Selector, NoCasesReturnsAtOnce) {
  Selector sel;
  // With no cases, Wait does not block; it returns kNoCase at once.
  EXPECT_EQ(sel.Wait(), Selector::kNoCase);
}

TEST(Selector, WokenByOfferCloseCancelAndDeadline) {
  struct Case {
    const char* name;
    size_t want;  // 0 channel, 1 context
  };
  for (const Case& c :
       {Case{"offer", 0}, Case{"close", 0}, Case{"cancel", 1}, Case{"deadline", 1}}) {
    const std::string name = c.name;
    auto ch = MakeChannel<int>(1);
    // The deadline round gets a 10 ms timeout and its actor does nothing, so only the timer can
    // end the Wait. The other rounds use a cancellable context.
    auto ctx = name == "deadline" ? WithTimeout(Context::Background(), 10ms)
                                  : WithCancel(Context::Background());
    Selector sel;
    // kCanceled is only a start value; the offer and close rounds check that the callback
    // overwrote it.
    RecvStatus status = RecvStatus::kCanceled;
    sel.OnReceive<int>(ch, [&](RecvResult<int> r) { status = r.status; });
    sel.OnDone(ctx.ctx, [] {});
    // The actor may act before or during Wait, so both a case that is ready on entry and a
    // selector woken while asleep are exercised.
    std::thread actor([&] {
      if (name == "offer") ch->TryOffer(5);
      if (name == "close") ch->Close();
      if (name == "cancel") ctx.cancel();
    });
    EXPECT_EQ(sel.Wait(), c.want) << name;
    actor.join();
    if (name == "offer") {
      EXPECT_EQ(status, RecvStatus::kValue);
    } else if (name == "close") {
      EXPECT_EQ(status, RecvStatus::kClosed);
    }
  }
}

TEST(Selector, TicksAlongsideChannels) {
  Ticker ticker(2ms);
  auto ch = MakeChannel<int>(1);
  int ticks = 0;
  Selector sel;
  sel.OnReceive<int>(ch, [](RecvResult<int>) { FAIL() << "nothing was sent"; });
  sel.OnTick(ticker, [&] { ++ticks; });
  // The empty channel is case 0 and is never ready, so each Wait returns the tick case at index 1.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sel.Wait(), 1u);
  EXPECT_EQ(ticks, 3);

  // Reset to a short period wakes a selector sleeping on the long one.
  auto slow = std::make_shared<Ticker>(1h);
  Selector sel2;
  sel2.OnTick(slow, [] {});
  std::thread resetter([&] { slow->Reset(1ms); });
  // The tick is the only case, index 0. With a one-hour period, this Wait can end only because
  // Reset woke it.
  EXPECT_EQ(sel2.Wait(), 0u);
  resetter.join();
}

TEST(Selector, LoopReceivesEveryValueOnceFromManyProducers) {
  auto a = MakeChannel<uint64_t>(8);
  auto b = MakeChannel<uint64_t>(8);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Four producers, even-numbered ones on a and odd-numbered ones on b, each send 3000 values.
  // Each value carries the producer number in its high 32 bits and the count in its low ones, so
  // all 12000 are distinct. Capacity 8 makes Send block until the loop receives.
  constexpr uint64_t kEach = 3000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p, c = ctx] {
      auto& ch = p % 2 == 0 ? a : b;
      for (uint64_t i = 0; i < kEach; ++i) {
        ASSERT_TRUE(ch->Send(c, (static_cast<uint64_t>(p) << 32) | i));
      }
    });
  }
  // Both channels are closed only after every producer has finished, so kClosed comes after the
  // last value.
  std::thread closer([&] {
    for (auto& t : producers) t.join();
    a->Close();
    b->Close();
  });

  std::vector<uint64_t> got;
  bool a_open = true;
  bool b_open = true;
  // A closed channel stays ready and the first case wins ties, so a closed
  // channel's case is dropped (a fresh Selector) or it would starve the other.
  while (a_open || b_open) {
    Selector sel;
    if (a_open) {
      sel.OnReceive<uint64_t>(a, [&](RecvResult<uint64_t> r) {
        if (r.status == RecvStatus::kValue) got.push_back(*r.value);
        if (r.status == RecvStatus::kClosed) a_open = false;
      });
    }
    if (b_open) {
      sel.OnReceive<uint64_t>(b, [&](RecvResult<uint64_t> r) {
        if (r.status == RecvStatus::kValue) got.push_back(*r.value);
        if (r.status == RecvStatus::kClosed) b_open = false;
      });
    }
    sel.OnDone(ctx, [] { FAIL() << "never cancelled"; });
    // Records whether both channels were open when this selector was built. In that case the inner
    // loop stops as soon as one closes, and the next pass builds a selector without it.
    const bool both = a_open && b_open;
    // Reused while both stay open.
    while (both ? (a_open && b_open) : (a_open || b_open)) sel.Wait();
  }
  closer.join();
  std::sort(got.begin(), got.end());
  // The size check shows no value was lost; adjacent_find on the sorted list shows none was
  // received twice.
  ASSERT_EQ(got.size(), 4 * kEach);
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
  // Cancelled only after the loop, because the OnDone case fails the test if it ever runs.
  cancel();
}

TEST(Selector, CancelRacesASelectLoop) {
  // Fifty rounds let the cancel land at different points in the select loop.
  for (int round = 0; round < 50; ++round) {
    auto ch = MakeChannel<int>(4);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    std::thread producer([&] {
      while (!stop.load()) {
        // Only offers the channel took are counted; offers it turned away are not.
        if (ch->TryOffer(1) == OfferResult::kOk) accepted.fetch_add(1);
      }
    });
    std::thread canceller([&, cancel = cancel] {
      while (accepted.load() < 100) std::this_thread::yield();
      cancel();
    });
    int received = 0;
    bool running = true;
    Selector sel;
    // OnDone is registered first, so after cancel it beats the channel and the loop stops even
    // while values keep arriving.
    sel.OnDone(ctx, [&] { running = false; });
    sel.OnReceive<int>(ch, [&](RecvResult<int>) { ++received; });
    while (running) sel.Wait();
    stop.store(true);
    producer.join();
    canceller.join();
    while (ch->TryReceive()) ++received;
    EXPECT_EQ(received, accepted.load());
  }
}

}  // namespace
}  // namespace quendra::base
