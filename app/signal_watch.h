#pragma once
// Watches SIGINT, SIGTERM and SIGHUP on a task of its own, whichever thread the
// kernel would have delivered them to.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/unique_fd.h"

namespace quendra::app {

class SignalWatch {
 public:
  // Prepares the catching of SIGINT, SIGTERM and SIGHUP, which Start() turns on
  // process-wide: whichever thread the kernel picks (libraries start threads
  // of their own before main runs, so a signal mask cannot cover them all),
  // the handler only records the signal for the watch. Until a watch starts
  // they keep their usual effect: one that arrives during start-up ends the
  // process at once. Also ignores SIGPIPE (writes to closed sockets report
  // an error instead). Call first thing in main; idempotent.
  static void CatchSignals();

  SignalWatch() = default;
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Catches SIGINT, SIGTERM and SIGHUP and starts the watch task. `on_fire` runs
  // once on the watch task, when a watched signal arrives or when Stop() is
  // called (like a context that either fires or is stopped). Answers false
  // when it cannot start. Once the watch has fired or stopped, SIGINT and
  // SIGTERM take their default action again, so a second one during a slow
  // teardown ends the process (once the log lines still queued are written,
  // or a bounded wait has passed); SIGHUP is ignored from then on, as a
  // closing terminal sends it more than once.
  bool Start(std::function<void(int signo)> on_fire);

  // Stops the watch and joins its task; `on_fire` has returned when Stop
  // returns, so nothing it touches can be reached afterwards. Idempotent.
  void Stop();

  // Blocks until a watched signal arrives or Stop() is called; answers the
  // signal number, or 0 when stopped.
  int WaitFired();

 private:
  void Run(std::function<void(int)> on_fire);

  std::thread thread_;
  base::UniqueFd stop_fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  int signo_ = 0;
};

}  // namespace quendra::app
