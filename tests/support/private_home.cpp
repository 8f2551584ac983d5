// Every test process gets a home, XDG folders and a temporary folder
// (TMPDIR) of its own, made before main() and removed when it ends: whatever
// the code under test, or a library it loads, keeps there (the web view's
// caches, GTK's settings, a browser's crash reports) never lands in the
// home of whoever runs the tests, nor in the shared temporary folder. Child
// processes inherit them; a test program started again by its own test (a
// death test run in a fresh process) keeps using them, since it may end by
// a signal and could not remove folders of its own. A test that wants
// another HOME sets its own.
//
// What a test puts in the temporary folder it removes itself, failed or
// not: anything still there when the test process ends fails it, named.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

class PrivateHome {
 public:
  PrivateHome() {
    if (const char* inherited = std::getenv(kRootVar); inherited != nullptr && IsDir(inherited))
      return;
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string root = (tmp / "quendra-test-home-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) Fail("mkdtemp", root);
    root_ = root;
    ::setenv(kRootVar, root.c_str(), 1);
    const struct {
      const char* var;
      const char* dir;
    } kFolders[] = {
        {"HOME", "home"},          {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"},
        {"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", "state"},   {"XDG_RUNTIME_DIR", "runtime"},
        {"TMPDIR", "tmp"},
    };
    for (const auto& f : kFolders) {
      const std::string path = root + "/" + f.dir;
      if (::mkdir(path.c_str(), 0700) != 0) Fail("mkdir", path);
      ::setenv(f.var, path.c_str(), 1);
    }
  }
  // Only the process that made the folders removes them: a forked child
  // that exits must not take them from its parent. Helpers this process
  // started may outlive it for a moment and write as they wind down (the
  // web view's network process stores its cache then): the folders go once
  // they are gone too, by a small shell left behind to wait for them.
  ~PrivateHome() {
    if (root_.empty() || ::getpid() != owner_) return;
    const std::vector<std::string> left = Entries(root_ + "/tmp");
    RemoveAll();
    if (left.empty()) return;
    std::string names;
    for (const std::string& name : left) names += " " + name;
    std::fprintf(stderr, "private test home: the test left in its temporary folder (TMPDIR):%s\n",
                 names.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

 private:
  static constexpr const char* kRootVar = "QUENDRA_TEST_HOME_ROOT";

  void RemoveAll() {
    std::vector<std::string> pids = ChildrenOf(::getpid());
    if (pids.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
      return;
    }
    pids.push_back(std::to_string(::getpid()));
    // At most 30 s of waiting, then the folders go regardless.
    std::vector<std::string> args = {
        "/bin/sh", "-c",
        "root=$1; shift; i=0; while [ $i -lt 600 ]; do up=; for p in \"$@\"; do "
        "kill -0 \"$p\" 2>/dev/null && up=1; done; [ -z \"$up\" ] && break; sleep 0.05; i=$((i+1)); "
        "done; rm -rf \"$root\"",
        "private-home-cleanup", root_};
    args.insert(args.end(), pids.begin(), pids.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // It holds none of this process's descriptors: whoever reads the test's
    // output (ctest) is not kept waiting, and no helper's connection is kept
    // open by it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // In a session of its own, a Ctrl+C that ends the test run leaves it be.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }

  // The names in a folder, sorted.
  static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static bool IsDir(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
  }
  // The processes whose parent is `parent`. Read with plain system calls:
  // a process may end while it is looked at, and a stream would throw.
  static std::vector<std::string> ChildrenOf(pid_t parent) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const int fd = ::open(("/proc/" + name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char buf[1024];
      const ssize_t n = ::read(fd, buf, sizeof buf - 1);
      ::close(fd);
      if (n <= 0) continue;
      buf[n] = '\0';
      // "pid (comm) state ppid ...": comm may hold anything but ends at the
      // last ')'.
      const char* close = std::strrchr(buf, ')');
      char state = 0;
      long ppid = 0;
      if (close != nullptr && std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2 &&
          ppid == parent) {
        out.push_back(name);
      }
    }
    return out;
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
