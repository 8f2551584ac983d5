#pragma once
// Text helpers of the copilot page state and its event handling: Unicode
// white space and lower-casing, on top of base's UTF-8 decoder.

#include <cstddef>
#include <string>
#include <string_view>

namespace quendra::routes {

// Unicode white space: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool isUnicodeSpace(char32_t rune);

// Without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// Lower case for ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic
// letters; every other byte is kept as it is.
std::string lowerText(std::string_view s);

}  // namespace quendra::routes
