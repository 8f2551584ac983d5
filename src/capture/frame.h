#pragma once
// The records every audio source hands over.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quendra::capture {

// One block of mono audio as it leaves a capture source. Each frame owns its
// samples; nothing is shared with the platform side.
struct Frame {
  std::vector<int16_t> samples;
  std::chrono::system_clock::time_point timestamp{};  // when the block was handed over
  std::string source;                                 // producer label
};

// The description of a capture source.
struct DeviceInfo {
  std::string id;
  std::string name;
  int channels = 0;
  int sample_rate = 0;
  std::string description;
};

}  // namespace quendra::capture
