#pragma once
// Small ASCII text helpers shared by the protocol code.

#include <string>
#include <string_view>

namespace quendra::base {

// ASCII case-insensitive equality (header names, tokens).
bool EqualFold(std::string_view a, std::string_view b);

// Without leading and trailing ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);

// "content-type" -> "Content-Type": each dash-separated word capitalised,
// the rest lower case (the canonical form of an HTTP header name).
std::string CanonicalHeaderName(std::string_view name);

}  // namespace quendra::base
