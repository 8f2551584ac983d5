#include "signal_watch.h"

#include <atomic>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"

namespace quendra::app {
namespace {

// Each test runs in its own process (one ctest entry per case), so blocking
// the signals here affects nothing else.

TEST(SignalWatch, SignalToTheProcessFiresOnceWhicheverThreadGetsIt) {
  SignalWatch::CatchSignals();
  // A thread started after the mask is set inherits it: the kernel may pick
  // any thread for a process-directed signal, and none of them may die of it.
  std::thread other([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  std::atomic<int> fired{0};
  std::atomic<int> got{-1};
  SignalWatch watch;
  ASSERT_TRUE(watch.Start([&](int signo) {
    got = signo;
    fired++;
  }));
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(watch.WaitFired(), SIGTERM);
  watch.Stop();
  other.join();
  EXPECT_EQ(got.load(), SIGTERM);
  EXPECT_EQ(fired.load(), 1);
}

// Ctrl+C, and the closing of the terminal that runs the program.
TEST(SignalWatch, SigintAndSighupAreWatchedToo) {
  SignalWatch::CatchSignals();
  for (int signo : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(signo);
    SignalWatch watch;
    ASSERT_TRUE(watch.Start(nullptr));
    ASSERT_EQ(kill(getpid(), signo), 0);
    EXPECT_EQ(watch.WaitFired(), signo);
  }
}

// A program started with SIGHUP ignored (under nohup) is meant to outlive
// its terminal: the watch leaves SIGHUP ignored.
TEST(SignalWatch, AnIgnoredSighupStaysIgnored) {
  ASSERT_NE(std::signal(SIGHUP, SIG_IGN), SIG_ERR);
  SignalWatch::CatchSignals();
  SignalWatch watch;
  ASSERT_TRUE(watch.Start(nullptr));
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGHUP, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  // Delivered before kill() returns: had it been caught, it would be the one
  // the watch reports.
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(watch.WaitFired(), SIGTERM);
}

TEST(SignalWatch, StopFiresWithZeroAndReturnsAfterTheCallback) {
  SignalWatch::CatchSignals();
  std::atomic<bool> done{false};
  SignalWatch watch;
  ASSERT_TRUE(watch.Start([&](int signo) {
    EXPECT_EQ(signo, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    done = true;
  }));
  watch.Stop();
  EXPECT_TRUE(done.load()) << "Stop must not return before the callback finished";
  EXPECT_EQ(watch.WaitFired(), 0);
  watch.Stop();  // idempotent
}

// Until the watch starts (the end of start-up) the signals keep their usual
// effect: one that arrives during start-up ends the process at once instead
// of waiting for the watch.
TEST(SignalWatchDeathTest, SignalBeforeTheWatchStartsEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signo);
    EXPECT_EXIT(
        {
          SignalWatch::CatchSignals();
          kill(getpid(), signo);
          // Held for a watch, the signal would fire it here instead.
          SignalWatch watch;
          if (!watch.Start(nullptr)) std::exit(3);
          std::exit(watch.WaitFired() == signo ? 4 : 5);
        },
        ::testing::KilledBySignal(signo), "");
  }
}

// In a death test's process: starts a watch and ends it, fired by `first`
// (with `behind`, when not 0, sent right after it, before the watch has read
// the first) or stopped when `first` is 0; then sends `after` and exits 0 if
// that did not end the process.
void EndTheWatchThenSend(int first, int behind, int after) {
  SignalWatch::CatchSignals();
  SignalWatch watch;
  if (!watch.Start(nullptr)) std::exit(3);
  if (first != 0) {
    kill(getpid(), first);
    if (behind != 0) kill(getpid(), behind);
    if (watch.WaitFired() != first) std::exit(4);
  }
  watch.Stop();
  kill(getpid(), after);
  std::exit(0);
}

// Once the watch has fired or stopped nobody reads what the handler records:
// a second Ctrl+C during a slow teardown must end the process as it would
// without us, also after a hang-up. (kill() to ourselves delivers before it
// returns.)
TEST(SignalWatchDeathTest, SignalAfterTheWatchEndedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    int first;   // the signal that fires the watch; 0: the watch is stopped instead
    int second;  // arrives during the teardown
  };
  for (const Case& c :
       {Case{"fired by SIGINT", SIGINT, SIGINT}, Case{"fired by SIGTERM", SIGTERM, SIGINT},
        Case{"fired by SIGHUP, then SIGINT", SIGHUP, SIGINT},
        Case{"fired by SIGHUP, then SIGTERM", SIGHUP, SIGTERM},
        Case{"stopped, then SIGTERM", 0, SIGTERM}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(EndTheWatchThenSend(c.first, 0, c.second), ::testing::KilledBySignal(c.second), "");
  }
}

// The second Ctrl+C or SIGTERM ends the process as it would without us, but
// the log lines queued before it still come out (the end waits for them,
// for a bounded time), the last one too.
TEST(SignalWatchDeathTest, SignalAfterTheWatchEndedLeavesTheLogWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    EXPECT_EXIT(
        {
          SignalWatch::CatchSignals();
          SignalWatch watch;
          if (!watch.Start(nullptr)) std::exit(3);
          watch.Stop();
          for (int i = 1; i <= 2000; ++i) base::Log("teardown line {}", i);
          kill(getpid(), signo);
          std::exit(0);
        },
        ::testing::KilledBySignal(signo), "teardown line 1999\n[^\n]* teardown line 2000\n$");
  }
}

// A closing terminal sends SIGHUP more than once: the shell passes its own on
// to its jobs, and the kernel sends another when the shell exits. The first
// ends the program in order; the others must not cut that end short, whether
// they reach the handler before the watch has read the first (sent back to
// back, they usually do) or after. After a first Ctrl+C or SIGTERM, or once
// the watch is stopped, a hang-up lets the end under way go on too.
TEST(SignalWatchDeathTest, MoreHangUpsLetTheEndGoOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    int first;  // fires the watch; 0: the watch is stopped instead
  };
  for (const Case& c : {Case{"fired by SIGHUP", SIGHUP}, Case{"fired by SIGINT", SIGINT},
                        Case{"fired by SIGTERM", SIGTERM}, Case{"stopped", 0}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(EndTheWatchThenSend(c.first, SIGHUP, SIGHUP), ::testing::ExitedWithCode(0), "");
  }
}

TEST(SignalWatch, ANewWatchCatchesAgainAfterAnEarlierOneEnded) {
  SignalWatch::CatchSignals();
  {
    SignalWatch first;
    ASSERT_TRUE(first.Start(nullptr));
    first.Stop();
  }
  SignalWatch second;
  ASSERT_TRUE(second.Start(nullptr));
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(second.WaitFired(), SIGTERM);
}

}  // namespace
}  // namespace quendra::app
