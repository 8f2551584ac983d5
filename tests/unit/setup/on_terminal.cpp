// Runs a command as the first process of a terminal of its own, as a
// terminal window, `ssh -t host COMMAND` or `script -c COMMAND` starts it:
// the command leads a new session whose controlling terminal is a fresh
// pseudo-terminal, its standard input, output and error.
//
//   on_terminal COMMAND [ARGUMENTS...]
//
// What the command writes to the terminal is copied to standard output.
// SIGTERM, SIGINT or SIGHUP closes the terminal as a window that is closed
// or a connection that drops: the master side goes at once, nothing else is
// signalled (the kernel does the rest), and on_terminal exits 0. When the
// command ends first, the terminal closes after it and on_terminal exits
// with the command's status.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "on_terminal: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

// In the child: a session of its own, the terminal as its controlling
// terminal, and the signals a program expects at their defaults.
[[noreturn]] void RunOnTerminal(const char* slave_name, char** argv) {
  if (::setsid() < 0) Die("setsid");
  const int slave = ::open(slave_name, O_RDWR);
  if (slave < 0) Die(slave_name);
  if (::ioctl(slave, TIOCSCTTY, 0) != 0) Die("TIOCSCTTY");
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(slave, fd) < 0) Die("dup2");
  }
  if (slave > 2) ::close(slave);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU}) {
    std::signal(s, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execvp(argv[0], argv);
  std::fprintf(stderr, "on_terminal: %s: %s\n", argv[0], std::strerror(errno));
  ::_exit(127);
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: on_terminal COMMAND [ARGUMENTS...]\n");
    return 2;
  }
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) Die("posix_openpt");
  char slave_name[128];
  if (::ptsname_r(master, slave_name, sizeof slave_name) != 0) Die("ptsname");
  if (::fcntl(master, F_SETFL, O_NONBLOCK) != 0) Die("fcntl");

  // The closing signals, and the command's end, are read in the loop below,
  // never acted on midway.
  sigset_t watched;
  sigemptyset(&watched);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&watched, s);
  if (::sigprocmask(SIG_BLOCK, &watched, nullptr) != 0) Die("sigprocmask");
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC);
  if (signals < 0) Die("signalfd");

  const pid_t child = ::fork();
  if (child < 0) Die("fork");
  if (child == 0) RunOnTerminal(slave_name, argv + 1);

  // The terminal stays open as long as the command runs, also once nothing
  // holds its other side (its output sent elsewhere, as nohup does).
  int screen = master;
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{signals, POLLIN, 0}, {screen, POLLIN, 0}};
    if (::poll(p, screen >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      Die("poll");
    }
    if (p[0].revents != 0) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) != sizeof info) Die("signalfd");
      if (info.ssi_signo != SIGCHLD) {
        // The window closes: its side of the terminal goes, and that is all.
        ::close(master);
        return 0;
      }
      int status = 0;
      if (::waitpid(child, &status, WNOHANG) == child) {
        // What the command wrote last is still to be shown.
        for (ssize_t n; screen >= 0 && (n = ::read(screen, buf, sizeof buf)) > 0;) {
          if (!WriteAll(STDOUT_FILENO, buf, static_cast<size_t>(n))) break;
        }
        ::close(master);
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
      }
      continue;
    }
    if (screen < 0 || p[1].revents == 0) continue;
    const ssize_t n = ::read(screen, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // EIO: no one holds the other side for now.
    if (n <= 0 || !WriteAll(STDOUT_FILENO, buf, static_cast<size_t>(n))) screen = -1;
  }
}
