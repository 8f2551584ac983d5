/*
 * Blocks on poll until a descriptor is ready or a steady-clock deadline passes, recomputing the
 * time that is left on each retry after EINTR.
 */
#include "server/wait.h"

#include <climits>

namespace quendra::server {
namespace {

using Clock = std::chrono::steady_clock;

int PollMs(Clock::time_point deadline) {
  // Rounded up, so a deadline 0.4 ms away waits 1 ms instead of polling without waiting.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // Clamped because poll takes an int.
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, PollMs(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace quendra::server
