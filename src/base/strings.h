#pragma once
// Small ASCII text helpers shared by the protocol code.

#include <string>
#include <string_view>

namespace quendra::base {

// ASCII case-insensitive equality (header names, tokens).
bool EqualFold(std::string_view a, std::string_view b);

// Without leading and trailing ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);

// Length of the well-formed UTF-8 sequence starting at s[i] (1 for ASCII),
// or 0 when the byte there does not start one: a stray continuation byte,
// an overlong form, a surrogate, a value above U+10FFFF or a sequence cut
// short. Such a byte stands for U+FFFD on its own.
size_t Utf8SequenceLength(std::string_view s, size_t i);

// "content-type" -> "Content-Type": each dash-separated word capitalised,
// the rest lower case (the canonical form of an HTTP header name).
std::string CanonicalHeaderName(std::string_view name);

}  // namespace quendra::base
