#pragma once
// Formatting helpers shared by the pages. Pure functions.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pages/time.h"
#include "pages/view_models.h"

namespace quendra::pages {

// The first letter of a call type in capitals ("demo" -> "Demo"). Only a
// leading a..z changes; any other first byte is kept as it is.
std::string capitalizeFirst(std::string_view s);

// "Tuesday, 3 March 2026 at 14:05", in the time's own offset.
std::string formatDateTime(const Time& t);

// "95m 7s", "42s": whole minutes (not split into hours) and seconds.
std::string formatDuration(std::chrono::nanoseconds d);

// "62:05" from milliseconds: minutes (not split into hours) and two-digit seconds.
std::string formatTimestamp(int64_t ms);

// "" for 1, else "s".
std::string_view pluralize(int64_t n);

// "Just now", "5 minutes ago", "Yesterday", "3 days ago" or "Jan 2, 2026"
// (in t's own offset) for the time since t at `now`.
std::string formatRelativeTime(const Time& t, const Time& now);

// The title shown for a call: its own, or one by call type (a view of
// call.title or of a fixed text).
std::string_view getCallTitle(const Call& call);

// "?" for an empty name; else the first character and the one after the
// first inner blank, at most two characters, case as typed.
std::string getInitials(std::string_view name);

// "0" for exactly 0, else two decimals ("0.60").
std::string formatRatio(double ratio);
// The fraction in per cent without decimals ("35%"), halves to even.
std::string formatPercent(double ratio);
// Items joined by "|" (items are not escaped for "|").
std::string joinItems(const List<std::string>& items);
// Icon tile background of a playbook by call type.
std::string_view getPlaybookIconBg(std::string_view call_type);

}  // namespace quendra::pages
