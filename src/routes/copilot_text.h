#pragma once
// Text helpers of the copilot page state and its event handling: Unicode
// white space, on top of base's UTF-8 decoder, and lower-casing.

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

// Unicode's full lower-case mapping of the text, the same in every locale
// (prompt matching and the sign-in form's e-mail address). Bytes that are
// not UTF-8 are kept as they are.
std::string lowerText(std::string_view s);

}  // namespace quendra::routes
