#pragma once
// Per-frame log lines are kept to the first few and then one in `every`, so
// a long session does not flood the log.

#include <cstdint>

namespace quendra::core {

inline bool SampledLog(uint64_t n, uint64_t every, uint64_t first = 3) {
  return n <= first || n % every == 0;
}

}  // namespace quendra::core
