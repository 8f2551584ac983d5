// The engine's side of a frame queue: waking on a tick and taking what was
// queued since the last one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "capture/frame_queue.h"

// Counts the allocations of threads that ask for it, to show that waiting
// allocates nothing. Every form but the aligned ones is replaced, so that
// each allocation and its release come from the same allocator (the compiler
// cannot see that pairing once it inlines the replacements).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local bool g_counting = false;
thread_local size_t g_allocations = 0;

void* Allocate(std::size_t n) noexcept {
  if (g_counting) ++g_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
void* AllocateOrThrow(std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return AllocateOrThrow(n); }
void* operator new[](std::size_t n) { return AllocateOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quendra::capture {
namespace {

using namespace std::chrono_literals;

Frame Block(int16_t first, size_t n) {
  Frame f;
  for (size_t i = 0; i < n; ++i) f.samples.push_back(int16_t(first + i));
  return f;
}

TEST(DrainFrames, TakesEverythingQueuedAndSaysWhenNothingMoreComes) {
  struct Case {
    const char* name;
    int queued;
    bool close;
  };
  const Case cases[] = {
      {"open, empty", 0, false},
      {"open, a burst", 5, false},
      {"closed with frames left", 3, true},
      {"closed, empty", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameQueuePtr q = NewFrameQueue();
    for (int i = 0; i < c.queued; ++i)
      ASSERT_EQ(q->TryOffer(Block(int16_t(10 * i), 4)), base::OfferResult::kOk);
    if (c.close) q->Close();
    std::vector<Frame> out = {Block(-1, 1)};  // appended to, not replaced
    EXPECT_EQ(DrainFrames(*q, &out), c.close);
    ASSERT_EQ(out.size(), size_t(c.queued) + 1);
    for (int i = 0; i < c.queued; ++i) EXPECT_EQ(out[size_t(i) + 1].samples.front(), 10 * i);
    EXPECT_EQ(q->Size(), 0u);
  }
}

// A queue closed while a reader drains it is reported closed only once the
// frames offered before the close were all taken: a capture that stops
// right after its last block must not lose that block.
TEST(DrainFrames, NoFrameOfferedBeforeTheCloseIsLost) {
  for (int round = 0; round < 300; ++round) {
    FrameQueuePtr q = NewFrameQueue();
    std::atomic<bool> go{false};
    std::thread producer([&] {
      while (!go.load()) std::this_thread::yield();
      ASSERT_EQ(q->TryOffer(Block(int16_t(round), 1)), base::OfferResult::kOk);
      q->Close();
    });
    std::vector<Frame> got;
    go.store(true);
    while (!DrainFrames(*q, &got)) {
    }
    producer.join();
    ASSERT_EQ(got.size(), 1u) << "round " << round;
  }
}

TEST(FramePacer, CancelEndsAWait) {
  auto c = base::WithCancel(base::Context::Background());
  FramePacer pacer(std::chrono::hours(1));
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  EXPECT_FALSE(pacer.Wait(c.ctx));
  canceller.join();
  EXPECT_FALSE(pacer.Wait(c.ctx));  // and every later one
}

// A reader that fell behind gets one tick at once, not one per tick it
// missed: the next comes a whole period later.
TEST(FramePacer, MissedTicksAreDropped) {
  const auto period = 30ms;
  FramePacer pacer(period);
  const auto ctx = base::Context::Background();
  std::this_thread::sleep_for(4 * period);
  ASSERT_TRUE(pacer.Wait(ctx));
  const auto caught_up = base::Clock::now();
  ASSERT_TRUE(pacer.Wait(ctx));
  EXPECT_GE(base::Clock::now() - caught_up, period);
}

// Each wait registers nothing with the context: a reader waking 50 times a
// second would otherwise allocate at that rate for the whole session.
TEST(FramePacer, WaitingAllocatesNothing) {
  auto cancelable = base::WithCancel(base::Context::Background());
  auto timed = base::WithTimeout(base::Context::Background(), std::chrono::hours(1));
  for (const base::ContextPtr& ctx : {cancelable.ctx, timed.ctx}) {
    FramePacer pacer(1ms);
    g_allocations = 0;
    g_counting = true;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pacer.Wait(ctx));
    g_counting = false;
    EXPECT_EQ(g_allocations, 0u);
  }
  // The counter does count: a registration on the context allocates.
  g_allocations = 0;
  g_counting = true;
  const uint64_t id = cancelable.ctx->OnDone([] {});
  g_counting = false;
  cancelable.ctx->RemoveCallback(id);
  EXPECT_GT(g_allocations, 0u);
  cancelable.cancel();
  timed.cancel();
}

}  // namespace
}  // namespace quendra::capture
