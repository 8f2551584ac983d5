#pragma once
// Test machines for the virtual audio backend (QUENDRA_VIRTUAL_AUDIO).

#include <nlohmann/json.hpp>

namespace quendra::testing {

// The one microphone the program tests use: "mic-1" ("Mic One"), one mono
// 16 kHz input stream playing `signal` (a constant, a WAV file...).
inline nlohmann::json VirtualMic(nlohmann::json signal, int id = 5) {
  return {{"id", id},     {"uid", "mic-1"}, {"name", "Mic One"},
          {"input", {1}}, {"rate", 16000},  {"signal", std::move(signal)}};
}

// A signal whose every sample is `value`.
inline nlohmann::json ConstantSignal(double value) {
  return {{"kind", "constant"}, {"value", value}};
}

}  // namespace quendra::testing
