// Formatting helpers and the time type.
#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "pages/format.h"
#include "pages/path_segment.h"
#include "pages/time.h"

namespace quendra::pages {
namespace {

using namespace std::chrono_literals;

// A string that does not parse records a failure and yields the zero Time, so the remaining checks
// still run.
Time At(std::string_view rfc3339) {
  auto t = Time::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time());
}

// Only the first byte is looked at, and only a..z is upper-cased; a multi-byte first character
// comes back unchanged.
TEST(CapitalizeFirst, OnlyALowerCaseAsciiLetterChanges) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"demo", "Demo"},
      {"discovery", "Discovery"},
      {"", ""},
      {"Demo", "Demo"},
      {"z", "Z"},
      // Anything but a..z keeps its first byte (a blind "minus 32" would turn
      // "{" into "[" and break the first byte of a UTF-8 letter).
      {"{x", "{x"},
      {"1st", "1st"},
      {"\xc3\xa9"
       "cran",
       "\xc3\xa9"
       "cran"},
      {" pricing", " pricing"},
  };
  for (const auto& c : cases) EXPECT_EQ(capitalizeFirst(c.in), c.want) << c.in;
}

// Nanoseconds below a second are dropped (59.9 s gives "59s") and minutes never roll over into
// hours: 3 h gives "180m 0s". From one minute on, the seconds are shown even when they are 0.
TEST(FormatDuration, WholeMinutesAndSeconds) {
  const struct {
    std::chrono::nanoseconds in;
    std::string_view want;
  } cases[] = {
      {0s, "0s"},     {42s, "42s"},           {59900ms, "59s"}, {60s, "1m 0s"},
      {61s, "1m 1s"}, {95min + 7s, "95m 7s"}, {3h, "180m 0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want) << c.in.count();
}

// Milliseconds are dropped, seconds are padded to two digits and minutes are unbounded: 61500 ms
// gives "1:01", 62 min 5 s gives "62:05".
TEST(FormatTimestamp, MinutesAndTwoDigitSeconds) {
  const struct {
    int64_t ms;
    std::string_view want;
  } cases[] = {
      {0, "0:00"},      {999, "0:00"},    {5000, "0:05"},
      {59'999, "0:59"}, {61'500, "1:01"}, {62 * 60'000 + 5000, "62:05"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTimestamp(c.ms), c.want) << c.ms;
}

// The wall clock is shown in the offset written in the input, neither UTC nor the machine's zone;
// seconds and fractions are cut, not rounded, so 23:30:59 shows as 23:30.
TEST(FormatDateTime, InTheTimesOwnOffset) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"2026-03-03T14:05:00Z", "Tuesday, 3 March 2026 at 14:05"},
      // 04:30 UTC on the 4th, but shown where it was sent from.
      {"2026-03-03T23:30:59-05:00", "Tuesday, 3 March 2026 at 23:30"},
      {"2026-03-04T01:15:00+05:30", "Wednesday, 4 March 2026 at 01:15"},
      {"2024-02-29T09:07:00.123456Z", "Thursday, 29 February 2024 at 09:07"},
      {"0001-01-01T00:00:00Z", "Monday, 1 January 0001 at 00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDateTime(At(c.in)), c.want) << c.in;
  // A missing timestamp (the zero time) is year 1.
  EXPECT_EQ(formatDateTime(Time()), "Monday, 1 January 0001 at 00:00");
}

// Only full RFC 3339 passes: upper-case T and Z, seconds present, an offset with a colon, digits
// after a dot, nothing before or after. Calendar dates are checked, leap years included, and hour
// 24 and second 60 are refused.
TEST(TimeParse, AcceptsRfc3339Only) {
  const std::string_view bad[] = {
      "",
      "2026-03-03",
      "2026-03-03 14:05:00Z",
      "2026-03-03t14:05:00Z",
      "2026-03-03T14:05:00z",
      "2026-03-03T14:05:00",
      "2026-02-29T00:00:00Z",  // not a leap year
      "2026-04-31T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-03-03T24:00:00Z",
      "2026-03-03T14:05:60Z",
      "2026-03-03T14:05:00.Z",
      "2026-03-03T14:05:00+0500",
      "2026-03-03T14:05:00+05:00 ",
      "\"2026-03-03T14:05:00Z\"",
  };
  for (std::string_view s : bad) EXPECT_FALSE(Time::ParseRFC3339(s).has_value()) << s;

  const Time t = At("2026-03-03T14:05:06.5+02:00");
  // The +02:00 offset is kept for display while UnixSeconds names the instant two hours earlier in
  // UTC; ".5" becomes 500,000,000 nanoseconds.
  EXPECT_EQ(t.OffsetSeconds(), 7200);
  EXPECT_EQ(t.UnixSeconds(), At("2026-03-03T12:05:06Z").UnixSeconds());
  EXPECT_EQ(t.Nanos(), 500'000'000);
  EXPECT_TRUE(At("0001-01-01T00:00:00Z").IsZero());
}

// 14:05:00 minus 13:04:30.5 is 1 h 0 min 29.5 s. The zero time is so far away that the gap does
// not fit in signed 64-bit nanoseconds, so it clamps to max or min by sign.
TEST(TimeSub, SaturatesFarApart) {
  EXPECT_EQ(At("2026-03-03T14:05:00Z").Sub(At("2026-03-03T13:04:30.5Z")), 1h + 29s + 500ms);
  EXPECT_EQ(At("2026-03-03T14:05:00Z").Sub(Time()), std::chrono::nanoseconds::max());
  EXPECT_EQ(Time().Sub(At("2026-03-03T14:05:00Z")), std::chrono::nanoseconds::min());
}

// Below 60 s, and for future times, it is "Just now"; then whole minutes, whole hours, "Yesterday"
// from 24 h to under 48 h, whole days up to under 168 h, and a short date from seven days on.
TEST(FormatRelativeTime, ByAgeWithInjectedNow) {
  const Time now = At("2026-03-10T12:00:00Z");
  const struct {
    std::chrono::seconds age;
    std::string_view want;
  } cases[] = {
      {-10s, "Just now"},  // a time in the future
      {0s, "Just now"},
      {59s, "Just now"},
      {60s, "1 minute ago"},
      {90s, "1 minute ago"},
      {120s, "2 minutes ago"},
      {59min + 59s, "59 minutes ago"},
      {1h, "1 hour ago"},
      {2h - 1s, "1 hour ago"},
      {23h + 59min, "23 hours ago"},
      {24h, "Yesterday"},
      {47h, "Yesterday"},
      {48h, "2 days ago"},
      {167h + 59min, "6 days ago"},
      {168h, "Mar 3, 2026"},
      {8 * 24h, "Mar 2, 2026"},
  };
  for (const auto& c : cases) {
    const Time t = Time::FromUnix(now.UnixSeconds() - c.age.count());
    EXPECT_EQ(formatRelativeTime(t, now), c.want) << c.age.count();
  }
  // Older dates are shown in the time's own offset: 04:30 UTC on Jan 3 was
  // still Jan 2 where it was sent.
  EXPECT_EQ(formatRelativeTime(At("2026-01-02T23:30:00-05:00"), now), "Jan 2, 2026");
  // The zero time falls in the oldest branch and shows year 0001.
  EXPECT_EQ(formatRelativeTime(Time(), now), "Jan 1, 0001");
}

// pluralize gives "" only for 1. getCallTitle keeps a non-empty title; otherwise a known type,
// matched case-sensitively, becomes "<Type> Call", and anything else just "Call".
TEST(DashboardHelpers, PluralizeAndTitles) {
  EXPECT_EQ(pluralize(1), "");
  EXPECT_EQ(pluralize(0), "s");
  EXPECT_EQ(pluralize(3), "s");
  const struct {
    std::string_view title, type, want;
  } cases[] = {
      {"Acme renewal", "demo", "Acme renewal"},
      {"", "discovery", "Discovery Call"},
      {"", "demo", "Demo Call"},
      {"", "pricing", "Pricing Call"},
      {"", "Demo", "Call"},
      {"", "", "Call"},
  };
  for (const auto& c : cases) {
    Call call;
    call.title = c.title;
    call.call_type = c.type;
    EXPECT_EQ(getCallTitle(call), c.want) << c.type;
  }
}

// The first character of the name plus the character right after the first space, whatever it is;
// whole UTF-8 characters are kept, case is unchanged, and an empty name gives "?". "Ada King
// Lovelace" gives "AK".
TEST(GetInitials, FirstCharactersOfTheFirstTwoWords) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", "?"},
      {"Ada", "A"},
      {"Ada Lovelace", "AL"},
      {"Ada King Lovelace", "AK"},
      {"Ada ", "A"},
      {"Ada  Lovelace", "A "},
      {"ada lovelace", "al"},
      {"Émile Zola", "ÉZ"},
      {"李 小龙", "李小"},
      {"a@b.com", "a"},
      {" x", " x"},  // the scan starts at the first character itself
  };
  for (const auto& c : cases) EXPECT_EQ(getInitials(c.in), c.want) << c.in;
}

// Bytes that start no valid character each come out as U+FFFD, so the
// initials are valid UTF-8 whatever the name holds.
TEST(GetInitials, InvalidBytesBecomeReplacementCharacters) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"\xF5\x80\x80 Zola", "\uFFFDZ"},  // lead bytes past F4
      {"\xFF\xBF\xBF\xBF", "\uFFFD"},
      {"Ada \xF8\x88\x80\x80\x80", "A\uFFFD"},
      {"\xE0\x80\xAF x", "\uFFFDx"},      // over-long form of "/"
      {"\xED\xA0\x80 y", "\uFFFDy"},      // a surrogate
      {"\xF4\x90\x80\x80 z", "\uFFFDz"},  // beyond U+10FFFF
      {"\xC3", "\uFFFD"},                 // cut short
      {"Ada \xE2\x82", "A\uFFFD"},
      {"\x80 \xC0\xAF", "\uFFFD\uFFFD"},
      {"\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    const std::string got = getInitials(c.in);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.in);
    // Decodes the output one character at a time to check that every character in it is valid
    // UTF-8.
    for (std::size_t i = 0; i < got.size();) {
      const base::Rune r = base::DecodeRune(got, i);
      EXPECT_TRUE(r.valid) << ::testing::PrintToString(c.in) << " at byte " << i;
      i += r.width;
    }
  }
}

