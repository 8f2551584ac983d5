#pragma once
// Test signals of the virtual backend, rendered as interleaved float32.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/virtual/description.h"

namespace quendra::platform::audio::virt {

// A WAV file's samples as float, interleaved.
struct WavData {
  double sample_rate = 0;
  uint32_t channels = 0;
  std::vector<float> samples;
};

// Reads 16-bit integer or 32-bit float PCM; nullptr with `error` set otherwise.
std::shared_ptr<const WavData> ReadWav(const std::string& path, std::string* error);

class SignalGenerator {
 public:
  // Fails (ok() false) only when a WAV file cannot be read.
  SignalGenerator(const Signal& signal, double sample_rate, uint32_t channels);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Writes `frames` interleaved frames; the signal continues across calls.
  void Fill(float* out, uint32_t frames);

 private:
  Signal signal_;
  double rate_;
  uint32_t channels_;
  double phase_ = 0;    // sine, in cycles
  double wav_pos_ = 0;  // in WAV frames
  std::shared_ptr<const WavData> wav_;
  std::string error_;
};

}  // namespace quendra::platform::audio::virt
