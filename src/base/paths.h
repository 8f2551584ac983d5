#pragma once
// Where the running program lives, and lexical path cleaning.

#include <filesystem>
#include <optional>
#include <string>

namespace quendra::base {

// The absolute path of the running executable, when the system can tell.
std::optional<std::filesystem::path> ExecutablePath();

// Lexical cleaning: collapses "." and "..", repeated and trailing
// separators; "" becomes ".". Never touches the file system.
std::string CleanPath(const std::filesystem::path& p);

}  // namespace quendra::base
