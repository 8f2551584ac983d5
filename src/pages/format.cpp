/*
 * Turns times, durations, ratios and call data into display text for the pages. Each function
 * reads only its arguments, so relative time needs the caller's now. Month and day names come from
 * two fixed tables indexed by the civil fields of a Time, and years always pass through Year.
 */
#include "pages/format.h"

#include <cstdio>

#include "base/utf8.h"

namespace quendra::pages {
namespace {

// Indexed by month - 1, so month must be 1..12; kDays is indexed by weekday with Sunday as 0.
constexpr std::string_view kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};
constexpr std::string_view kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};

// A year as four digits at least ("0001"), with a sign when negative.
std::string Year(int64_t y) {
  char buf[32];
  if (y < 0) {
    std::snprintf(buf, sizeof buf, "-%04lld", static_cast<long long>(-y));
  } else {
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
  }
  return buf;
}

}  // namespace

std::string capitalizeFirst(std::string_view s) {
  std::string out(s);
  // Call types are lower-case words; anything else keeps its first byte.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

std::string formatDateTime(const Time& t) {
  const Time::Civil c = t.ToCivil();
  char hm[8];
  std::snprintf(hm, sizeof hm, "%02d:%02d", c.hour, c.minute);
  std::string out(kDays[c.weekday]);
  out += ", ";
  // The day is written without padding, so day 3 gives "3", while hours and minutes always take
  // two digits each, as in 14:05.
  out += std::to_string(c.day);
  out += ' ';
  out += kMonths[c.month - 1];
  out += ' ';
  out += Year(c.year);
  out += " at ";
  out += hm;
  return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  // Both parts come from the same nanosecond count: 5,707 s gives 95 minutes and 5,707 % 60 = 7
  // seconds, which is "95m 7s". Under a minute, only the seconds are written.
  const int64_t minutes = ns / 60'000'000'000;
  const int64_t seconds = ns / 1'000'000'000 % 60;
  char buf[64];
  if (minutes > 0) {
    std::snprintf(buf, sizeof buf, "%lldm %llds", static_cast<long long>(minutes),
                  static_cast<long long>(seconds));
  } else {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(seconds));
  }
  return buf;
}

std::string formatTimestamp(int64_t ms) {
  // Milliseconds are truncated to whole seconds first: 3,725,400 ms gives 3,725 s, which is 62
  // minutes and 5 seconds, "62:05".
  const int64_t total = ms / 1000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(total / 60),
                static_cast<long long>(total % 60));
  return buf;
}

std::string_view pluralize(int64_t n) { return n == 1 ? "" : "s"; }

std::string formatRelativeTime(const Time& t, const Time& now) {
  using std::chrono::hours;
  using std::chrono::minutes;
  const std::chrono::nanoseconds d = now.Sub(t);
  // The limits are checked from the smallest up, so each branch sees only durations at least as
  // long as the previous limit. For example, 90 minutes gives "1 hour ago", 30 hours gives
  // "Yesterday", and 100 hours gives 100 / 24 = 4, "4 days ago".
  if (d < minutes(1)) return "Just now";
  if (d < hours(1)) {
    const auto m = std::chrono::duration_cast<minutes>(d).count();
    return m == 1 ? "1 minute ago" : std::to_string(m) + " minutes ago";
  }
  if (d < hours(24)) {
    const auto h = std::chrono::duration_cast<hours>(d).count();
    return h == 1 ? "1 hour ago" : std::to_string(h) + " hours ago";
  }
  if (d < hours(48)) return "Yesterday";
  if (d < hours(24 * 7)) {
    return std::to_string(std::chrono::duration_cast<hours>(d).count() / 24) + " days ago";
  }
  // From seven days on, the date itself is shown: the first three letters of the month, the day
  // and the year.
  const Time::Civil c = t.ToCivil();
  std::string out(kMonths[c.month - 1].substr(0, 3));
  out += ' ';
  out += std::to_string(c.day);
  out += ", ";
  out += Year(c.year);
  return out;
}

std::string_view getCallTitle(const Call& call) {
  if (!call.title.empty()) return call.title;
  if (call.call_type == "discovery") return "Discovery Call";
  if (call.call_type == "demo") return "Demo Call";
  if (call.call_type == "pricing") return "Pricing Call";
  return "Call";
}

std::string getInitials(std::string_view name) {
  if (name.empty()) return "?";
  // Characters are code points; a byte that starts no valid sequence counts
  // as one character, written as U+FFFD.
  auto next = [&](std::size_t i, std::string* out) -> std::size_t {
    const base::Rune r = base::DecodeRune(name, i);
    if (out) {
      if (r.valid) {
        out->append(name.substr(i, r.width));
      } else {
        *out += "\xEF\xBF\xBD";
      }
    }
    return r.width;
  };
  std::string out;
  next(0, &out);
  // i walks the name one character at a time. At the first blank that has something after it, the
  // next character is added and the loop ends. So "Ada Lovelace" gives "AL" and "Ada " gives only
  // "A".
  std::size_t i = 0;
  while (i < name.size()) {
    if (name[i] == ' ' && i + 1 < name.size()) {
      next(i + 1, &out);
      break;
    }
    i += next(i, nullptr);
  }
  return out;
}

std::string formatRatio(double ratio) {
  // -0.0 also compares equal to 0 and so gives "0". Any other value, however small, is printed
  // with two decimals, so 0.001 gives "0.00".
  if (ratio == 0) return "0";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", ratio);
  return buf;
}

std::string formatPercent(double ratio) {
  // printf rounds the exact binary value half to even, as the texts expect
  // (0.125 -> "12%").
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f%%", ratio * 100);
  return buf;
}

std::string joinItems(const List<std::string>& items) {
  std::string out;
  bool first = true;
  items.ForEach([&](const std::string& item) {
    // A separator is written before every item but the first, so an empty list gives "" and a
    // single item gives that item alone.
    if (!first) out += '|';
    first = false;
    out += item;
  });
  return out;
}

std::string_view getPlaybookIconBg(std::string_view call_type) {
  if (call_type == "discovery") return "bg-blue-500/10";
  if (call_type == "demo") return "bg-purple-500/10";
  if (call_type == "pricing") return "bg-green-500/10";
  return "bg-surface-800";
}

}  // namespace quendra::pages
