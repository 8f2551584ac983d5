#pragma once
// The native side of an input-device capture: an input unit on the chosen
// device that pulls interleaved float32 at the device's rate; its callback
// downmixes to mono, converts to the target rate, converts to 16-bit and hands
// the block to the capture object through quendraCaptureDeliver.

#include <cstdint>
#include <memory>

#include "capture/handle_table.h"
#include "capture/resampler.h"
#include "platform/audio/audio.h"

namespace quendra::capture::coreaudio {

// One per InputDevice; zero-initialised on creation. The callback owns the
// buffers while the unit runs; start and stop own them otherwise.
struct SystemCaptureState {
  std::shared_ptr<platform::audio::Backend> backend;  // where the unit comes from
  std::unique_ptr<platform::audio::InputUnit> audio_unit;
  uint64_t callback_handle = 0;
  std::unique_ptr<float[]> render_buffer;
  uint32_t render_capacity = 0;  // frames
  uint32_t channels = 0;         // 0 until the client format is set: the callback does nothing
  std::unique_ptr<int16_t[]> output_buffer;
  uint32_t output_capacity = 0;  // samples
  double capture_rate = 0;
  double target_rate = 0;
  std::unique_ptr<Resampler> converter;  // none when the rates are equal or it could not be made
  std::unique_ptr<float[]> work_buffer;  // the mono block, then room for the converter's output
  uint32_t work_capacity = 0;            // floats
};

using QuendraSystemCaptureRef = SystemCaptureState*;

// The status logged when the converter fails; it has no finer code.
inline constexpr int32_t kConverterFailed = -1;

// nullptr when the state cannot be allocated.
QuendraSystemCaptureRef systemCaptureCreate(uint64_t handle);
bool systemCaptureStart(QuendraSystemCaptureRef ref, uint32_t deviceID, double sampleRate,
                        int32_t channels);
// Both accept nullptr. Stop disposes the unit (a later start makes a new one);
// release also frees the converter, the buffers and the state.
void systemCaptureStop(QuendraSystemCaptureRef ref);
void systemCaptureRelease(QuendraSystemCaptureRef ref);

// The unit's input callback, on its I/O thread.
platform::audio::Status SystemCaptureCallback(void* state, uint32_t frames);

// Callbacks so far in this process (numbers the log lines, never reset).
uint64_t CallbackCount();

}  // namespace quendra::capture::coreaudio
