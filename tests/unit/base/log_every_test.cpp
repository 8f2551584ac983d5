// A line about a repeated occurrence: at most one per interval, each with
// the number of occurrences since the one before, and none left unreported.

#include "base/log_every.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log_capture.h"

namespace quendra::base {
namespace {

using std::chrono::milliseconds;

TEST(LogEvery, OneLineAnIntervalWithTheCountSinceTheLast) {
  const LogEvery::Clock::time_point t0{std::chrono::hours(1)};
  struct Step {
    const char* what;  // "count", "due" or "flush"
    int atMs;
    uint64_t reported;
  };
  const std::vector<Step> steps = {
      {"count", 0, 1},  // the first one is reported at once
      {"count", 10, 0},   {"count", 500, 0},
      {"due", 999, 0},    {"count", 1000, 3},  // a second on: the two held back and this one
      {"due", 1500, 0},                        // nothing held back
      {"count", 1600, 0}, {"due", 1999, 0},
      {"due", 2000, 1},   {"count", 2100, 0},
      {"count", 2200, 0}, {"flush", 2300, 2},  // at the end, whatever is held back
      {"flush", 2400, 0}, {"count", 2500, 0},  // the flush was the last line
      {"count", 3300, 2},
  };
  LogEvery every(std::chrono::seconds(1));
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.what) + " at " + std::to_string(s.atMs) + " ms");
    const auto now = t0 + milliseconds(s.atMs);
    const std::string what = s.what;
    const uint64_t got = what == "count" ? every.Count(now)
                         : what == "due" ? every.Due(now)
                                         : every.Flush(now);
    EXPECT_EQ(got, s.reported);
  }
}

// The line shows the latest occurrence and how many it stands for; what is
// held back when the program ends is written by the flush of every kind.
TEST(LogLineEvery, TheLatestTextWithTheCountAndTheRestAtTheFlush) {
  const LogLineEvery::Clock::time_point t0{std::chrono::hours(1)};
  LogCapture logs;
  LogLineEvery refusals;
  LogLineEvery quiet;  // nothing noted: flushes nothing
  LogLineEvery custom([](const std::string& last, uint64_t n) { Log("refused {} ({})", n, last); });
  refusals.Note("refused a", t0);
  refusals.Note("refused b", t0 + milliseconds(10));
  refusals.Note("refused c", t0 + milliseconds(500));
  custom.Note("x", t0);
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"refused a", "refused 1 (x)"}));
  refusals.Note("refused d", t0 + milliseconds(1000));
  refusals.Note("refused e", t0 + milliseconds(1100));
  custom.Note("y", t0 + milliseconds(20));
  custom.Note("z", t0 + milliseconds(30));
  FlushLogLines();
  // The order of the kinds in the flush is not fixed.
  std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "refused d (3 since the last such line)");
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 3, lines.end()),
              ::testing::UnorderedElementsAre("refused e", "refused 2 (z)"));
  FlushLogLines();  // nothing held back any more
  EXPECT_EQ(logs.Lines().size(), 5u);
}

// A kind that is gone is no longer flushed.
TEST(LogLineEvery, AKindThatEndedIsNotFlushed) {
  LogCapture logs;
  {
    LogLineEvery gone;
    gone.Note("first");
    gone.Note("held back");
  }
  FlushLogLines();
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"first"});
}

// Progress lines: the first few numbers and then every `every`th.
TEST(LogNth, TheFirstFewThenOneInEvery) {
  struct Case {
    uint64_t every, first;
    std::vector<uint64_t> logged;  // of 1..1200
  };
  const std::vector<Case> cases = {
      {500, 3, {1, 2, 3, 500, 1000}},
      {500, 5, {1, 2, 3, 4, 5, 500, 1000}},
      {100, 3, {1, 2, 3, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200}},
  };
  for (const Case& c : cases) {
    std::vector<uint64_t> logged;
    for (uint64_t n = 1; n <= 1200; ++n) {
      if (LogNth(n, c.every, c.first)) logged.push_back(n);
    }
    EXPECT_EQ(logged, c.logged) << c.every << "/" << c.first;
  }
  EXPECT_TRUE(LogNth(3, 500));  // three by default
  EXPECT_FALSE(LogNth(4, 500));
}

}  // namespace
}  // namespace quendra::base
