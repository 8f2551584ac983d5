/*
 * Tests cancellation contexts: one shared background root that never ends, and children made by
 * WithCancel, WithDeadline and WithTimeout that end by cancel or by deadline. The tests check that
 * an ending spreads down the tree but never up. They check that each context ends once and keeps
 * its first reason, and that OnDone callbacks run once, or at once when registered late. They
 * check that deadlines fire with nobody polling and wake blocked waiters, and that ended or
 * dropped children leave no registration on their parent. The concurrency tests race cancels,
 * registrations and child creation across threads, then check every node.
 */
#include "base/context.h"

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quendra::base {
namespace {

using namespace std::chrono_literals;

// Long enough that a hang is the only way to exceed it.
constexpr auto kHang = 30s;

// Each ContextError maps to fixed text; kNone maps to no text at all, and EXPECT_STREQ compares
// the characters, not the pointers.
TEST(ContextErrorText, NamesEachError) {
  struct Case {
    ContextError err;
    const char* text;
  };
  for (const Case& c :
       {Case{ContextError::kNone, ""}, Case{ContextError::kCanceled, "context canceled"},
        Case{ContextError::kDeadlineExceeded, "context deadline exceeded"}}) {
    EXPECT_STREQ(ContextErrorText(c.err), c.text);
  }
}

TEST(ContextBackground, NeverEnds) {
  ContextPtr bg = Context::Background();
  // Background hands back the same shared pointer on every call, so comparing pointers proves
  // there is one root.
  EXPECT_EQ(bg, Context::Background());
  EXPECT_FALSE(bg->Done());
  EXPECT_EQ(bg->Err(), ContextError::kNone);
  EXPECT_FALSE(bg->HasDeadline());
  EXPECT_EQ(bg->Deadline(), Clock::time_point::max());
  // WaitFor answers whether the context ended within the wait; the background never ends, so this
  // returns false after about 1ms.
  EXPECT_FALSE(bg->WaitFor(1ms));
  bool ran = false;
  bg->OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(ContextCancel, EndsOnceAndRunsCallbacksOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_FALSE(ctx->Done());
  EXPECT_FALSE(ctx->WaitFor(1ms));
  int calls = 0;
  int removed_calls = 0;
  ctx->OnDone([&] { ++calls; });
  // OnDone returns an id for RemoveCallback; removing it before the cancel means only the first
  // callback may count.
  const uint64_t id = ctx->OnDone([&] { ++removed_calls; });
  ctx->RemoveCallback(id);

  cancel();
  // A second cancel changes nothing: calls stays 1 and the reason stays kCanceled.
  cancel();
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Err(), ContextError::kCanceled);
  EXPECT_TRUE(ctx->WaitFor(1h));
  // On an ended context Wait returns at once instead of blocking.
  ctx->Wait();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removed_calls, 0);

  // Registered after the end: runs at once, on this thread.
  bool late = false;
  ctx->OnDone([&] { late = true; });
  EXPECT_TRUE(late);
}

TEST(ContextCancel, NullParentMeansBackground) {
  // A null parent acts as Background, so the child still ends only by its own cancel.
  auto [ctx, cancel] = WithCancel(nullptr);
  EXPECT_FALSE(ctx->Done());
  cancel();
  EXPECT_EQ(ctx->Err(), ContextError::kCanceled);
}

// Tree: root has a and b; a has a1 and a2. Cancelling a1 leaves a and a2 running. Cancelling a
// ends a2 with kCanceled, although a2's own deadline is an hour away. Neither root nor b ends
// until root is cancelled.
TEST(ContextTree, ParentEndsChildrenButNotTheOtherWay) {
  auto root = WithCancel(Context::Background());
  auto a = WithCancel(root.ctx);
  auto b = WithCancel(root.ctx);
  auto a1 = WithCancel(a.ctx);
  auto a2 = WithTimeout(a.ctx, 1h);

  a1.cancel();
  EXPECT_TRUE(a1.ctx->Done());
  EXPECT_FALSE(a.ctx->Done());
  EXPECT_FALSE(a2.ctx->Done());

  a.cancel();
  EXPECT_TRUE(a2.ctx->Done());
  EXPECT_EQ(a2.ctx->Err(), ContextError::kCanceled);
  EXPECT_FALSE(root.ctx->Done());
  EXPECT_FALSE(b.ctx->Done());

  root.cancel();
  EXPECT_EQ(b.ctx->Err(), ContextError::kCanceled);
}

TEST(ContextTree, ChildOfEndedParentIsBornEnded) {
  // A negative timeout puts the deadline in the past, so the parent is already ended when it is
  // made.
  auto parent = WithTimeout(Context::Background(), -1s);
  EXPECT_EQ(parent.ctx->Err(), ContextError::kDeadlineExceeded);
  // Children made after the parent ended start ended and take the parent's reason,
  // kDeadlineExceeded, even a WithTimeout child with its own hour.
  auto child = WithCancel(parent.ctx);
  EXPECT_EQ(child.ctx->Err(), ContextError::kDeadlineExceeded);
  auto grandchild = WithTimeout(child.ctx, 1h);
  EXPECT_EQ(grandchild.ctx->Err(), ContextError::kDeadlineExceeded);
}

// Each child registers with the parent. The 1000 cancelled children and the 1000 dropped unended
// ones must all unregister, or the count below would be 2001 instead of 1.
TEST(ContextTree, EndedAndDestroyedChildrenLeaveTheParent) {
  auto parent = WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    auto child = WithCancel(parent.ctx);
    child.cancel();
  }
  for (int i = 0; i < 1000; ++i) {
    auto child = WithTimeout(parent.ctx, 1h);  // dropped without cancel
  }
  auto kept = WithCancel(parent.ctx);
  // The count of registrations the parent holds; one live child shows as 1, so child links are
  // counted here.
  EXPECT_EQ(detail::CallbackCountForTesting(parent.ctx), 1u);
  kept.cancel();
  EXPECT_EQ(detail::CallbackCountForTesting(parent.ctx), 0u);
}

