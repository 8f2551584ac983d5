/*
 * Implements the float-to-16-bit loop and the mono downmix, reading each sample through memcpy so
 * any alignment works, and dispatching on SampleKind to one Downmix instance per sample type.
 */
#include "capture/sample_convert.h"

#include <cstring>

namespace quendra::capture {
namespace {

template <typename T>
inline T Load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
inline float ToFloat(T v);
template <>
inline float ToFloat<float>(float v) {
  return v;
}
template <>
inline float ToFloat<int16_t>(int16_t v) {
  return float(v) / 32768.0f;
}
template <>
inline float ToFloat<int32_t>(int32_t v) {
  return float(v) / 2147483648.0f;
}

template <typename T>
void Downmix(const unsigned char* data, size_t frames, uint32_t channels, bool planar, float* out) {
  // One channel skips the averaging, and planar and interleaved layouts coincide for it.
  if (channels == 1) {
    for (size_t i = 0; i < frames; ++i) out[i] = ToFloat(Load<T>(data + i * sizeof(T)));
    return;
  }
  const float n = float(channels);
  // Worked: an interleaved stereo int16 frame (16384, -8192) becomes 0.5 and -0.25, which sum to
  // 0.25 and divide by 2 to give 0.125.
  for (size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (uint32_t c = 0; c < channels; ++c) {
      const size_t slot = planar ? size_t(c) * frames + i : i * channels + c;
      sum += ToFloat(Load<T>(data + slot * sizeof(T)));
    }
    out[i] = sum / n;
  }
}

}  // namespace

void FloatToInt16(const float* in, int16_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = FloatToInt16(in[i]);
}

void DownmixToMono(const void* data, SampleKind kind, size_t frames, uint32_t channels, bool planar,
                   float* out) {
  // Zero channels writes nothing, leaving the caller's buffer as it was.
  if (channels == 0) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  switch (kind) {
    case SampleKind::kFloat32: Downmix<float>(bytes, frames, channels, planar, out); break;
    case SampleKind::kInt16: Downmix<int16_t>(bytes, frames, channels, planar, out); break;
    case SampleKind::kInt32: Downmix<int32_t>(bytes, frames, channels, planar, out); break;
  }
}

}  // namespace quendra::capture
