#pragma once
// Integers in little-endian byte order, as the spool's records, the stream
// frames and WAV files carry them, whatever the machine's own order.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>

namespace quendra::base {

// Writes the sizeof(T) bytes of `v`, lowest first, at `at`.
template <typename T>
void PutLittleEndian(char* at, T v) {
  using U = std::make_unsigned_t<T>;
  const U u = static_cast<U>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
}

// The sizeof(T) bytes of `v`, lowest first.
template <typename T>
std::string LittleEndianBytes(T v) {
  std::string out(sizeof(T), '\0');
  PutLittleEndian(out.data(), v);
  return out;
}

// The T whose bytes, lowest first, are the sizeof(T) bytes at `p`.
template <typename T>
T ReadLittleEndian(const void* p) {
  using U = std::make_unsigned_t<T>;
  const auto* b = static_cast<const unsigned char*>(p);
  U u = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) u = static_cast<U>((u << 8) | b[i]);
  return static_cast<T>(u);
}

// 16-bit samples as bytes, two a sample, lowest first (a plain copy on a
// little-endian machine).
inline std::string SamplesLittleEndian(std::span<const std::int16_t> samples) {
  std::string out(samples.size() * 2, '\0');
  if constexpr (std::endian::native == std::endian::little) {
    if (!samples.empty()) std::memcpy(out.data(), samples.data(), out.size());
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i) PutLittleEndian(&out[2 * i], samples[i]);
  }
  return out;
}

}  // namespace quendra::base