// Cases (parent, child, expected): 1h/2h gives the parent's 1h, 2h/1h gives the child's own 1h,
// and equal values give 1h. A plain WithCancel grandchild reports the same inherited deadline.
TEST(ContextDeadline, ChildTakesTheEarlierDeadline) {
  const Clock::time_point now = Clock::now();
  struct Case {
    Clock::duration parent;
    Clock::duration child;
    Clock::duration want;
  };
  for (const Case& c : {Case{1h, 2h, 1h}, Case{2h, 1h, 1h}, Case{1h, 1h, 1h}}) {
    auto parent = WithDeadline(Context::Background(), now + c.parent);
    auto child = WithDeadline(parent.ctx, now + c.child);
    EXPECT_TRUE(child.ctx->HasDeadline());
    EXPECT_EQ(child.ctx->Deadline(), now + c.want);
    auto plain = WithCancel(child.ctx);
    EXPECT_EQ(plain.ctx->Deadline(), now + c.want);
  }
}

TEST(ContextDeadline, PassedDeadlineEndsAtOnce) {
  // A deadline already past ends the context when it is made, with kDeadlineExceeded.
  auto ctx = WithDeadline(Context::Background(), Clock::now() - 1ms);
  EXPECT_TRUE(ctx.ctx->Done());
  EXPECT_EQ(ctx.ctx->Err(), ContextError::kDeadlineExceeded);
  ctx.cancel();  // does not change the reason
  EXPECT_EQ(ctx.ctx->Err(), ContextError::kDeadlineExceeded);
}

TEST(ContextDeadline, CallbacksFireWithoutAnyonePolling) {
  // Nobody calls Done or waits on these contexts: only the timer can end them.
  auto parent = WithTimeout(Context::Background(), 20ms);
  auto child = WithCancel(parent.ctx);
  // own ends at 10ms and parent at 20ms. child has no deadline of its own, so it can end only
  // through parent's timer.
  auto own = WithTimeout(Context::Background(), 10ms);
  std::promise<void> parent_done, child_done, own_done;
  parent.ctx->OnDone([&] { parent_done.set_value(); });
  child.ctx->OnDone([&] { child_done.set_value(); });
  own.ctx->OnDone([&] { own_done.set_value(); });
  // Each callback must run within kHang. A deadline the timer misses shows up as a failed wait,
  // not as a test that hangs forever.
  for (auto* p : {&parent_done, &child_done, &own_done}) {
    ASSERT_EQ(p->get_future().wait_for(kHang), std::future_status::ready);
  }
  EXPECT_EQ(child.ctx->Err(), ContextError::kDeadlineExceeded);
  EXPECT_EQ(own.ctx->Err(), ContextError::kDeadlineExceeded);
}

