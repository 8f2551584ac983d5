// Preloaded into the program by a test: start-up stops where the window is
// about to be made (its display is open by then; the window reads its
// rendering choice first), after saying so on standard error, and goes on
// once the test writes a byte to the FIFO named by QUENDRA_TEST_WINDOW_HOLD
// (which it holds open, so that opening it here never waits).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern "C" char** environ;

namespace {

// Looked up over the environment itself: asking the C library's own getenv
// would need dlsym, which may itself look up variables.
char* Lookup(const char* name) {
  const size_t n = std::strlen(name);
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, name, n) == 0 && (*e)[n] == '=') return *e + n + 1;
  }
  return nullptr;
}

// The hold is the program's alone: the processes it starts (the web view's
// network and web processes) must not load this, where a getenv of ours
// has crashed them.
// (Taken out of the environment by hand: the C library's declarations
// would say getenv's name is never null.)
__attribute__((constructor)) void NotForChildren() {
  static const char kPreload[] = "LD_PRELOAD=";
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, kPreload, sizeof kPreload - 1) == 0) {
      for (char** f = e; *f; ++f) f[0] = f[1];
      break;
    }
  }
}

}  // namespace

extern "C" char* getenv(const char* name) {
  if (name == nullptr) return nullptr;
  static bool held = false;
  if (!held && std::strcmp(name, "QUENDRA_HARDWARE_ACCELERATION") == 0) {
    held = true;
    if (const char* fifo = Lookup("QUENDRA_TEST_WINDOW_HOLD")) {
      int fd = -1;
      do {
        fd = ::open(fifo, O_RDONLY | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      // Said once it is open: the test's byte, written after, is not lost
      // with the test's end of the FIFO.
      static const char kHeld[] = "window held\n";
      (void)!::write(2, kHeld, sizeof kHeld - 1);
      if (fd >= 0) {
        char c = 0;
        while (::read(fd, &c, 1) < 0 && errno == EINTR) {
        }
        ::close(fd);
      }
    }
  }
  return Lookup(name);
}
