/*
 * Tests WaitGroup, a counter of outstanding work. Go runs a task on a new thread and counts it
 * until the task ends, Add and Done move the counter by hand, Wait and WaitFor block until it
 * reaches zero, and the destructor joins threads still running.
 */
#include "base/waitgroup.h"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace quendra::base {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroup, ManyGoCallsAllFinishBeforeWaitReturns) {
  WaitGroup wg;
  std::atomic<int> ran{0};
  for (int i = 0; i < 300; ++i) {
    wg.Go([&] { ran.fetch_add(1); });
  }
  wg.Wait();
  EXPECT_EQ(ran.load(), 300);
  // Reusable after Wait.
  wg.Go([&] { ran.fetch_add(1); });
  wg.Wait();
  EXPECT_EQ(ran.load(), 301);
}

TEST(WaitGroup, GoFromManyThreadsAndFromTasks) {
  std::atomic<int> ran{0};
  {
    WaitGroup wg;
    std::vector<std::thread> starters;
    for (int t = 0; t < 4; ++t) {
      starters.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          wg.Go([&] {
            ran.fetch_add(1);
            wg.Go([&] { ran.fetch_add(1); });  // started before this task is Done
          });
        }
      });
    }
    for (auto& t : starters) t.join();
    wg.Wait();
    // Four starters times 25 tasks, each starting one more, make 200 runs. Each nested Go is
    // counted before its parent finishes, so Wait never sees zero in between.
    EXPECT_EQ(ran.load(), 200);
  }
}

TEST(WaitGroup, AddDoneAndWaitFor) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0ms));
  wg.Add(3);
  EXPECT_FALSE(wg.WaitFor(1ms));
  std::thread worker([&] {
    wg.Done();
    wg.Done();
    wg.Done();
  });
  EXPECT_TRUE(wg.WaitFor(1h));
  worker.join();
  // A Done that would take the counter below zero throws std::logic_error and leaves it at zero.
  EXPECT_THROW(wg.Done(), std::logic_error);
  EXPECT_TRUE(wg.WaitFor(0ms));  // the failed Done changed nothing
}

TEST(WaitGroup, DestructorJoinsRunningThreads) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> finished{false};
  std::thread opener;
  {
    WaitGroup wg;
    wg.Go([&, open] {
      open.wait();
      finished.store(true);
    });
    opener = std::thread([&] { gate.set_value(); });
  }  // no Wait: the destructor must still join
  // The destructor waited for the task blocked on the gate, which opener opened.
  EXPECT_TRUE(finished.load());
  opener.join();
}

}  // namespace
}  // namespace quendra::base
