#include "signal_watch.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/log_output.h"

namespace quendra::app {
namespace {

// The self-pipe the handler writes the signal number into; only
// async-signal-safe calls happen in the handler.
int g_pipe[2] = {-1, -1};

// Started with SIGHUP ignored (under nohup): the user asked to outlive the
// terminal, so it stays ignored.
bool g_hangup_ignored = false;

extern "C" void OnSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  ssize_t n = ::write(g_pipe[1], &b, 1);
  (void)n;
  errno = saved;
}

void SetAction(int signo, void (*handler)(int), int flags = SA_RESTART) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  sigaction(signo, &sa, nullptr);
}

// Once the watch has ended: the default action, after a bounded wait for
// the log lines still queued. The defaults are back first and the signals
// not held meanwhile (SA_NODEFER), so another Ctrl+C or SIGTERM during the
// wait ends the process at once.
extern "C" void OnLateSignal(int signo) {
  SetAction(SIGINT, SIG_DFL);
  SetAction(SIGTERM, SIG_DFL);
  base::DrainStandardOutputsInSignalHandler();
  ::raise(signo);
}

void CatchEndingSignals() {
  SetAction(SIGINT, OnSignal);
  SetAction(SIGTERM, OnSignal);
  // Closing the terminal that runs the program: an end like any other, so a
  // recording or a call still ends in order.
  if (!g_hangup_ignored) SetAction(SIGHUP, OnSignal);
}

// Once the watch has ended nobody reads the pipe: from then on Ctrl+C and
// SIGTERM act as they would without us (a second one during a slow teardown
// ends the process), but for a bounded wait for the log, and one that
// reached the pipe in between is raised again. A terminal that closes sends
// SIGHUP more than once (the shell passes its own on to its jobs, the kernel
// sends another to the foreground group when the shell exits): one hang-up,
// so the others, in the pipe or still to come, are dropped and the end under
// way goes on.
void ReleaseSignals() {
  // After a first Ctrl+C or SIGTERM too: the user is gone as well; the end under way is best.
  SetAction(SIGHUP, SIG_IGN);
  SetAction(SIGINT, OnLateSignal, SA_RESTART | SA_NODEFER);
  SetAction(SIGTERM, OnLateSignal, SA_RESTART | SA_NODEFER);
  unsigned char b = 0;
  while (::read(g_pipe[0], &b, 1) == 1) {
    if (b != SIGHUP) ::raise(b);
  }
}

}  // namespace

void SignalWatch::CatchSignals() {
  static const bool installed = [] {
    struct sigaction hangup {};
    g_hangup_ignored = sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler == SIG_IGN;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)installed;
}

SignalWatch::~SignalWatch() { Stop(); }

bool SignalWatch::Start(std::function<void(int)> on_fire) {
  if (thread_.joinable() || g_pipe[0] < 0) return false;
  stop_fd_.Reset(::eventfd(0, EFD_CLOEXEC));
  if (!stop_fd_) return false;
  // From here on SIGINT, SIGTERM and SIGHUP no longer end the process directly;
  // before, they do (start-up is not held for them).
  CatchEndingSignals();
  thread_ = std::thread([this, fn = std::move(on_fire)]() mutable { Run(std::move(fn)); });
  return true;
}

void SignalWatch::Run(std::function<void(int)> on_fire) {
  int signo = 0;
  for (;;) {
    pollfd fds[2] = {{g_pipe[0], POLLIN, 0}, {stop_fd_.Get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      unsigned char b = 0;
      if (::read(g_pipe[0], &b, 1) == 1) {
        signo = b;
        break;
      }
    }
    if (fds[1].revents & POLLIN) break;
  }
  ReleaseSignals();
  if (on_fire) on_fire(signo);
  {
    std::lock_guard lock(mu_);
    done_ = true;
    signo_ = signo;
  }
  cv_.notify_all();
}

void SignalWatch::Stop() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  ssize_t w = ::write(stop_fd_.Get(), &one, sizeof one);
  (void)w;
  thread_.join();
  stop_fd_.Reset();
}

int SignalWatch::WaitFired() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
  return signo_;
}

}  // namespace quendra::app
