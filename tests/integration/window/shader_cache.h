#pragma once
// The OpenGL shader cache of the window tests, kept from one test program to
// the next as a user's is kept from one run of the program to the next.
//
// Composited, the web view draws through OpenGL; on the test machines that is
// Mesa's software renderer, which compiles every shader on the CPU the first
// time it is used and keeps the result in its disk cache. Each test program
// has a home and cache folder of its own, removed when it ends, so without
// this each composited test compiled every shader anew: on a busy machine the
// page's first frames then took over a minute. The cache lives in the build
// tree; a test program starts with a copy of it in its own cache folder (which
// the web process's sandbox can reach) and hands back what it compiled when it
// ends. Mesa writes each entry once under a name of its own, so entries are
// copied whole and never overwritten; a program that ends without handing
// back only costs the next one the compiling.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace quendra::testing {

class SharedShaderCache {
 public:
  // `shared` is the cache kept in the build tree. Call before anything
  // draws with OpenGL (before GTK opens the display).
  explicit SharedShaderCache(std::filesystem::path shared) : shared_(std::move(shared)) {
    const char* cache_home = std::getenv("XDG_CACHE_HOME");
    if (cache_home == nullptr || *cache_home == '\0') return;
    own_ = cache_home;
    Copy(shared_, own_);
  }

  // Hands back the entries compiled meanwhile.
  void HandBack() const {
    if (!own_.empty()) Copy(own_, shared_);
  }

 private:
  // Copies each file of Mesa's cache folders in `from` (mesa_shader_cache,
  // and the like of other cache formats) that `to` lacks, through a
  // temporary name and a rename, so that no program sees half an entry.
  static void Copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& folder : fs::directory_iterator(from, ec)) {
      if (folder.path().filename().string().rfind("mesa_shader_cache", 0) != 0) continue;
      std::error_code walk;
      for (auto it = fs::recursive_directory_iterator(folder.path(), walk);
           !walk && it != fs::recursive_directory_iterator(); it.increment(walk)) {
        CopyEntry(it->path(), to / fs::relative(it->path(), from, ec));
      }
    }
  }
  static void CopyEntry(const std::filesystem::path& from, const std::filesystem::path& to) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Ours and Mesa's files in the making (Mesa writes an entry to a ".tmp"
    // name, then renames it) are no entries yet.
    const std::string name = from.filename().string();
    if (!fs::is_regular_file(fs::symlink_status(from, ec)) || fs::exists(to, ec) ||
        name.find(kPart) != std::string::npos || name.ends_with(".tmp")) {
      return;
    }
    fs::create_directories(to.parent_path(), ec);
    const fs::path part = to.string() + kPart + std::to_string(::getpid());
    if (fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec))
      fs::rename(part, to, ec);
    if (ec) fs::remove(part, ec);
  }
  static constexpr char kPart[] = ".part-";

  std::filesystem::path shared_;
  std::filesystem::path own_;
};

}  // namespace quendra::testing
