#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quendra::app {

// The folder served under "/static/": "./static" when it exists in the
// working directory, else the "static" folder of the program's resources
// (../Resources/static from the executable's folder), else "./static".
std::string FindStaticDir();
std::string FindStaticDirFrom(const std::optional<std::filesystem::path>& executable);

}  // namespace quendra::app
