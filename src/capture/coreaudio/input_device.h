#pragma once
// Capture of one input device (a microphone) as mono 16-bit frames at the
// session's rate, into a queue of 256 frames that is offered to without ever
// blocking.
//
// Lifecycle: NewInputFromDevice, Start, read Frames, Stop, then Close exactly
// once (also after a failed Start). Close stops the unit, frees the native
// state, deletes the handle and closes the queue, in that order, so that no
// callback finds a deleted handle or a closed queue.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "capture/coreaudio/devices.h"
#include "capture/coreaudio/system_capture.h"
#include "capture/frame.h"
#include "capture/frame_queue.h"
#include "capture/handle_table.h"

namespace quendra::capture::coreaudio {

// What the delivery callback reaches through an input device's handle: the
// queue and the label. Kept apart from the InputDevice so that a callback
// holding it never holds the capture, whose destruction stops the unit and
// waits for callbacks.
class InputDeviceSink final : public HandleTarget {
 public:
  InputDeviceSink(std::string source, FrameQueuePtr frames)
      : source_(std::move(source)), frames_(std::move(frames)) {}

  // A mono 16-bit block: copied into a new frame and offered; a full queue
  // drops it with a log line, a closed one ignores it.
  void deliver(const int16_t* data, int32_t count);

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  const std::string source_;
  const FrameQueuePtr frames_;
  std::atomic<uint64_t> dropped_{0};
};

class InputDevice;

struct NewInputResult {
  std::shared_ptr<InputDevice> device;
  std::string error;  // empty on success
};

// Errors: "device id is zero", "failed to create input device capture".
// A sampleRate of 0 or less takes the device's nominal rate, else 16000.
NewInputResult NewInputFromDevice(const Device& device, int sampleRate);

class InputDevice {
 public:
  ~InputDevice();  // does what Close does when Close was not called

  InputDevice(const InputDevice&) = delete;
  InputDevice& operator=(const InputDevice&) = delete;

  // Error texts: "capture not initialised", "failed to start input device
  // capture". Starting a running capture does nothing.
  std::string Start();
  // Always succeeds; stopping a stopped capture does nothing.
  std::string Stop();
  void Close();

  FrameQueuePtr Frames() const { return frames_; }
  const DeviceInfo& info() const { return info_; }
  Handle handle() const { return handle_; }
  // Frames lost to a full queue so far.
  uint64_t DroppedFrames() const { return sink_->dropped(); }

  void deliver(const int16_t* data, int32_t count) { sink_->deliver(data, count); }

 private:
  friend NewInputResult NewInputFromDevice(const Device& device, int sampleRate);
  InputDevice() = default;

  DeviceInfo info_;
  FrameQueuePtr frames_;
  Handle handle_ = 0;
  QuendraSystemCaptureRef captureRef_ = nullptr;
  std::mutex mu_;
  bool started_ = false;
  int sampleRate_ = 0;
  uint32_t deviceID_ = 0;
  int32_t srcChannels_ = 0;
  std::shared_ptr<InputDeviceSink> sink_;
};

}  // namespace quendra::capture::coreaudio
