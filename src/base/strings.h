#pragma once
// Small ASCII text helpers shared by the protocol code.

#include <string>
#include <string_view>

namespace quendra::base {

// ASCII case-insensitive equality (header names, tokens).
bool EqualFold(std::string_view a, std::string_view b);

// Without leading and trailing ASCII white space (space, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);

// Whether `value` holds CR, LF or NUL: such a value would end a header line
// (or start a new one) and is refused before it is written into one.
bool HasLineBreakOrNul(std::string_view value);

// Whether `value` can stand in an HTTP header field as it is: no control
// character (CR, LF and NUL among them) but the tab, and no DEL.
bool HeaderCanCarry(std::string_view value);

// The system's text for an errno value ("No such file or directory").
std::string ErrnoText(int err);

// "content-type" -> "Content-Type": each dash-separated word capitalised,
// the rest lower case (the canonical form of an HTTP header name).
std::string CanonicalHeaderName(std::string_view name);

}  // namespace quendra::base