// The timer thread keeps its wake-up for a deadline that was cancelled
// meanwhile: deadlines set after it, before or beyond that wake-up, still
// fire without anyone polling.
TEST(ContextDeadline, DeadlinesAfterACancelledOneStillFire) {
  // 10ms falls before the cancelled 30ms wake-up and 60ms after it, so both orders against the
  // kept wake-up are covered.
  for (const Clock::duration later : {Clock::duration(10ms), Clock::duration(60ms)}) {
    auto first = WithTimeout(Context::Background(), 30ms);
    first.cancel();
    auto next = WithTimeout(Context::Background(), later);
    std::promise<void> done;
    next.ctx->OnDone([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(next.ctx->Err(), ContextError::kDeadlineExceeded);
  }
}

TEST(ContextDeadline, WakesBlockedWaiters) {
  auto ctx = WithTimeout(Context::Background(), 20ms);
  auto child = WithCancel(ctx.ctx);
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i) {
    // Even-numbered threads block in Wait on the child, and odd ones in WaitFor(1h) on the parent.
    // Nothing cancels, so join returns only if the 20ms deadline wakes the waiters of both
    // contexts.
    waiters.emplace_back([&, i] {
      if (i % 2 == 0) {
        child.ctx->Wait();
      } else {
        EXPECT_TRUE(ctx.ctx->WaitFor(1h));
      }
      woke.fetch_add(1);
    });
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 4);
  EXPECT_EQ(ctx.ctx->Err(), ContextError::kDeadlineExceeded);
  EXPECT_EQ(child.ctx->Err(), ContextError::kDeadlineExceeded);
}

TEST(ContextDeadline, WaitUntilAnswersFalseWhenTheTimeComesFirst) {
  auto ctx = WithTimeout(Context::Background(), 1h);
  // WaitUntil returns false when its time point comes before the context ends, and it leaves the
  // context running.
  EXPECT_FALSE(ctx.ctx->WaitUntil(Clock::now() + 1ms));
  EXPECT_FALSE(ctx.ctx->Done());
}

TEST(ContextCallbacks, MayCancelOtherContextsAndTouchTheirOwn) {
  // Would deadlock if callbacks ran under a context's lock.
  auto a = WithCancel(Context::Background());
  auto b = WithCancel(Context::Background());
  bool a_inner = false;
  // Runs while a ends. It cancels b, registers on the ended a (which runs at once and sets
  // a_inner), removes an id OnDone never issued, and makes a child, which starts ended.
  a.ctx->OnDone([&] {
    b.cancel();
    a.ctx->OnDone([&] { a_inner = true; });
    a.ctx->RemoveCallback(12345);
    auto child = WithCancel(a.ctx);
    EXPECT_TRUE(child.ctx->Done());
  });
  // b's callback cancels a again while a is still running its callbacks; this must return without
  // running a's callback twice.
  b.ctx->OnDone([&] { a.cancel(); });  // a cycle back to a, already ending
  a.cancel();
  EXPECT_TRUE(b.ctx->Done());
  EXPECT_TRUE(a_inner);
}

TEST(ContextConcurrency, TreeCancelledFromManyThreads) {
  for (int round = 0; round < 20; ++round) {
    auto root = WithCancel(Context::Background());
    std::vector<CancelableContext> nodes{root};
    for (int i = 1; i < 200; ++i) {
      // Node i hangs under node (i-1)/3, so each node has up to three children: nodes 1–3 sit
      // under root and 4–6 under node 1. Every fourth node is a WithTimeout.
      const auto& parent = nodes[static_cast<size_t>(i - 1) / 3];
      nodes.push_back(i % 4 == 0 ? WithTimeout(parent.ctx, 1h) : WithCancel(parent.ctx));
    }
    // One atomic counter per node. The vector is sized once, because atomics cannot be moved by a
    // resize.
    std::vector<std::atomic<int>> calls(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      nodes[i].ctx->OnDone([&calls, i] { calls[i].fetch_add(1); });
    }
    // Every thread spins on go, so all start their random steps together and overlap as much as
    // possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        // Seeded from round and thread, so a failing run can be repeated.
        std::mt19937 rng(static_cast<unsigned>(round * 10 + t));
        while (!go.load()) std::this_thread::yield();
        for (int k = 0; k < 40; ++k) {
          const auto& n = nodes[rng() % nodes.size()];
          // One step in three registers an empty callback, racing registration against cancels on
          // the same nodes; the other steps cancel random nodes.
          if (k % 3 == 0) {
            n.ctx->OnDone([] {});
          } else {
            n.cancel();
          }
        }
        // Thread 0 cancels the root last, so every node ends whichever nodes were picked; each
        // counter must then read exactly 1.
        if (t == 0) root.cancel();
      });
    }
    go.store(true);
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < nodes.size(); ++i) {
      EXPECT_TRUE(nodes[i].ctx->Done()) << i;
      EXPECT_EQ(calls[i].load(), 1) << i;
    }
  }
}

TEST(ContextConcurrency, ChildrenCreatedWhileTheParentIsCancelled) {
  for (int round = 0; round < 50; ++round) {
    auto parent = WithCancel(Context::Background());
    // Each creator thread appends only to its own list, so the lists need no lock.
    std::vector<std::vector<CancelableContext>> made(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < made.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) made[t].push_back(WithCancel(parent.ctx));
      });
    }
    // Cancels while four threads are still making children, so children are born both before and
    // after the parent ends.
    threads.emplace_back([&] { parent.cancel(); });
    for (auto& t : threads) t.join();
    for (const auto& list : made) {
      // Every child must end with kCanceled, whether it was registered before the cancel or born
      // ended after it.
      for (const auto& child : list) ASSERT_EQ(child.ctx->Err(), ContextError::kCanceled);
    }
    // No child may stay registered on the cancelled parent, whichever side of the race it landed
    // on.
    EXPECT_EQ(detail::CallbackCountForTesting(parent.ctx), 0u);
  }
}

}  // namespace
}  // namespace quendra::base
