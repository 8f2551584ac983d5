#pragma once
// A private X server for window tests. Xvfb picks a free display itself
// (-displayfd) and reports it once it accepts connections, so parallel test
// processes never race for a display number and nobody waits on a timer.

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
  void Stop();
  const std::string& Display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace quendra::testing
