#pragma once
// Text helpers of the copilot page state and its event handling: UTF-8
// decoding, Unicode white space, lower-casing, and the safe forms of
// outside values in log lines.

#include <cstddef>
#include <string>
#include <string_view>

namespace quendra::routes {

// The code point at the start of `s` (not empty) and its length in *len.
// A byte that does not start a valid UTF-8 sequence decodes as U+FFFD with
// length 1.
char32_t decodeRune(std::string_view s, size_t* len);

// Unicode white space: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool isUnicodeSpace(char32_t rune);

// Without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// Lower case for ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic
// letters; every other byte is kept as it is.
std::string lowerText(std::string_view s);

// Longest outside value written into a log line, in bytes.
inline constexpr size_t kLogValueLimit = 200;

// A double-quoted form of `s` for a log line: quote and backslash escaped,
// control characters, U+2028/U+2029 and invalid bytes as escapes; cut to
// kLogValueLimit bytes of `s` (marked with "...").
std::string quoteForLog(std::string_view s);

// `s` with control characters escaped as above but without quotes; cut to
// `limit` bytes of `s` (marked with "...").
std::string escapeForLog(std::string_view s, size_t limit = kLogValueLimit);

}  // namespace quendra::routes
