#pragma once
// An instant together with the UTC offset it was given in. The backend sends
// RFC 3339 text; pages show it in that text's own offset, never in the
// machine's zone. The zero value is January 1 of year 1, 00:00:00 UTC (a
// missing timestamp), which the formatters show like any other date.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quendra::pages {

class Time {
 public:
  // The zero time.
  Time() = default;

  // Parses RFC 3339 ("2026-03-03T14:05:00Z", "...+02:00", fractions of a
  // second allowed); nullopt when the text is not valid.
  static std::optional<Time> ParseRFC3339(std::string_view text);
  // From seconds and nanoseconds since 1970-01-01T00:00:00Z, shown at
  // `offset_seconds` east of UTC.
  static Time FromUnix(int64_t seconds, int32_t nanos = 0, int32_t offset_seconds = 0);
  // A clock reading, shown in UTC.
  static Time FromSystemClock(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return seconds_ == kZeroUnix && nanos_ == 0; }
  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }
  int32_t OffsetSeconds() const { return offset_; }

  // The calendar fields in the time's own offset.
  struct Civil {
    int64_t year;
    int month;    // 1..12
    int day;      // 1..31
    int weekday;  // 0 = Sunday
    int hour, minute, second;
  };
  Civil ToCivil() const;

  // this minus other, saturated to the range of a signed 64-bit count of
  // nanoseconds (about 292 years), as the backend's own time arithmetic does.
  std::chrono::nanoseconds Sub(const Time& other) const;

  // Same instant (offsets may differ).
  bool Equal(const Time& other) const {
    return seconds_ == other.seconds_ && nanos_ == other.nanos_;
  }

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t seconds_ = kZeroUnix;
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

}  // namespace quendra::pages
