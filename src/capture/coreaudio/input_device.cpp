/*
 * Builds a mono capture over a platform input device. NewInputFromDevice chooses the rate and the
 * channel request, registers a small InputDeviceSink rather than the InputDevice under the handle,
 * and creates the platform capture with that handle. The platform then calls the delivery
 * callback, which passes 16-bit blocks to the sink's queue. Start and Stop switch capture under
 * mu_, and Close releases it for good.
 */
#include "capture/coreaudio/input_device.h"

#include <chrono>

#include <fmt/format.h>

#include "base/log.h"
#include "capture/audio_log.h"

namespace quendra::capture::coreaudio {

void InputDeviceSink::deliver(const int16_t* data, int32_t count) {
  if (count <= 0) return;
  Frame frame{std::vector<int16_t>(data, data + count), std::chrono::system_clock::now(), source_};
  if (frames_->TryOffer(std::move(frame)) == base::OfferResult::kFull) {
    // Relaxed ordering is enough because the counter orders no other memory.
    dropped_.fetch_add(1, std::memory_order_relaxed);
    AudioLog("[CoreAudio] DROPPED mic frame (channel full, cap={}, samples={})",
             frames_->Capacity(), count);
  }
}

NewInputResult NewInputFromDevice(const Device& device, int sampleRate) {
  if (device.id == 0) return {nullptr, "device id is zero"};

  // The caller's rate wins, then the device's nominal rate, then 16000. For example, sampleRate 0
  // with a 48000 Hz device gives 48000.
  int rate = 16000;
  if (sampleRate > 0) {
    rate = sampleRate;
  } else if (device.sample_rate > 0) {
    rate = device.sample_rate;
  }
  // Asks for one channel only from a mono device and for two from any other.
  const int32_t requested = device.channels == 1 ? 1 : 2;

  base::Log(
      "[NewInputFromDevice] Creating input from device: {} (ID={}, deviceChannels={}, "
      "requestingChannels={}, rate={})",
      device.name, device.id, device.channels, requested, rate);

  std::shared_ptr<InputDevice> in(new InputDevice());
  in->info_ =
      DeviceInfo{device.uid, device.name, 1, rate,
                 fmt::format("CoreAudio input device {} ({}->mono)", device.name, device.channels)};
  in->frames_ = NewFrameQueue();
  in->sampleRate_ = rate;
  in->deviceID_ = device.id;
  in->srcChannels_ = requested;
  in->sink_ = std::make_shared<InputDeviceSink>(device.uid, in->frames_);

  in->handle_ = Handles().Register(in->sink_);
  in->captureRef_ = systemCaptureCreate(in->handle_);
  if (!in->captureRef_) {
    // On failure the sink is unregistered. Dropping `in` then runs the destructor, which still
    // closes the open queue.
    Handles().Delete(in->handle_);
    in->handle_ = 0;
    return {nullptr, "failed to create input device capture"};
  }
  return {std::move(in), {}};
}

InputDevice::~InputDevice() {
  // Skips a second Close once the capture is released and the queue is closed.
  if (captureRef_ || (frames_ && !frames_->Closed())) Close();
}

std::string InputDevice::Start() {
  std::lock_guard lock(mu_);
  // A repeated Start does nothing. After a failed start, started_ stays false, so a later call
  // tries again.
  if (started_) return {};
  if (!captureRef_) return "capture not initialised";
  base::Log("[InputDevice.Start] Starting capture: deviceID={}, sampleRate={}, channels={}",
            deviceID_, sampleRate_, srcChannels_);
  if (!systemCaptureStart(captureRef_, deviceID_, double(sampleRate_), srcChannels_)) {
    return "failed to start input device capture";
  }
  started_ = true;
  base::Log("[InputDevice.Start] Capture started successfully");
  return {};
}

std::string InputDevice::Stop() {
  std::lock_guard lock(mu_);
  if (started_) {
    systemCaptureStop(captureRef_);
    started_ = false;
  }
  return {};
}

void InputDevice::Close() {
  // The order matters: after the stop no callback runs, so none can find the
  // handle deleted or the queue closed under it.
  if (captureRef_) {
    systemCaptureStop(captureRef_);
    systemCaptureRelease(captureRef_);
    captureRef_ = nullptr;
  }
  Handles().Delete(handle_);  // a no-op when it is no longer registered
  frames_->Close();
}

}  // namespace quendra::capture::coreaudio
