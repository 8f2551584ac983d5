/*
 * Input and System each own a frame queue, and the delivery callback reaches them through a handle
 * registered in New. New can only register once a shared_ptr to the object exists. Their deliver
 * methods copy a block into a timestamped Frame tagged with the device id and offer it without
 * blocking. Close and the destructor both delete the handle.
 */
#include "capture/coreaudio/engine_input.h"

#include <chrono>
#include <cstring>

#include "capture/audio_log.h"
#include "capture/sample_convert.h"

namespace quendra::capture::coreaudio {

Input::Input(DeviceInfo info) : info_(std::move(info)), frames_(NewFrameQueue()) {}

std::shared_ptr<Input> Input::New(DeviceInfo info) {
  std::shared_ptr<Input> in(new Input(std::move(info)));
  in->handle_ = Handles().Register(in);
  return in;
}

// Covers an Input dropped without Close, so the table does not keep its handle.
Input::~Input() { Handles().Delete(handle_); }

void Input::Close() {
  Handles().Delete(handle_);
  frames_->Close();
}

void Input::deliver(const void* data, int32_t frames, int32_t channels, bool isFloat) {
  // A non-positive channel count would divide by zero below, so such a block is ignored.
  if (frames <= 0 || channels <= 0) return;
  std::vector<int16_t> samples(static_cast<size_t>(frames));
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (int32_t i = 0; i < frames; ++i) {
    if (isFloat) {
      float sum = 0;
      for (int32_t c = 0; c < channels; ++c) {
        float v;
        std::memcpy(&v, bytes + (size_t(i) * channels + c) * sizeof v, sizeof v);
        sum += v;
      }
      samples[i] = FloatToInt16Truncate(sum / float(channels));
    } else {
      int32_t sum = 0;
      for (int32_t c = 0; c < channels; ++c) {
        int16_t v;
        std::memcpy(&v, bytes + (size_t(i) * channels + c) * sizeof v, sizeof v);
        sum += v;
      }
      // The sum is kept in 32 bits so it does not wrap at 16, and the division truncates toward
      // zero: 100 and -51 give 49 / 2 = 24.
      samples[i] = int16_t(sum / channels);
    }
  }
  Frame frame{std::move(samples), std::chrono::system_clock::now(), info_.id};
  if (frames_->TryOffer(std::move(frame)) == base::OfferResult::kFull) {
    AudioLog("[CoreAudio] DROPPED device frame (channel full, cap={}, samples={})",
             frames_->Capacity(), frames);
  }
}

System::System(DeviceInfo info) : info_(std::move(info)), frames_(NewFrameQueue()) {}

std::shared_ptr<System> System::New(DeviceInfo info) {
  std::shared_ptr<System> sys(new System(std::move(info)));
  sys->handle_ = Handles().Register(sys);
  return sys;
}

System::~System() { Handles().Delete(handle_); }

void System::Close() {
  Handles().Delete(handle_);
  frames_->Close();
}

void System::deliver(const int16_t* data, int32_t count) {
  if (count <= 0) return;
  Frame frame{std::vector<int16_t>(data, data + count), std::chrono::system_clock::now(), info_.id};
  frames_->TryOffer(std::move(frame));  // a full queue loses the frame without a word
}

}  // namespace quendra::capture::coreaudio
