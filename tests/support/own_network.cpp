// Runs a test program in a network namespace of its own, whose one
// interface, loopback, is up: the ports it binds (the program's preferred
// port above all) are its own, whatever else runs on the machine.
//
//   own_network <program> [arguments...]
//
// X displays come along. An X server picks a free display number by the
// abstract socket it can bind, which is per network namespace, but it also
// listens on /tmp/.X11-unix/X<n>, which all namespaces share: a server
// started in here would take over that socket of a display in use outside,
// and remove it as it ends. So the test also gets a mount namespace whose
// /tmp/.X11-unix is an empty folder of its own; displays outside are out of
// its reach. Where no X server ran yet, /tmp has no .X11-unix to mount over,
// and making one would leave it in the shared /tmp, owned by whoever runs
// the tests (an X server makes it as root). The namespace then gets a /tmp
// of its own instead, holding the empty folder and every entry the shared
// /tmp held at the start, mounted back in place: paths below /tmp lead where
// they did, and what the test makes at the top of /tmp stays in the
// namespace and goes with it.
//
// As root new namespaces are enough; anyone else gets them inside a new user
// namespace in which they keep their own user and group ids. When neither can
// be made the test fails, saying why: it must not run on a port another
// program may hold. Listing a test program's tests (--gtest_list_tests, as the
// build does to find them) binds nothing and runs as it is.

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool WriteFile(const char* path, const std::string& text, std::string* error) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string(path) + ": " + std::strerror(errno);
    return false;
  }
  const ssize_t written = ::write(fd, text.data(), text.size());
  const int err = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(text.size())) {
    *error = std::string("writing \"") + text + "\" to " + path + ": " +
             (written < 0 ? std::strerror(err) : "cut short");
    return false;
  }
  return true;
}

bool EnterOwnNamespaces(std::string* error) {
  constexpr int kOwn = CLONE_NEWNET | CLONE_NEWNS;
  if (::unshare(kOwn) == 0) return true;
  const std::string alone = std::strerror(errno);
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | kOwn) != 0) {
    *error = "network and mount namespaces need root (unshare: " + alone +
             ") or user namespaces (unshare with CLONE_NEWUSER: " + std::strerror(errno) +
             "; see the sysctls kernel.unprivileged_userns_clone and user.max_user_namespaces)";
    return false;
  }
  // Ourselves, and no one else, inside; the group map needs setgroups off.
  return WriteFile("/proc/self/setgroups", "deny", error) &&
         WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1",
                   error) &&
         WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1",
                   error);
}

bool Failed(std::string* error, const std::string& what) {
  *error = what + ": " + std::strerror(errno);
  return false;
}

// Mounts the entry `name` of the folder `from` on the same name in the
// folder `to`, or makes the same link there. An entry gone meanwhile is
// passed over.
bool MountBack(int from, int to, const char* name, std::string* error) {
  struct stat st {};
  if (::fstatat(from, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT || Failed(error, std::string("/tmp/") + name);
  }
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    const ssize_t n = ::readlinkat(from, name, target, sizeof target - 1);
    if (n < 0) return errno == ENOENT || Failed(error, std::string("/tmp/") + name);
    target[n] = '\0';
    return ::symlinkat(target, to, name) == 0 || Failed(error, std::string("link ") + name);
  }
  const int tree = static_cast<int>(::open_tree(
      from, name,
      OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT));
  if (tree < 0) return errno == ENOENT || Failed(error, std::string("/tmp/") + name);
  // The place it goes on: a folder for a folder, an empty file for the rest.
  int made = 0;
  if (S_ISDIR(st.st_mode)) {
    made = ::mkdirat(to, name, 0700);
  } else {
    const int fd = ::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    made = fd < 0 ? -1 : ::close(fd);
  }
  const bool ok = made == 0 && ::move_mount(tree, "", to, name, MOVE_MOUNT_F_EMPTY_PATH) == 0;
  if (!ok) Failed(error, std::string("mounting /tmp/") + name + " back");
  ::close(tree);
  return ok;
}

// A /tmp of the namespace's own: a fresh one with an empty .X11-unix and,
// mounted back, every entry the shared /tmp holds now (anyone may add
// entries there: past a bound, the test fails rather than mount them all).
bool OwnTmp(std::string* error) {
  constexpr size_t kMostEntries = 10000;
  const int shared = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (shared < 0) return Failed(error, "/tmp");
  DIR* entries = ::fdopendir(::dup(shared));
  bool ok = entries != nullptr || Failed(error, "listing /tmp");
  std::vector<std::string> names;
  for (dirent* e; ok && (e = ::readdir(entries)) != nullptr;) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (names.size() == kMostEntries) {
      *error = "/tmp holds more than " + std::to_string(kMostEntries) +
               " entries to mount back in a /tmp of its own";
      ok = false;
    }
    names.emplace_back(e->d_name);
  }
  if (entries != nullptr) ::closedir(entries);
  ok = ok && (::mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0 ||
              Failed(error, "mounting a /tmp of its own"));
  const int own = ok ? ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  ok = ok && (own >= 0 || Failed(error, "/tmp"));
  // Made as an X server makes it.
  ok = ok &&
       ((::mkdirat(own, ".X11-unix", 01777) == 0 && ::fchmodat(own, ".X11-unix", 01777, 0) == 0) ||
        Failed(error, "/tmp/.X11-unix"));
  for (const std::string& name : names) {
    if (!ok) break;
    ok = MountBack(shared, own, name.c_str(), error);
  }
  if (own >= 0) ::close(own);
  ::close(shared);
  return ok;
}

// An empty /tmp/.X11-unix of the namespace's own; nothing mounted here
// reaches the rest of the machine.
bool OwnDisplays(std::string* error) {
  constexpr char kSockets[] = "/tmp/.X11-unix";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Failed(error, "making the mounts private");
  }
  struct stat st {};
  if (::lstat(kSockets, &st) != 0) {
    return errno == ENOENT ? OwnTmp(error) : Failed(error, kSockets);
  }
  if (::mount("tmpfs", kSockets, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return Failed(error, std::string("mounting a folder of its own on ") + kSockets);
  }
  return true;
}

// A new network namespace's loopback interface starts down.
bool LoopbackUp(std::string* error) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  if (!up) *error = std::string("bringing lo up: ") + std::strerror(errno);
  ::close(fd);
  return up;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: own_network <program> [arguments...]\n");
    return 2;
  }
  bool listing = false;
  for (int i = 2; i < argc; ++i)
    listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing) {
    std::string error;
    if (!EnterOwnNamespaces(&error) || !OwnDisplays(&error) || !LoopbackUp(&error)) {
      std::fprintf(stderr, "own_network: no network of its own for %s: %s\n", argv[1],
                   error.c_str());
      return 1;
    }
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "own_network: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