// formatRatio gives "0" for zero and two decimals otherwise. joinItems joins with "|" and gives ""
// for no items. getPlaybookIconBg matches the three types case-sensitively and falls back to
// "bg-surface-800".
TEST(CopilotHelpers, RatioPercentAndItems) {
  EXPECT_EQ(formatRatio(0), "0");
  EXPECT_EQ(formatRatio(0.6), "0.60");
  EXPECT_EQ(formatRatio(0.35), "0.35");
  EXPECT_EQ(formatRatio(0.5), "0.50");
  const struct {
    double in;
    std::string_view want;
  } percents[] = {
      {0.35, "35%"},  {0.5, "50%"},   {0.6, "60%"},
      {0, "0%"},      {0.125, "12%"},  // exactly 12.5: halves go to even
      {0.375, "38%"},                  // exactly 37.5
      {0.42, "42%"},  {1, "100%"},
  };
  for (const auto& c : percents) EXPECT_EQ(formatPercent(c.in), c.want) << c.in;
  EXPECT_EQ(joinItems({}), "");
  EXPECT_EQ(joinItems({"a", "b|c", "d"}), "a|b|c|d");
  EXPECT_EQ(getPlaybookIconBg("discovery"), "bg-blue-500/10");
  EXPECT_EQ(getPlaybookIconBg("demo"), "bg-purple-500/10");
  EXPECT_EQ(getPlaybookIconBg("pricing"), "bg-green-500/10");
  EXPECT_EQ(getPlaybookIconBg("Demo"), "bg-surface-800");
}

// Letters, digits and "-_.~" pass through; every other byte, including each UTF-8 byte, becomes
// %XX with upper-case hex. Only a whole "." or ".." is encoded; "..." and ".a" stay as they are.
TEST(PathSegment, IdStaysOneSegment) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"c0ffee-42_x.y~z", "c0ffee-42_x.y~z"},
      {"a/b", "a%2Fb"},
      {"../../api/auth/session", "..%2F..%2Fapi%2Fauth%2Fsession"},
      {"x?y=1#f", "x%3Fy%3D1%23f"},
      {"a b%", "a%20b%25"},
      {"é", "%C3%A9"},
      // Dot segments would be resolved away by whoever reads the path.
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {".a", ".a"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathSegment(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quendra::pages
