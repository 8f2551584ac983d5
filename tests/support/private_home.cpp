// Every test process gets a home and XDG folders of its own, made before
// main() and removed when it ends: whatever the code under test, or a
// library it loads, keeps there (the web view's caches, GTK's settings, a
// browser's crash reports) never lands in the home of whoever runs the
// tests. Child processes inherit them; a test program started again by its
// own test (a death test run in a fresh process) keeps using them, since it
// may end by a signal and could not remove folders of its own. A test that
// wants another HOME sets its own.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class PrivateHome {
 public:
  PrivateHome() {
    if (const char* inherited = std::getenv(kRootVar); inherited != nullptr && IsDir(inherited)) return;
    std::string root = (std::filesystem::temp_directory_path() / "quendra-test-home-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) Fail("mkdtemp", root);
    root_ = root;
    ::setenv(kRootVar, root.c_str(), 1);
    const struct {
      const char* var;
      const char* dir;
    } kFolders[] = {
        {"HOME", "home"},           {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"},
        {"XDG_DATA_HOME", "data"},  {"XDG_STATE_HOME", "state"},   {"XDG_RUNTIME_DIR", "runtime"},
    };
    for (const auto& f : kFolders) {
      const std::string path = root + "/" + f.dir;
      if (::mkdir(path.c_str(), 0700) != 0) Fail("mkdir", path);
      ::setenv(f.var, path.c_str(), 1);
    }
  }
  // Only the process that made the folders removes them: a forked child
  // that exits must not take them from its parent.
  ~PrivateHome() {
    if (root_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

 private:
  static constexpr const char* kRootVar = "QUENDRA_TEST_HOME_ROOT";

  static bool IsDir(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
  }
  [[noreturn]] static void Fail(const char* op, const std::string& path) {
    std::perror((std::string("private test home: ") + op + " " + path).c_str());
    std::abort();
  }

  std::string root_;
  pid_t owner_ = ::getpid();
};

const PrivateHome g_private_home;

}  // namespace
