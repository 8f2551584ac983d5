// quendra-terminal-watch: sends its parent the hang-up a closing terminal
// may not send it.
//
//   quendra-terminal-watch PID
//
// When a terminal closes (its window, a dropped `ssh -t` connection), the
// kernel sends SIGHUP to the first process of the terminal's session only.
// Where that is a shell, the shell passes it on to its jobs; where it is
// make (a terminal whose command is `make run`), make waits for its recipe
// and passes nothing on, so the recipe would run on without a terminal.
// This waits, asleep, until the controlling terminal hangs up, then sends
// SIGHUP to PID, which must be the process that started it, and exits 0.
//
// Exits 1 at once when there is nothing to watch: no controlling terminal,
// or SIGHUP ignored (as under nohup, which asks to outlive the terminal).
// Ends with its parent.

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kHungUp = 0;
constexpr int kNothingToWatch = 1;
constexpr int kFailed = 2;

// Whether a standard stream is a terminal that has hung up already: one
// that went before the watch began.
bool StdioHungUp() {
  for (int fd = 0; fd < 3; ++fd) {
    termios attrs{};
    if (::tcgetattr(fd, &attrs) != 0 && errno == EIO) return true;
  }
  return false;
}

// A process id in decimal, nothing else; 0 when it is not one.
pid_t ParsePid(const char* text) {
  if (text == nullptr || *text == '\0' || std::strlen(text) > 9) return 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return 0;
  }
  return static_cast<pid_t>(std::atol(text));
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t parent = argc == 2 ? ParsePid(argv[1]) : 0;
  if (parent <= 1) {
    std::fprintf(stderr, "usage: quendra-terminal-watch PID (the id of the process starting it)\n");
    return kFailed;
  }
  // Ended with the parent; and once that is set, a parent still there is
  // the one to signal (never a process that took over its id).
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) return kFailed;

  struct sigaction hangup {};
  if (::sigaction(SIGHUP, nullptr, &hangup) != 0 || hangup.sa_handler == SIG_IGN) {
    return kNothingToWatch;
  }
  const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (tty < 0) {
    if (!StdioHungUp()) return kNothingToWatch;
    return ::kill(parent, SIGHUP) == 0 ? kHungUp : kFailed;
  }

  // Nothing read, nothing asked for but the hang-up: what is typed on the
  // terminal stays for whoever reads it, and no wake-up comes before the
  // terminal goes.
  for (;;) {
    pollfd p{tty, 0, 0};
    const int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "quendra-terminal-watch: poll: %s\n", std::strerror(errno));
      return kFailed;
    }
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) break;
  }
  ::close(tty);
  return ::kill(parent, SIGHUP) == 0 ? kHungUp : kFailed;
}
