/*
 * Finds the running executable through the /proc/self/exe link, and cleans paths by text alone.
 */
#include "base/paths.h"

#include <system_error>

namespace quendra::base {

std::optional<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::string CleanPath(const std::filesystem::path& p) {
  // lexically_normal keeps a trailing separator, so it is stripped below, with a lone "/" kept; an
  // empty path normalizes to empty.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) return ".";
  return s;
}

}  // namespace quendra::base
