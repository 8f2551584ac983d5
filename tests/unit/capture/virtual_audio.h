#pragma once
// Test fixture: a virtual audio platform installed as the process's backend
// for the duration of a test, and log helpers that wait for the lines
// written from audio threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/log_capture.h"
#include "capture/audio_log.h"
#include "platform/audio/audio.h"
#include "platform/audio/virtual/virtual_backend.h"

namespace quendra::capture::audiotest {

namespace virt = platform::audio::virt;

// Installs `description` (pumped unless it says otherwise) as the backend.
inline std::shared_ptr<virt::VirtualBackend> InstallVirtual(virt::Description description) {
  auto backend = virt::VirtualBackend::Create(std::move(description));
  platform::audio::SetBackend(backend);
  return backend;
}

inline virt::Device MakeDevice(uint32_t id, std::string uid, std::string name,
                               std::vector<uint32_t> input, double rate = 48000,
                               std::vector<uint32_t> output = {}) {
  virt::Device d;
  d.id = id;
  d.uid = std::move(uid);
  d.name = std::move(name);
  d.input_streams = std::move(input);
  d.output_streams = std::move(output);
  d.nominal_rate = rate;
  return d;
}

inline virt::Signal Constant(double v) {
  virt::Signal s;
  s.kind = virt::Signal::Kind::kConstant;
  s.value = v;
  return s;
}

inline virt::Signal Sine(double frequency, double amplitude) {
  virt::Signal s;
  s.kind = virt::Signal::Kind::kSine;
  s.frequency = frequency;
  s.amplitude = amplitude;
  return s;
}

class VirtualAudioTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Lines still queued by audio threads belong to this test's capture.
    FlushAudioLog();
    platform::audio::SetBackend(nullptr);
  }

  // Every line logged so far, audio-thread lines included.
  std::vector<std::string> Lines() {
    FlushAudioLog();
    return logs_.Lines();
  }
  bool Logged(const std::string& text) {
    FlushAudioLog();
    return logs_.Contains(text);
  }
  int CountLines(const std::string& text) {
    auto lines = Lines();
    return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }

  base::LogCapture logs_;
};

}  // namespace quendra::capture::audiotest
