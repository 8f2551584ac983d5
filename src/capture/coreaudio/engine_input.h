#pragma once
// The two further receiving kinds of the delivery callback: Input, which
// takes interleaved blocks of any channel count as float or 16-bit, and
// System, which takes mono 16-bit blocks (or float, converted on the way).
// Nothing in the system makes either; the audio-engine tap that would feed
// Input is not built on this platform. Each is registered under a handle when
// made and unregistered by Close or its destruction.

#include <memory>
#include <string>

#include "capture/frame.h"
#include "capture/frame_queue.h"
#include "capture/handle_table.h"

namespace quendra::capture::coreaudio {

class Input final : public HandleTarget {
 public:
  static std::shared_ptr<Input> New(DeviceInfo info);
  ~Input() override;

  void Close();
  FrameQueuePtr Frames() const { return frames_; }
  Handle handle() const { return handle_; }
  const DeviceInfo& info() const { return info_; }

  // `frames` frames of `channels` interleaved samples. Float: the mean of the
  // channels, clamped, x32767 truncated toward zero; 16-bit: the channel sum
  // divided by the count (integer division). A full queue drops the frame
  // with a log line.
  void deliver(const void* data, int32_t frames, int32_t channels, bool isFloat);

 private:
  explicit Input(DeviceInfo info);

  DeviceInfo info_;
  FrameQueuePtr frames_;
  Handle handle_ = 0;
};

class System final : public HandleTarget {
 public:
  static std::shared_ptr<System> New(DeviceInfo info);
  ~System() override;

  void Close();
  FrameQueuePtr Frames() const { return frames_; }
  Handle handle() const { return handle_; }

  // A mono 16-bit block; a full queue drops it silently.
  void deliver(const int16_t* data, int32_t count);

 private:
  explicit System(DeviceInfo info);

  DeviceInfo info_;
  FrameQueuePtr frames_;
  Handle handle_ = 0;
};

}  // namespace quendra::capture::coreaudio
