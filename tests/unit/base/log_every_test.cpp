// A line about a repeated occurrence: at most one per interval, each with
// the number of occurrences since the one before, and none left unreported.

#include "base/log_every.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quendra::base {
namespace {

using std::chrono::milliseconds;

TEST(LogEvery, OneLineAnIntervalWithTheCountSinceTheLast) {
  const LogEvery::Clock::time_point t0{std::chrono::hours(1)};
  struct Step {
    const char* what;  // "count", "due", "flush" or "reset"
    int atMs;
    uint64_t reported;
  };
  const std::vector<Step> steps = {
      {"count", 0, 1},     // the first one is reported at once
      {"count", 10, 0},    {"count", 500, 0}, {"due", 999, 0},
      {"count", 1000, 3},  // a second on: the two held back and this one
      {"due", 1500, 0},    // nothing held back
      {"count", 1600, 0},  {"due", 1999, 0},  {"due", 2000, 1},
      {"count", 2100, 0},  {"count", 2200, 0},
      {"flush", 2300, 2},  // at the end, whatever is held back
      {"flush", 2400, 0},  {"count", 2500, 0},  // the flush was the last line
      {"count", 3300, 2},
      {"count", 3400, 0},  {"reset", 3500, 0},  // a reset forgets the one held back
      {"count", 3600, 1},  // and the next one is reported at once
      {"count", 3700, 0},
  };
  LogEvery every(std::chrono::seconds(1));
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.what) + " at " + std::to_string(s.atMs) + " ms");
    const auto now = t0 + milliseconds(s.atMs);
    const std::string what = s.what;
    uint64_t got = 0;
    if (what == "count") got = every.Count(now);
    else if (what == "due") got = every.Due(now);
    else if (what == "flush") got = every.Flush(now);
    else every.Reset();
    EXPECT_EQ(got, s.reported);
  }
}

}  // namespace
}  // namespace quendra::base
