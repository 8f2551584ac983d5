#pragma once
// Outside text (backend answers, file contents) inside a log line.

#include <string>
#include <string_view>

namespace quendra::util {

// Control bytes written as \xNN, and at most `max` bytes kept ("..." after).
std::string LogSafe(std::string_view s, std::size_t max = 256);

}  // namespace quendra::util
