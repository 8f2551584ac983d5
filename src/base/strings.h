#pragma once
// Small text helpers: ASCII ones for protocol text (header names and
// values, tokens, file name extensions), and Unicode white space for text
// people type.

#include <string>
#include <string_view>

namespace quendra::base {

// ASCII case-insensitive equality (header names, tokens).
bool EqualFold(std::string_view a, std::string_view b);

// ASCII lower case: A-Z become a-z and every other byte stays as it is, in
// any locale. For protocol tokens; text people type is lowered by Unicode's
// rules (routes' LowerText).
std::string AsciiLower(std::string_view s);

// Without leading and trailing ASCII white space (space, tab, CR, LF, VT, FF):
// for protocol values, whose syntax knows no other blank.
std::string_view TrimAsciiSpace(std::string_view s);

// Unicode white space: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000.
bool IsUnicodeSpace(char32_t rune);

// Without leading and trailing Unicode white space: for text people type.
std::string_view TrimUnicodeSpace(std::string_view s);

// An HTTP token (RFC 9110): field names, methods, cookie names. Not empty.
bool IsToken(std::string_view s);

// Whether the comma-separated header value `list` holds `token`, letter
// case and white space around each element aside.
bool HasToken(std::string_view list, std::string_view token);

// Whether `value` holds CR, LF or NUL: such a value would end a header line
// (or start a new one) and is refused before it is written into one.
bool HasLineBreakOrNul(std::string_view value);

// The system's text for an errno value ("No such file or directory").
std::string ErrnoText(int err);

// "content-type" -> "Content-Type": each dash-separated word capitalised,
// the rest lower case (the canonical form of an HTTP header name).
std::string CanonicalHeaderName(std::string_view name);

}  // namespace quendra::base
