#pragma once
// A private X server for window tests. Xvfb picks a free display itself
// (-displayfd) and reports it once it accepts connections, so parallel test
// processes never race for a display number and nobody waits on a timer.

#include <csignal>
#include <string>

#include <sys/types.h>

namespace quendra::testing {

class Xvfb {
 public:
  Xvfb() = default;
  ~Xvfb() { Stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Starts the server; on success Display() is ":N". Fills *error otherwise.
  bool Start(std::string* error);
  // Ends the server with `signo` and reaps it: SIGTERM as at a log-out,
  // SIGKILL as a crash (it then closes nothing itself). Idempotent.
  void Stop(int signo = SIGTERM);
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace quendra::testing
