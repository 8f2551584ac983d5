#include "platform/opener/opener.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/log.h"
#include "base/strings.h"

extern char** environ;

namespace quendra::platform::opener {
namespace {

// Reaps the openers we started, and only those (never waitpid(-1), which
// would steal the exit status of children other parts of the program wait
// for). One thread for all of them: it sleeps in poll() on a pidfd per child,
// so an ended opener is reaped at once however long another one runs (an
// opener may stay for as long as the browser it started). Where pidfds are
// not available it sweeps with WNOHANG four times a second instead.
//
// The thread is started with the first opener and lives as long as the
// process: the program ends with _exit, and a test process joins it through
// the static destructor.
class Reaper {
 public:
  ~Reaper() {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      t = std::move(thread_);
    }
    Wake();
    if (t.joinable()) t.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    for (const Child& c : children_) {
      if (c.pidfd >= 0) ::close(c.pidfd);
    }
  }

  // Refuses (false) when kMaxRunning openers are still running.
  bool Reserve() {
    std::lock_guard lock(mu_);
    if (running_ >= kMaxRunning) return false;
    ++running_;
    return true;
  }
  void Unreserve() {
    std::lock_guard lock(mu_);
    --running_;
  }

  // Takes over `pid` (and its `pidfd`, -1 for none) until it ends.
  void Add(pid_t pid, int pidfd) {
    {
      std::lock_guard lock(mu_);
      children_.push_back(Child{pid, pidfd});
      if (!thread_.joinable() && !stop_) {
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = std::thread([this] { Run(); });
      }
    }
    Wake();
  }

  int Running() {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  struct Child {
    pid_t pid;
    int pidfd;  // -1 when the kernel gave none
  };

  void Wake() {
    if (wake_fd_ < 0) return;
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  void Run() {
    std::vector<pollfd> fds;
    for (;;) {
      bool sweep_only = false;
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        fds.clear();
        fds.push_back(pollfd{wake_fd_, POLLIN, 0});
        for (const Child& c : children_) {
          if (c.pidfd >= 0) {
            fds.push_back(pollfd{c.pidfd, POLLIN, 0});
          } else {
            sweep_only = true;
          }
        }
      }
      (void)::poll(fds.data(), fds.size(), sweep_only ? 250 : -1);
      uint64_t drained;
      while (::read(wake_fd_, &drained, sizeof drained) > 0) {
      }
      std::lock_guard lock(mu_);
      for (auto it = children_.begin(); it != children_.end();) {
        int status = 0;
        const pid_t got = ::waitpid(it->pid, &status, WNOHANG);
        if (got == it->pid || (got < 0 && errno == ECHILD)) {
          if (it->pidfd >= 0) ::close(it->pidfd);
          it = children_.erase(it);
          --running_;
        } else {
          ++it;
        }
      }
    }
  }

  std::mutex mu_;
  std::vector<Child> children_;
  int running_ = 0;  // reserved or started, not yet reaped
  bool stop_ = false;
  int wake_fd_ = -1;
  std::thread thread_;
};

Reaper& TheReaper() {
  static Reaper reaper;
  return reaper;
}

// Waits up to kExitWait for `pid` to end; answers its wait status, or
// nothing while it still runs. Only this pid is waited for; one that ended is
// reaped here.
std::optional<int> AwaitExit(pid_t pid, int pidfd) {
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return 0;  // not ours to wait for: nothing to tell
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd >= 0) {
      // Readable once the child has ended.
      pollfd p{pidfd, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()) + 1);
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

// Why an opener that ended with `status` did not open the address; "" when
// it did.
std::string ExitFailure(const std::string& command, int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return "";
    return base::Quote(command) + " exited with status " + std::to_string(WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::sigabbrev_np(sig);
    return base::Quote(command) + " was ended by signal " +
           (name ? "SIG" + std::string(name) : std::to_string(sig));
  }
  return "";
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::string Command() {
  const char* v = std::getenv("QUENDRA_OPENER");
  return v && *v ? std::string(v) : std::string(kDefaultCommand);
}

bool IsWebAddress(std::string_view address) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (address.size() >= scheme.size() &&
        base::EqualFold(address.substr(0, scheme.size()), scheme))
      return true;
  }
  return false;
}

std::string Open(std::string_view address) {
  if (address.empty()) return "open: empty address";
  if (address.find('\0') != std::string_view::npos) return "open: address holds a NUL byte";
  // Whatever the configuration or a caller made of it: the desktop's opener
  // would start the program of any other scheme, open a local file, or take
  // a leading "-" for an option of its own.
  if (!IsWebAddress(address)) return "open: not an http or https address";
  const std::string command = Command();
  const std::string arg(address);

  SpawnSetup s;
  // No descriptor of ours reaches the opener (it may start a browser that
  // outlives us, and must not keep our listening socket or connections
  // open); it reads nothing.
  posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);
  // Our threads block the termination signals and the process ignores
  // SIGPIPE; the opener gets the ordinary defaults.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  Reaper& reaper = TheReaper();
  if (!reaper.Reserve()) return "open: too many openers still running";
  std::vector<char*> argv{const_cast<char*>(command.c_str()), const_cast<char*>(arg.c_str()),
                          nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, command.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) {
    reaper.Unreserve();
    return "exec: " + base::Quote(command) + ": " + base::ErrnoText(rc);
  }
  // An opener that fails does so at once: wait a little for its verdict,
  // so that a failure is answered as one, not taken for an opened browser.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (std::optional<int> status = AwaitExit(pid, pidfd)) {
    if (pidfd >= 0) ::close(pidfd);
    reaper.Unreserve();
    return ExitFailure(command, *status);
  }
  reaper.Add(pid, pidfd);
  return "";
}

int RunningForTest() { return TheReaper().Running(); }

}  // namespace quendra::platform::opener
