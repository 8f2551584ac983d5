#pragma once
// The audio platform on a PulseAudio server (PULSE_SERVER or the usual
// lookup; a daemon is never spawned).
//
// Devices: a source has id index + 1 and input channels; a sink has id
// kSinkIdBit | (index + 1) and output channels; monitor sources are not
// devices. UID = the source or sink name, Name = its description.
// Each input unit and each system stream has a connection and mainloop thread
// of its own: that thread is the unit's I/O thread and the stream's serial
// thread, and stopping a stream joins it.
// System audio is the default sink's monitor.
// Record streams ask for a low source latency (20 ms fragments), so that
// audio arrives promptly whatever latency other clients set; connecting the
// context and starting a stream are each bounded to 5 s.

#include <cstdint>
#include <memory>

#include "platform/audio/audio.h"

namespace quendra::platform::audio::pulse {

inline constexpr uint32_t kSinkIdBit = 0x80000000u;

std::shared_ptr<Backend> MakePulseBackend();

}  // namespace quendra::platform::audio::pulse
