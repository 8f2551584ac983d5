/*
 * Tests the bounded channel: a fixed-capacity FIFO whose TryOffer never blocks, whose Send and
 * Receive block under a context, and whose Close lets buffered values drain before Receive reports
 * kClosed. A canceled context beats buffered values. The contention tests run several producer and
 * consumer threads and record every value they accept or receive in a Ledger; comparing the sorted
 * ledgers shows any loss or duplication.
 */
#include "base/channel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quendra::base {
namespace {

using namespace std::chrono_literals;

TEST(ChannelBasics, OfferFillsThenRefusesAndReceivesInOrder) {
  // Capacity 3: three offers fill it, and the fourth is refused at once with kFull.
  auto ch = MakeChannel<int>(3);
  EXPECT_EQ(ch->Capacity(), 3u);
  EXPECT_EQ(ch->TryOffer(1), OfferResult::kOk);
  EXPECT_EQ(ch->TryOffer(2), OfferResult::kOk);
  EXPECT_EQ(ch->TryOffer(3), OfferResult::kOk);
  EXPECT_EQ(ch->TryOffer(4), OfferResult::kFull);
  EXPECT_EQ(ch->Size(), 3u);
  EXPECT_EQ(ch->TryReceive(), 1);
  // The slot freed by taking 1 holds 5, and the receives 2, 3, 5 show FIFO order across the wrap.
  EXPECT_EQ(ch->TryOffer(5), OfferResult::kOk);  // wraps around the ring
  EXPECT_EQ(ch->Receive(Context::Background()).value, 2);
  EXPECT_EQ(ch->TryReceive(), 3);
  EXPECT_EQ(ch->TryReceive(), 5);
  EXPECT_EQ(ch->TryReceive(), std::nullopt);
}

TEST(ChannelBasics, ZeroCapacityBuffersOne) {
  auto ch = MakeChannel<int>(0);
  // A capacity of 0 is raised to 1, so an offer can succeed with no receiver waiting.
  EXPECT_EQ(ch->Capacity(), 1u);
  EXPECT_EQ(ch->TryOffer(1), OfferResult::kOk);
  EXPECT_EQ(ch->TryOffer(2), OfferResult::kFull);
}

TEST(ChannelBasics, MoveOnlyValues) {
  auto ch = MakeChannel<std::unique_ptr<std::string>>(2);
  EXPECT_EQ(ch->TryOffer(std::make_unique<std::string>("a")), OfferResult::kOk);
  EXPECT_TRUE(ch->Send(Context::Background(), std::make_unique<std::string>("b")));
  // TryReceive answers an optional holding the unique_ptr, hence the two dereferences.
  EXPECT_EQ(**ch->TryReceive(), "a");
  auto r = ch->Receive(Context::Background());
  ASSERT_EQ(r.status, RecvStatus::kValue);
  EXPECT_EQ(**r.value, "b");
}

TEST(ChannelClose, DrainsBeforeReportingClosed) {
  auto ch = MakeChannel<int>(4);
  ch->TryOffer(1);
  ch->TryOffer(2);
  // Close answers true only for the call that actually closed it.
  EXPECT_TRUE(ch->Close());
  EXPECT_FALSE(ch->Close());
  EXPECT_TRUE(ch->Closed());
  EXPECT_EQ(ch->TryOffer(3), OfferResult::kClosed);
  EXPECT_FALSE(ch->Send(Context::Background(), 3));
  // Closing refuses new values but keeps the two buffered ones.
  EXPECT_EQ(ch->Size(), 2u);

  const ContextPtr bg = Context::Background();
  auto a = ch->Receive(bg);
  auto b = ch->Receive(bg);
  auto c = ch->Receive(bg);
  EXPECT_EQ(a.status, RecvStatus::kValue);
  EXPECT_EQ(a.value, 1);
  EXPECT_EQ(b.value, 2);
  // kClosed comes only after both buffered values were received, and it stays on every later call.
  EXPECT_EQ(c.status, RecvStatus::kClosed);
  EXPECT_FALSE(c.value.has_value());
  EXPECT_EQ(ch->Receive(bg).status, RecvStatus::kClosed);
}

// Whether or not the threads have blocked yet when Close runs, each must end with the closed
// result, so the outcome does not depend on timing.
TEST(ChannelClose, WakesBlockedReceiversAndSenders) {
  auto empty = MakeChannel<int>(1);
  auto full = MakeChannel<int>(1);
  full->TryOffer(0);
  std::thread receiver(
      [&] { EXPECT_EQ(empty->Receive(Context::Background()).status, RecvStatus::kClosed); });
  std::thread sender([&] { EXPECT_FALSE(full->Send(Context::Background(), 1)); });
  empty->Close();
  full->Close();
  receiver.join();
  sender.join();
  EXPECT_EQ(full->TryReceive(), 0);  // the accepted value survives the close
}

TEST(ChannelCancel, CancelWinsOverBufferedValues) {
  auto ch = MakeChannel<int>(1);
  ch->TryOffer(7);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The context was canceled first, so Receive reports kCanceled even though 7 is buffered.
  EXPECT_EQ(ch->Receive(ctx).status, RecvStatus::kCanceled);
  EXPECT_FALSE(ch->Send(ctx, 8));
  EXPECT_EQ(ch->TryReceive(), 7);  // left for others
}

TEST(ChannelCancel, WakesBlockedReceiveAndSend) {
  auto empty = MakeChannel<int>(1);
  auto full = MakeChannel<int>(1);
  full->TryOffer(0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // An init-capture copies ctx because C++17 does not allow a structured binding in a lambda
  // capture.
  std::thread receiver(
      [&, c = ctx] { EXPECT_EQ(empty->Receive(c).status, RecvStatus::kCanceled); });
  std::thread sender([&, c = ctx] { EXPECT_FALSE(full->Send(c, 1)); });
  cancel();
  receiver.join();
  sender.join();
  // The refused Send left the one buffered value alone.
  EXPECT_EQ(full->Size(), 1u);
}

TEST(ChannelCancel, DeadlineWakesBlockedReceive) {
  auto ch = MakeChannel<int>(1);
  // A 20 ms deadline with nothing sent: Receive wakes with kCanceled, and Err tells a deadline
  // apart from an explicit cancel.
  auto timed = WithTimeout(Context::Background(), 20ms);
  auto r = ch->Receive(timed.ctx);
  EXPECT_EQ(r.status, RecvStatus::kCanceled);
  EXPECT_EQ(timed.ctx->Err(), ContextError::kDeadlineExceeded);
}

TEST(ChannelSend, BlocksUntilRoomThenKeepsOrder) {
  // Capacity 2 against 100 sends forces Send to block again and again, yet the receiver must see 0
  // to 99 in order.
  auto ch = MakeChannel<int>(2);
  std::thread sender([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(ch->Send(Context::Background(), i));
    ch->Close();
  });
  std::vector<int> got;
  for (;;) {
    auto r = ch->Receive(Context::Background());
    if (r.status != RecvStatus::kValue) break;
    got.push_back(*r.value);
  }
  sender.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
}

// Every value is (producer << 32 | sequence) so duplicates and losses show.
struct Ledger {
  std::mutex mu;
  std::vector<uint64_t> values;
  // Each thread adds its whole batch once at the end, so the lock is taken once per thread.
  void Add(const std::vector<uint64_t>& v) {
    std::lock_guard lock(mu);
    values.insert(values.end(), v.begin(), v.end());
  }
  // Sorting a copy makes two ledgers comparable whatever order the threads recorded in.
  std::vector<uint64_t> Sorted() {
    std::lock_guard lock(mu);
    std::vector<uint64_t> out = values;
    std::sort(out.begin(), out.end());
    return out;
  }
};

// 6 producers × 5000 = 30000 TryOffer calls into 16 slots, so many are refused; exactly the
// accepted values must come out.
TEST(ChannelContention, ManyProducersOfferManyConsumersReceive) {
  auto ch = MakeChannel<uint64_t>(16);
  constexpr int kProducers = 6;
  constexpr int kConsumers = 3;
  constexpr uint64_t kPerProducer = 5000;
  Ledger accepted;
  Ledger received;
  std::atomic<uint64_t> refused{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      std::vector<uint64_t> mine;
      for (;;) {
        auto r = ch->Receive(Context::Background());
        if (r.status == RecvStatus::kClosed) break;
        ASSERT_EQ(r.status, RecvStatus::kValue);
        mine.push_back(*r.value);
      }
      EXPECT_EQ(ch->Size(), 0u);  // closed is only reported once drained
      received.Add(mine);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      std::vector<uint64_t> mine;
      for (uint64_t i = 0; i < kPerProducer; ++i) {
        const uint64_t v = (static_cast<uint64_t>(p) << 32) | i;
        if (ch->TryOffer(v) == OfferResult::kOk) {
          mine.push_back(v);
        } else {
          refused.fetch_add(1);
        }
      }
      accepted.Add(mine);
    });
  }
  for (auto& t : producers) t.join();
  // Closing after every producer joined means no offer races the close, and consumers drain all
  // accepted values before seeing kClosed.
  ch->Close();
  for (auto& t : consumers) t.join();
  const auto got = received.Sorted();
  EXPECT_EQ(got, accepted.Sorted());
  // Accepted plus refused must equal 30000, and adjacent_find on the sorted list must find no
  // equal neighbours, i.e. no value was received twice.
  EXPECT_EQ(got.size() + refused.load(), kProducers * kPerProducer);
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
}

