#pragma once
// Sample conversions shared by every capture back-end: float to 16-bit, and
// the mean downmix to mono. All arithmetic is in single precision, as the
// back-ends have always done it, so results match sample for sample.

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace quendra::capture {

// Clamp to [-1, 1], multiply by 32767 in float, round to nearest with ties
// to even; NaN gives 0.
inline int16_t FloatToInt16(float x) {
  if (std::isnan(x)) return 0;
  if (x > 1.0f) x = 1.0f;
  if (x < -1.0f) x = -1.0f;
  // lrintf rounds in the current mode, which is round-to-nearest-even unless
  // someone changed it; nothing in this process does.
  return static_cast<int16_t>(std::lrintf(x * 32767.0f));
}

void FloatToInt16(const float* in, int16_t* out, size_t n);

// Clamp to [-1, 1], multiply by 32767 in float, truncate toward zero; NaN
// gives 0. The conversion of the audio-engine delivery kinds.
inline int16_t FloatToInt16Truncate(float x) {
  if (std::isnan(x)) return 0;
  if (x > 1.0f) x = 1.0f;
  if (x < -1.0f) x = -1.0f;
  return static_cast<int16_t>(x * 32767.0f);
}

enum class SampleKind { kFloat32, kInt16, kInt32 };

// The mean of each frame's channels: every sample converted to float first
// (int16 / 32768, int32 / 2147483648), summed in channel order, divided by
// the channel count. Interleaved: channel c of frame i is sample i * channels
// + c; planar: c * frames + i. `data` need not be aligned. One channel is
// copied (converted).
void DownmixToMono(const void* data, SampleKind kind, size_t frames, uint32_t channels, bool planar,
                   float* out);

}  // namespace quendra::capture
