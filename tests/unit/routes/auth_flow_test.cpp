// The sign-in requests in flight: random, single use, short-lived, bounded;
// and the callback address, which names our port whatever the request says.

#include "routes/auth_flow.h"

#include <chrono>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace quendra::routes {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// fn hands the store a lambda that reads now through this, so moving clock.now in a test moves the
// store's time; the FakeClock must outlive the store.
struct FakeClock {
  Clock::time_point now = Clock::time_point{} + 1h;
  AuthStateStore::Clock fn() {
    return [this] { return now; };
  }
};

TEST(AuthStates, EachStateIsGoodForOneCallback) {
  FakeClock clock;
  AuthStateStore store(clock.fn());
  auto a = store.Issue();
  auto b = store.Issue();
  ASSERT_TRUE(a && b);
  // A state is 32 lowercase hex digits, and two issues differ.
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}"))) << *a;
  EXPECT_NE(*a, *b);
  // An empty string, a well-formed state never issued, and a one-character-short prefix of a real
  // one are all refused.
  EXPECT_FALSE(store.Consume(""));
  EXPECT_FALSE(store.Consume("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(store.Consume(a->substr(0, 31)));
  EXPECT_TRUE(store.Consume(*b));  // any pending start, not only the last
  EXPECT_TRUE(store.Consume(*a));
  EXPECT_FALSE(store.Consume(*a));
  EXPECT_FALSE(store.Consume(*b));
}

// Timeline from issue of early: late at 9:00, early used at 9:59, fresh at 11:00 and used at 20:00
// (9 min old), late checked at 20:00, 11 min old, past the limit.
TEST(AuthStates, ExpireAfterTenMinutes) {
  FakeClock clock;
  AuthStateStore store(clock.fn());
  auto early = store.Issue();
  clock.now += 9min;
  auto late = store.Issue();
  clock.now += 59s;
  EXPECT_TRUE(store.Consume(*early));  // 9 min 59 s old
  clock.now += 1min + 1s;
  auto fresh = store.Issue();
  clock.now += 9min;
  EXPECT_TRUE(store.Consume(*fresh));
  EXPECT_FALSE(store.Consume(*late));  // 19 min old
}

// States are issued one second apart, so the first five are the oldest; going over kMaxPending
// drops exactly those, and the rest still work.
TEST(AuthStates, ManyStartsKeepOnlyTheNewest) {
  FakeClock clock;
  AuthStateStore store(clock.fn());
  std::vector<std::string> states;
  for (size_t i = 0; i < AuthStateStore::kMaxPending + 5; ++i) {
    states.push_back(*store.Issue());
    clock.now += 1s;
  }
  for (size_t i = 0; i < 5; ++i) EXPECT_FALSE(store.Consume(states[i])) << i;
  for (size_t i = 5; i < states.size(); ++i) EXPECT_TRUE(store.Consume(states[i])) << i;
}

// Port 0 gives the 8080 default; the final reset restores that for later tests.
TEST(CallbackAddress, NamesTheBoundPort) {
  SetLocalPort(0);
  EXPECT_EQ(CallbackURL(), "http://localhost:8080/auth/callback");
  SetLocalPort(52718);
  EXPECT_EQ(CallbackURL(), "http://localhost:52718/auth/callback");
  SetLocalPort(0);
}

}  // namespace
}  // namespace quendra::routes
