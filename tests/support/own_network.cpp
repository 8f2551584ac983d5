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
// its reach.
//
// As root new namespaces are enough; anyone else gets them inside a new user
// namespace in which they keep their own user and group ids. When neither can
// be made the test fails, saying why: it must not run on a port another
// program may hold. Listing a test program's tests (--gtest_list_tests, as the
// build does to find them) binds nothing and runs as it is.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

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

// An empty /tmp/.X11-unix of the namespace's own; nothing mounted here
// reaches the rest of the machine.
bool OwnDisplays(std::string* error) {
  constexpr char kSockets[] = "/tmp/.X11-unix";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    *error = std::string("making the mounts private: ") + std::strerror(errno);
    return false;
  }
  // Where no X server ran yet, made as one makes it.
  if (::mkdir(kSockets, 01777) == 0) {
    ::chmod(kSockets, 01777);
  } else if (errno != EEXIST) {
    *error = std::string(kSockets) + ": " + std::strerror(errno);
    return false;
  }
  if (::mount("tmpfs", kSockets, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    *error =
        std::string("mounting a folder of its own on ") + kSockets + ": " + std::strerror(errno);
    return false;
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
