/*
 * Reads WAV files into float samples and generates test signals block by block. ReadWav walks the
 * RIFF chunks, keeps the fmt fields and the data chunk, and converts 16-bit PCM or 32-bit float to
 * interleaved floats. A SignalGenerator loads any WAV file once, at construction. Fill then writes
 * silence, a constant, a sine, or the looping WAV resampled to the output rate. Sine phase and WAV
 * position persist across calls, so consecutive blocks join without a jump.
 */
#include "platform/audio/virtual/signal.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

#include "base/little_endian.h"

namespace quendra::platform::audio::virt {

std::shared_ptr<const WavData> ReadWav(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return nullptr;
  }
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  // The first 12 bytes must be the RIFF header with the WAVE form type; chunks start at offset 12.
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    *error = path + ": not a WAV file";
    return nullptr;
  }
  uint16_t format = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  const unsigned char* data = nullptr;
  size_t data_len = 0;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const unsigned char* chunk = bytes.data() + pos;
    const size_t len = base::ReadLittleEndian<uint32_t>(chunk + 4);
    const size_t body = pos + 8;
    // avail clamps a chunk's declared length to the bytes actually present, so a truncated data
    // chunk is read only as far as the file goes.
    const size_t avail = std::min(len, bytes.size() - body);
    if (std::memcmp(chunk, "fmt ", 4) == 0 && avail >= 16) {
      format = base::ReadLittleEndian<uint16_t>(chunk + 8);
      channels = base::ReadLittleEndian<uint16_t>(chunk + 10);
      rate = base::ReadLittleEndian<uint32_t>(chunk + 12);
      bits = base::ReadLittleEndian<uint16_t>(chunk + 22);
      // For the extensible format tag, the real format code is the sub-format's first two bytes,
      // 24 bytes into the chunk body.
      if (format == 0xFFFE && avail >= 26)
        format = base::ReadLittleEndian<uint16_t>(chunk + 32);  // extensible: sub-format
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      data = chunk + 8;
      data_len = avail;
    }
    // Chunk bodies of odd length are followed by one pad byte, so the next chunk starts one byte
    // later.
    pos = body + len + (len & 1);
  }
  const bool pcm16 = format == 1 && bits == 16;
  const bool float32 = format == 3 && bits == 32;
  if (!data || channels == 0 || rate == 0 || !(pcm16 || float32)) {
    *error = path + ": only 16-bit PCM or 32-bit float WAV files are supported";
    return nullptr;
  }
  auto wav = std::make_shared<WavData>();
  wav->sample_rate = rate;
  wav->channels = channels;
  const size_t width = bits / 8;
  // Rounds down to whole frames, for example 10 data bytes of 16-bit stereo give 5 samples, kept
  // as 4.
  const size_t count = data_len / width / channels * channels;
  wav->samples.resize(count);
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* p = data + i * width;
    if (pcm16) {
      // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
      wav->samples[i] = float(int16_t(base::ReadLittleEndian<uint16_t>(p))) / 32768.0f;
    } else {
      const uint32_t u = base::ReadLittleEndian<uint32_t>(p);
      float f;
      std::memcpy(&f, &u, sizeof f);
      wav->samples[i] = f;
    }
  }
  if (wav->samples.empty()) {
    *error = path + ": no samples";
    return nullptr;
  }
  return wav;
}

SignalGenerator::SignalGenerator(const Signal& signal, double sample_rate, uint32_t channels)
    : signal_(signal), rate_(sample_rate > 0 ? sample_rate : 48000), channels_(channels) {
  // On a read failure error_ is set and wav_ stays null, so ok() is false and Fill writes silence
  // for kWav.
  if (signal_.kind == Signal::Kind::kWav) wav_ = ReadWav(signal_.path, &error_);
}

void SignalGenerator::Fill(float* out, uint32_t frames) {
  for (uint32_t i = 0; i < frames; ++i) {
    float* frame = out + size_t(i) * channels_;
    switch (signal_.kind) {
      case Signal::Kind::kSilence:
        for (uint32_t c = 0; c < channels_; ++c) frame[c] = 0;
        break;
      case Signal::Kind::kConstant:
        for (uint32_t c = 0; c < channels_; ++c) frame[c] = float(signal_.value);
        break;
      case Signal::Kind::kSine: {
        const float v = float(signal_.amplitude * std::sin(2 * std::numbers::pi * phase_));
        for (uint32_t c = 0; c < channels_; ++c) frame[c] = v;
        // Phase is kept in cycles in [0, 1): 440 Hz at 48000 Hz advances about 0.00917 per frame,
        // and floor removes whole cycles.
        phase_ += signal_.frequency / rate_;
        phase_ -= std::floor(phase_);
        break;
      }
      case Signal::Kind::kWav: {
        if (!wav_) {
          for (uint32_t c = 0; c < channels_; ++c) frame[c] = 0;
          break;
        }
        // Nearest earlier WAV frame, stepping at the ratio of the two rates;
        // the file loops.
        const size_t wav_frames = wav_->samples.size() / wav_->channels;
        const size_t at = size_t(wav_pos_) % wav_frames;
        for (uint32_t c = 0; c < channels_; ++c) {
          // Output channels beyond the file's channels repeat its last channel, so a mono file
          // fills every channel.
          const uint32_t src = std::min(c, wav_->channels - 1);
          frame[c] = wav_->samples[at * wav_->channels + src];
        }
        // For example a 44100 Hz file at 48000 Hz steps 0.91875 file frames per output frame;
        // truncation picks the earlier frame, and one subtraction wraps to the start.
        wav_pos_ += wav_->sample_rate / rate_;
        if (wav_pos_ >= double(wav_frames)) wav_pos_ -= double(wav_frames);
        break;
      }
    }
  }
}

}  // namespace quendra::platform::audio::virt
