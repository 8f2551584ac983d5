/*
 * Routes one native audio block to the object registered under its handle and picks the conversion
 * by that object's dynamic type. The shared_ptr from Lookup keeps the target alive for the whole
 * call, even if its handle is deleted meanwhile.
 */
#include "capture/coreaudio/deliver.h"

#include <cstring>
#include <vector>

#include "capture/coreaudio/engine_input.h"
#include "capture/coreaudio/input_device.h"
#include "capture/sample_convert.h"

namespace quendra::capture::coreaudio {

void quendraCaptureDeliver(Handle handle, const void* data, int32_t frames, int32_t channels,
                           int32_t isFloat) {
  const std::shared_ptr<HandleTarget> target = Handles().Lookup(handle);
  // An unknown or deleted handle ends here, and a target of none of the three kinds falls through
  // doing nothing.
  if (!target) return;
  if (auto* device = dynamic_cast<InputDeviceSink*>(target.get())) {
    device->deliver(static_cast<const int16_t*>(data), frames);
  } else if (auto* input = dynamic_cast<Input*>(target.get())) {
    input->deliver(data, frames, channels, isFloat != 0);
  } else if (auto* system = dynamic_cast<System*>(target.get())) {
    if (!isFloat) {
      system->deliver(static_cast<const int16_t*>(data), frames);
      return;
    }
    if (frames <= 0) return;
    // A non-positive channel count is read as mono. Example: two float channels of 0.5 and 0.25
    // average to 0.375 before the 16-bit conversion.
    const int32_t ch = channels <= 0 ? 1 : channels;
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::vector<int16_t> mono(static_cast<size_t>(frames));
    for (int32_t i = 0; i < frames; ++i) {
      float sum = 0;
      for (int32_t c = 0; c < ch; ++c) {
        float v;
        std::memcpy(&v, bytes + (size_t(i) * ch + c) * sizeof v, sizeof v);
        sum += v;
      }
      mono[i] = FloatToInt16Truncate(sum / float(ch));
    }
    system->deliver(mono.data(), frames);
  }
}

}  // namespace quendra::capture::coreaudio