TEST(ChannelContention, CloseRacesOfferAndReceive) {
  // Twenty rounds give the close many chances to land between an offer and a receive.
  for (int round = 0; round < 20; ++round) {
    auto ch = MakeChannel<uint64_t>(8);
    Ledger accepted;
    Ledger received;
    std::atomic<uint64_t> accepted_count{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 4; ++p) {
      threads.emplace_back([&, p] {
        std::vector<uint64_t> mine;
        for (uint64_t i = 0;; ++i) {
          const uint64_t v = (static_cast<uint64_t>(p) << 32) | i;
          const OfferResult r = ch->TryOffer(v);
          // Producers stop only at kClosed; on kFull they go on with the next sequence number.
          if (r == OfferResult::kClosed) break;
          if (r == OfferResult::kOk) {
            mine.push_back(v);
            accepted_count.fetch_add(1);
          }
        }
        accepted.Add(mine);
      });
    }
    for (int c = 0; c < 3; ++c) {
      threads.emplace_back([&, c] {
        std::vector<uint64_t> mine;
        for (;;) {
          if (c == 0) {
            // One consumer polls instead of blocking.
            if (auto v = ch->TryReceive()) {
              mine.push_back(*v);
            } else if (ch->Closed() && ch->Size() == 0) {
              // Once closed no offer is accepted, so closed and empty together mean nothing more
              // will arrive.
              break;
            }
            continue;
          }
          auto r = ch->Receive(Context::Background());
          if (r.status == RecvStatus::kClosed) break;
          mine.push_back(*r.value);
        }
        received.Add(mine);
      });
    }
    // Close once real traffic has flowed, from its own thread.
    threads.emplace_back([&] {
      while (accepted_count.load() < 2000) std::this_thread::yield();
      EXPECT_TRUE(ch->Close());
    });
    for (auto& t : threads) t.join();
    // Every value accepted before the close must be received exactly once.
    EXPECT_EQ(received.Sorted(), accepted.Sorted());
    EXPECT_EQ(ch->TryOffer(1), OfferResult::kClosed);
  }
}

