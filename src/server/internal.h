#pragma once
// Small text helpers shared by the server's own files; not for other folders.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quendra::server {

std::string ToLower(std::string_view s);
std::string_view Trim(std::string_view s);  // spaces and tabs
bool EqualFold(std::string_view a, std::string_view b);  // ASCII, case-insensitive
// Whether the comma-separated `list` holds `token` (case-insensitive).
bool HasToken(std::string_view list, std::string_view token);
// Control bytes and backslashes as \xNN, so a logged value stays on its line.
std::string Printable(std::string_view s);
// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string HttpDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s);
// Lexical clean-up of a slash path: "//a/./b/../c" -> "/a/c".
std::string CleanPath(std::string_view p);

}  // namespace quendra::server
