#pragma once
// The realtime script: JSON lines of events with delays (see --help).

#include <cstdint>
#include <string>
#include <vector>

namespace quendra::backendsim {

struct Step {
  enum class Kind { kSend, kSendText, kSendBinary, kWaitFor, kPing, kClose };
  Kind kind = Kind::kSend;
  int64_t delay_ms = 0;
  std::string data;  // text, binary bytes, ping payload, awaited type, or close reason
  int close_code = 1000;
  size_t index = 0;  // position among the steps, for the record
};

// Answers "" or "line N: reason".
std::string ParseScript(const std::string& text, std::vector<Step>* out);

}  // namespace quendra::backendsim