TEST(ChannelContention, CancelRacesReceiveAndSend) {
  for (int round = 0; round < 20; ++round) {
    auto ch = MakeChannel<uint64_t>(4);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Ledger sent;
    Ledger received;
    std::atomic<uint64_t> sent_count{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < 4; ++p) {
      threads.emplace_back([&, p, c = ctx] {
        std::vector<uint64_t> mine;
        for (uint64_t i = 0;; ++i) {
          const uint64_t v = (static_cast<uint64_t>(p) << 32) | i;
          // Send fails once the shared context is canceled, which ends the producer; a value is
          // recorded only when Send accepted it.
          if (!ch->Send(c, v)) break;
          mine.push_back(v);
          sent_count.fetch_add(1);
        }
        sent.Add(mine);
      });
    }
    for (int r = 0; r < 2; ++r) {
      threads.emplace_back([&, c = ctx] {
        std::vector<uint64_t> mine;
        for (;;) {
          auto res = ch->Receive(c);
          // Receivers stop at kCanceled even with values still buffered.
          if (res.status == RecvStatus::kCanceled) break;
          mine.push_back(*res.value);
        }
        received.Add(mine);
      });
    }
    threads.emplace_back([&, cancel = cancel] {
      while (sent_count.load() < 1000) std::this_thread::yield();
      cancel();
    });
    for (auto& t : threads) t.join();
    // TryReceive takes no context, so it drains what the canceled receivers left before the
    // ledgers are compared.
    std::vector<uint64_t> left;
    while (auto v = ch->TryReceive()) left.push_back(*v);
    received.Add(left);
    EXPECT_EQ(received.Sorted(), sent.Sorted());
  }
}

}  // namespace
}  // namespace quendra::base
