/*
 * Keeps one Telemetry record behind a shared mutex. Every writer takes the lock exclusively and
 * changes a few fields, while Snapshot takes it shared and returns a copy. MarkSent does its work
 * on the frame's samples and label before locking, so the lock is held only for the field stores.
 */
#include "core/telemetry_store.h"

#include <cmath>
#include <mutex>

#include "base/strings.h"

namespace quendra::core {

// Each sample is scaled by 1/32768, so -32768 maps to -1.0. The result is the RMS of those values
// in decibels; for example, every sample at 16384 gives v=0.5, rms 0.5 and about -6.02 dBFS.
double computeLevel(const std::vector<int16_t>& samples) {
  if (samples.empty()) return kMinusInf;
  double sum = 0;
  for (int16_t s : samples) {
    const double v = double(s) * (1.0 / 32768.0);
    sum += v * v;
  }
  const double rms = std::sqrt(sum / double(samples.size()));
  // All-zero samples give an RMS of 0, whose log would be minus infinity anyway; returning
  // kMinusInf keeps that the same as the empty case.
  if (rms <= 0) return kMinusInf;
  return 20 * std::log10(rms);
}

std::string classifySource(std::string_view label) {
  const std::string lower = base::AsciiLower(label);
  // The label is lowered first, so "System Output" and "OUTPUT 2" both classify as "system", while
  // "USB Mic" falls through to "mic".
  if (lower.find("system") != std::string::npos || lower.find("output") != std::string::npos) {
    return "system";
  }
  return "mic";
}

void TelemetryStore::Reset() {
  std::unique_lock lock(mu_);
  t_ = Telemetry{};
}

void TelemetryStore::MarkSent(const capture::Frame& frame) {
  // Measured before the lock: the level is the costly part.
  const double level = computeLevel(frame.samples);
  const bool system = classifySource(frame.source) == "system";
  const auto now = std::chrono::system_clock::now();
  std::unique_lock lock(mu_);
  (system ? t_.SystemLevel : t_.MicLevel) = level;
  // The count is 2 bytes per sample plus 16 per frame, so a 480-sample frame adds 976.
  t_.BytesSent += 2 * uint64_t(frame.samples.size()) + 16;
  t_.LastFrameAt = now;
  t_.StreamConnected = true;
  t_.LastError.clear();
}

void TelemetryStore::MarkConnected() {
  std::unique_lock lock(mu_);
  t_.StreamConnected = true;
  t_.LastError.clear();
}

void TelemetryStore::MarkDisconnected(const Error& err) {
  std::unique_lock lock(mu_);
  t_.LastError = err.text();
  t_.StreamConnected = false;
}

void TelemetryStore::MarkStarted() {
  std::unique_lock lock(mu_);
  t_.StartedAt = std::chrono::system_clock::now();
  t_.StartedSteady = std::chrono::steady_clock::now();
}

void TelemetryStore::MarkStopped(const Error& result) {
  std::unique_lock lock(mu_);
  t_.StreamConnected = false;
  t_.BufferedFrames = 0;
  // When `result` holds no error, the last error is left as it was, so an earlier stream failure
  // stays visible after the stop.
  if (result) t_.LastError = result.text();
}

void TelemetryStore::SetLastError(std::string text) {
  std::unique_lock lock(mu_);
  t_.LastError = std::move(text);
}

void TelemetryStore::SetBufferedFrames(int64_t pending) {
  std::unique_lock lock(mu_);
  t_.BufferedFrames = pending;
}

void TelemetryStore::SetLevel(bool system, double level) {
  std::unique_lock lock(mu_);
  (system ? t_.SystemLevel : t_.MicLevel) = level;
}

void TelemetryStore::ClearLevels() {
  std::unique_lock lock(mu_);
  t_.MicLevel = kMinusInf;
  t_.SystemLevel = kMinusInf;
}

Telemetry TelemetryStore::Snapshot() const {
  // Readers share the lock and receive a copy, so callers can read its fields with no lock held.
  std::shared_lock lock(mu_);
  return t_;
}

}  // namespace quendra::core
