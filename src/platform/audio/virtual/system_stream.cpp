/*
 * Simulates a system-audio capture stream that sends generated blocks to one StreamOutput in the
 * format taken from the backend's description. StartCapture builds a fresh generator and opens the
 * gate, and starts a pacer only when paced, capturing audio and given an output. Otherwise the
 * backend delivers through Enter plus RunGenerate or RunBuffer. FailWith reports an error to the
 * delegate as a delivery would, then closes the stream. The gate sets running state and waits out
 * deliveries; life_mu_ orders start, stop and failure.
 */
#include "platform/audio/virtual/system_stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/audio/virtual/signal.h"

namespace quendra::platform::audio::virt {

VirtualSystemStream::VirtualSystemStream(std::shared_ptr<VirtualBackend> backend,
                                         StreamConfiguration config, StreamDelegate* delegate)
    : backend_(std::move(backend)),
      config_(config),
      delegate_(delegate),
      format_(backend_->description().system.format) {
  backend_->Register(this);
}

VirtualSystemStream::~VirtualSystemStream() {
  // Halt closes and joins, so no delivery can run once unregistration lets the backend forget the
  // stream.
  Halt();
  backend_->Unregister(this);
}

bool VirtualSystemStream::AddAudioOutput(StreamOutput* output, std::string* error) {
  if (auto f = backend_->FailureOf(Step::kAddAudioOutput)) {
    *error = f->error;
    return false;
  }
  if (output_) {
    *error = "an audio output was already added";
    return false;
  }
  output_ = output;
  return true;
}

bool VirtualSystemStream::StartCapture(std::string* error) {
  // The injected failure is looked up before life_mu_ is taken, since FailureOf takes the
  // backend's lock and the required order is backend lock first.
  if (auto f = backend_->FailureOf(Step::kStartCapture)) {
    *error = f->error;
    return false;
  }
  // The configuration is recorded even when the call then fails because the stream is already
  // running.
  backend_->NoteStreamConfiguration(config_);
  std::lock_guard life(life_mu_);
  if (gate_.IsOpen()) {
    *error = "the stream is already running";
    return false;
  }
  // A new generator for each start makes every capture begin the signal afresh, at phase zero and
  // at the WAV file's start.
  generator_ = std::make_unique<SignalGenerator>(backend_->description().system.signal,
                                                 format_.sample_rate, format_.channels_per_frame);
  if (!generator_->ok()) {
    *error = generator_->error();
    return false;
  }
  gate_.Open();
  const Description& desc = backend_->description();
  // Without audio capture or an output nothing is paced, and Enter refuses pumped deliveries as
  // well, so the stream runs but delivers nothing.
  if (desc.paced && config_.captures_audio && output_) {
    const auto frames = uint32_t(std::lround(format_.sample_rate * desc.block_ms / 1000.0));
    pacer_.Start(&gate_, std::chrono::milliseconds(desc.block_ms),
                 [this, frames] { Generate(frames); });
  }
  return true;
}

bool VirtualSystemStream::StopCapture(std::string* error) {
  // The failure is taken first but reported only after the stream is stopped, so an injected stop
  // error still leaves it stopped.
  const auto failure = backend_->FailureOf(Step::kStopCapture);
  std::lock_guard life(life_mu_);
  const bool was_running = gate_.Close();
  pacer_.Join();
  if (failure) {
    *error = failure->error;
    return false;
  }
  if (!was_running) {
    *error = "the stream is not running";
    return false;
  }
  return true;
}

bool VirtualSystemStream::Enter() {
  if (!config_.captures_audio || !output_) return false;
  return gate_.Enter();
}

void VirtualSystemStream::RunGenerate(uint32_t frames) {
  Generate(frames);
  gate_.Leave();
}

void VirtualSystemStream::RunBuffer(const SampleBuffer& buffer, int type) {
  {
    std::lock_guard lock(callback_mu_);
    output_->DidOutputSampleBuffer(buffer, type);
  }
  gate_.Leave();
}

bool VirtualSystemStream::FailWith(const std::string& error) {
  std::lock_guard life(life_mu_);
  // Entering the gate makes the delegate call count as a delivery in flight, and it is refused
  // when the stream is not running.
  if (!gate_.Enter()) return false;
  {
    std::lock_guard lock(callback_mu_);
    if (delegate_) delegate_->DidStopWithError(error);
  }
  // Leaving comes before Close because Close waits until nothing is in flight, including this
  // admission.
  gate_.Leave();
  gate_.Close();
  pacer_.Join();
  return true;
}

void VirtualSystemStream::Halt() {
  std::lock_guard life(life_mu_);
  gate_.Close();
  pacer_.Join();
}

void VirtualSystemStream::Generate(uint32_t frames) {
  std::lock_guard lock(callback_mu_);
  const uint32_t ch = format_.channels_per_frame;
  const bool is_float = format_.format_flags & kFormatFlagIsFloat;
  const bool planar = format_.format_flags & kFormatFlagIsNonInterleaved;
  const uint32_t width = format_.bits_per_channel / 8;
  samples_.resize(size_t(frames) * ch);
  generator_->Fill(samples_.data(), frames);
  bytes_.assign(size_t(frames) * ch * width, 0);
  for (uint32_t i = 0; i < frames; ++i) {
    for (uint32_t c = 0; c < ch; ++c) {
      const float v = std::clamp(samples_[size_t(i) * ch + c], -1.0f, 1.0f);
      // Planar layout puts each channel's samples together, interleaved layout puts each frame's
      // together: with 480 frames and 2 channels, frame 3 channel 1 is slot 483 or slot 7.
      const size_t slot = planar ? size_t(c) * frames + i : size_t(i) * ch + c;
      unsigned char* p = bytes_.data() + slot * width;
      if (is_float && width == 4) {
        std::memcpy(p, &v, 4);
      } else if (!is_float && width == 2) {
        // Scaling by 32767 after clamping maps 1.0 to 32767 and -1.0 to -32767.
        const auto s = int16_t(std::lround(v * 32767.0f));
        std::memcpy(p, &s, 2);
      } else if (!is_float && width == 4) {
        const auto s = int32_t(std::llround(double(v) * 2147483647.0));
        std::memcpy(p, &s, 4);
      } else if (is_float && width == 8) {
        const double d = v;
        std::memcpy(p, &d, 8);
      }
      // Other widths stay zero: their content is never looked at.
    }
  }
  SampleBuffer buffer{bytes_.data(), bytes_.size(), &format_};
  output_->DidOutputSampleBuffer(buffer, kSampleTypeAudio);
}

}  // namespace quendra::platform::audio::virt
