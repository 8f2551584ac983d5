#pragma once
// Small ASCII text helpers shared by the protocol code.

#include <string_view>

namespace quendra::base {

// ASCII case-insensitive equality (header names, tokens).
bool EqualFold(std::string_view a, std::string_view b);

// Without leading and trailing ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);

}  // namespace quendra::base
