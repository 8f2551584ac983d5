#pragma once
// The engine's public status record and the one place that writes it.
//
// Threading: every method is safe from any thread; each takes the store's
// own lock alone and briefly and calls nothing outside while holding it, so
// callers may hold any other lock of the engine. Lifetime: owned by the
// session manager and lives as long as it.

#include <chrono>
#include <cstdint>
#include <limits>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capture/frame.h"

namespace quendra::core {

using base::Error;
using TimePoint = std::chrono::system_clock::time_point;

inline constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// The engine's public status.
struct Telemetry {
  double MicLevel = kMinusInf;     // dBFS of the last microphone-kind frame
  double SystemLevel = kMinusInf;  // dBFS of the last system-kind frame
  uint64_t BytesSent = 0;          // 2 per sample plus 16 per frame
  TimePoint LastFrameAt{};
  bool StreamConnected = false;
  std::string LastError;
  TimePoint StartedAt{};  // zero until capture of a session began
  // The same moment on the steady clock: elapsed times are measured from
  // this, so that a step of the wall clock cannot move or negate them.
  std::chrono::steady_clock::time_point StartedSteady{};
  int64_t BufferedFrames = 0;  // frames waiting in the spool
};

// Level of a block in dBFS; minus infinity for silence or no samples.
double computeLevel(const std::vector<int16_t>& samples);
// "system" when the label contains "system" or "output" in any case, else "mic".
std::string classifySource(std::string_view label);

class TelemetryStore {
 public:
  // Back to the zero record (a new session or monitoring run).
  void Reset();
  // A frame reached the backend: its level, its bytes, the time, connected.
  void MarkSent(const capture::Frame& frame);
  // A connection (first or re-made) is up: connected, no error.
  void MarkConnected();
  // The stream failed: `err` becomes the last error and it is not connected.
  void MarkDisconnected(const Error& err);
  // Capture of a session began, on both clocks.
  void MarkStarted();
  // The session ended: not connected, nothing buffered, and `result`, when an
  // error, becomes the last error.
  void MarkStopped(const Error& result);
  void SetLastError(std::string text);
  void SetBufferedFrames(int64_t pending);
  // A measured level of one source kind (monitoring).
  void SetLevel(bool system, double level);
  void ClearLevels();
  Telemetry Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  Telemetry t_;
};

}  // namespace quendra::core
