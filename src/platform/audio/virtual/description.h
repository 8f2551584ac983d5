#pragma once
// What the virtual audio platform offers: devices, system audio and the
// permissions, read once from a description and immutable afterwards (safe to
// read from any thread).
//
// Description as JSON (QUENDRA_VIRTUAL_AUDIO holds the text or a file path):
//   {"devices": [{"id": 7, "uid": "usb-mic", "name": "USB Mic",
//                 "input": [2], "output": [], "rate": 48000,
//                 "signal": {"kind": "sine", "frequency": 440, "amplitude": 0.5}}],
//    "system": {"rate": 48000, "channels": 2, "bits": 32, "float": true,
//               "interleaved": true, "signal": {"kind": "constant", "value": 0.25}},
//    "displays": 1, "screen_permission": true, "mic_permission": 1,
//    "paced": true, "block_ms": 10}
// A signal kind "wav" takes "path" (16-bit or float32 PCM, looped).
// "uid": null or "name": null make that property unreadable; "rate": null
// makes the nominal rate unreadable; "fail_start": true makes the device's
// input unit refuse to start, as a device the sound server cannot open.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio.h"

namespace quendra::platform::audio::virt {

struct Signal {
  enum class Kind { kSilence, kSine, kConstant, kWav };
  Kind kind = Kind::kSilence;
  double frequency = 440;
  double amplitude = 0.5;
  double value = 0;  // kConstant
  std::string path;  // kWav
};

struct Device {
  uint32_t id = 0;
  std::optional<std::string> uid;
  std::optional<std::string> name;
  std::vector<uint32_t> input_streams;   // channels of each input stream
  std::vector<uint32_t> output_streams;  // channels of each output stream
  std::optional<double> nominal_rate = 48000;
  Signal signal;
  bool fail_start = false;
};

struct SystemAudio {
  StreamDescription format{48000, kFormatFlagIsFloat | kFormatFlagIsPacked, 8, 2, 32};
  Signal signal;
};

struct Description {
  std::vector<Device> devices;
  SystemAudio system;
  int displays = 1;
  bool screen_permission = true;
  int32_t mic_permission = kMicAuthorized;
  bool paced = true;
  int block_ms = 10;
};

// Parses the JSON form above; nullopt with `error` set when it is malformed.
std::optional<Description> ParseDescription(std::string_view json, std::string* error);

// The channels of all of a device's streams of one direction together.
inline uint32_t SumChannels(const std::vector<uint32_t>& streams) {
  uint32_t sum = 0;
  for (uint32_t c : streams) sum += c;
  return sum;
}

}  // namespace quendra::platform::audio::virt
