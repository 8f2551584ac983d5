#pragma once
// Small text helpers shared by the server's own files; not for other folders.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/strings.h"

namespace quendra::server {

using base::AsciiLower;
using base::EqualFold;
using base::HasToken;
using base::IsToken;
using base::TrimAsciiSpace;
// Control bytes and backslashes as \xNN, and bidirectional controls as
// \uNNNN, so a logged value stays on its line and reads as it is.
std::string Printable(std::string_view s);
// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s);
// Lexical clean-up of a slash path: "//a/./b/../c" -> "/a/c".
std::string CleanPath(std::string_view p);

}  // namespace quendra::server
