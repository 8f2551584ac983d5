#include "static_dir.h"

#include <sys/stat.h>

#include "base/paths.h"

namespace quendra::app {
namespace {

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::string FindStaticDir() { return FindStaticDirFrom(base::ExecutablePath()); }

std::string FindStaticDirFrom(const std::optional<std::filesystem::path>& executable) {
  // A file named "static" counts too: the choice never checks for a folder.
  if (Exists("./static")) return "./static";
  if (!executable) return "./static";
  std::string bundled = base::CleanPath(executable->parent_path() / ".." / "Resources" / "static");
  if (Exists(bundled)) return bundled;
  return "./static";
}

}  // namespace quendra::app
