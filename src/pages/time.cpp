/*
 * Converts between RFC 3339 text, Unix seconds and calendar fields for Time. Parsing checks the
 * fixed layout field by field, then reads an optional fraction and the offset. It turns the local
 * wall time into days and seconds and subtracts the offset, storing UTC seconds while keeping the
 * offset for display. ToCivil reverses this by adding the offset back before splitting into days.
 * FloorDiv is used wherever a value can be negative, so instants before 1970 land on the earlier
 * day.
 */
#include "pages/time.h"

#include <limits>

namespace quendra::pages {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (any year).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so the leap day falls at the end of a year; January and February
  // belong to the previous year.
  y -= m <= 2;
  // An era is a 400-year cycle of 146097 days, and subtracting 399 makes the division floor for
  // negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year: (153*mp+2)/5 gives month starts 0, 31, 61 for mp = 0, 1, 2
  // (March, April, May).
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, so the result counts from the Unix
  // epoch.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // yoe falls in 0..399; the three divisions remove the era's leap days before dividing by 365.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

// Rounds toward negative infinity: FloorDiv(-1, 86400) is -1, whereas -1 / 86400 is 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly n ASCII digits at pos; it answers false when they would run past the end or any is
// not a digit, and *out is left untouched.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

int DaysIn(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}

}  // namespace

std::optional<Time> Time::ParseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  int year, month, day, hour, minute, second;
  // A length of at least 20 lets the s[19] read below stay in range; the shortest valid form is
  // the 19 date-time characters plus "Z".
  if (s.size() < 20 || !Digits(s, 0, 4, &year) || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) ||
      s[13] != ':' || !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // Digits are weighted from 100000000 down, so ".5" gives 500000000; past the ninth digit the
    // scale is 0, and further digits are consumed but add nothing.
    int32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // Digits checks its own bounds, but s[pos + 3] needs the explicit length test before it is
    // read.
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Offsets east of UTC are positive: "+02:00" gives 7200, and local - 7200 is the UTC second.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Any text after the offset makes the whole string invalid.
  if (pos != s.size()) return std::nullopt;
  const int64_t local =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return FromUnix(local - offset, nanos, offset);
}

Time Time::FromUnix(int64_t seconds, int32_t nanos, int32_t offset_seconds) {
  Time t;
  // Nanos outside 0..999999999 carry into seconds: nanos -1 gives seconds - 1 with nanos
  // 999999999.
  t.seconds_ = seconds + FloorDiv(nanos, 1'000'000'000);
  t.nanos_ = static_cast<int32_t>(nanos - FloorDiv(nanos, 1'000'000'000) * 1'000'000'000);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromSystemClock(std::chrono::system_clock::time_point tp) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // Floor division keeps nanos non-negative for clock readings before 1970.
  return FromUnix(FloorDiv(ns, 1'000'000'000),
                  static_cast<int32_t>(ns - FloorDiv(ns, 1'000'000'000) * 1'000'000'000));
}

Time::Civil Time::ToCivil() const {
  const int64_t local = seconds_ + offset_;
  const int64_t days = FloorDiv(local, 86400);
  // secs is always in 0..86399, even for negative local times.
  const int64_t secs = local - days * 86400;
  Civil c{};
  CivilFromDays(days, &c.year, &c.month, &c.day);
  // days % 7 is negative before 1970, so 7 is added before the final modulo; day 0 gives (0 + 7 +
  // 4) % 7 = 4.
  c.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  // Both operands fit comfortably in 128 bits; clamp the result to 64.
  __extension__ using Wide = __int128;
  // The seconds difference times 1e9 can pass 64 bits, so it is computed in 128 bits and then
  // clamped.
  const Wide d =
      (static_cast<Wide>(seconds_) - other.seconds_) * 1'000'000'000 + (nanos_ - other.nanos_);
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  if (d > kMax) return std::chrono::nanoseconds(kMax);
  if (d < kMin) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

}  // namespace quendra::pages
