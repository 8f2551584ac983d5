// The server's own small text helpers (internal.h).
#include "server/internal.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"

namespace quendra::server {

std::string Printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Bidi controls advance by the decoded rune's width; every other byte advances by one, so
  // multi-byte UTF-8 that is not a bidi control is copied unchanged, byte by byte.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (const base::Rune r = base::DecodeRune(s, i); r.valid && base::IsBidiControl(r.value)) {
      out += "\\u";
      // Four hex digits, from the highest nibble (shift 12) down to the lowest.
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r.value >> shift) & 0xF]);
      i += r.width;
      continue;
    }
    // The backslash is escaped too, so input holding the literal text \x09 cannot be mistaken for
    // an escaped tab.
    if (c < 0x20 || c == 0x7f || c == '\\') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out;
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Calendar arithmetic, not gmtime_r: that takes glibc's time-zone lock,
  // which every response (its Date) would then contend for.
  const auto secs = time_point_cast<seconds>(t);  // truncated, as to_time_t does
  // floor rounds toward the past, so a time before 1970 falls on its own calendar day, and secs -
  // day stays within 0 to 86399 seconds.
  const auto day = floor<days>(secs);
  const year_month_day date{day};
  const hh_mm_ss time{secs - day};
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  // c_encoding numbers Sunday as 0, matching kDays; months count from 1, hence the - 1.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kDays[weekday{day}.c_encoding()], static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s) {
  if (s.empty()) return std::nullopt;  // an absent header, on most requests
  // strptime needs a NUL-terminated string, which a string_view need not be.
  std::string text(s);
  std::tm tm{};
  // The IMF-fixdate form; the two obsolete forms are not sent by browsers.
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Any text left after "GMT" rejects the whole value rather than accepting a prefix.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, not local time.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The <= lets the segment after the last slash be seen: for "/a/" the final pass takes the empty
  // tail and moves i past the end.
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    i = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // For "../a/..", a relative path keeps the first ".." since nothing precedes it, then the
      // last ".." removes "a", giving "..". At the root, ".." is dropped, so "/.." becomes "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // "a/.." leaves no parts, so it comes back as ".".
  if (out.empty()) return ".";
  return out;
}

}  // namespace quendra::server
