#pragma once
// Small text helpers shared by the server's own files; not for other folders.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/strings.h"

namespace quendra::server {

std::string ToLower(std::string_view s);
// An HTTP token: field names, cookie names.
bool IsToken(std::string_view s);
using base::EqualFold;
// Header values are trimmed of optional white space.
inline std::string_view Trim(std::string_view s) { return base::TrimSpace(s); }
// Whether the comma-separated `list` holds `token` (case-insensitive).
bool HasToken(std::string_view list, std::string_view token);
// Control bytes and backslashes as \xNN, and bidirectional controls as
// \uNNNN, so a logged value stays on its line and reads as it is.
std::string Printable(std::string_view s);
// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s);
// Lexical clean-up of a slash path: "//a/./b/../c" -> "/a/c".
std::string CleanPath(std::string_view p);

}  // namespace quendra::server
