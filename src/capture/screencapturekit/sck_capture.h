#pragma once
// Capture of the computer's system audio as mono 16-bit frames at the
// session's rate, into a queue of 256 frames offered to without blocking.
//
// Lifecycle: NewSCKCapture, Start, read SystemFrames, Stop, then Close once
// (also after a failed Start). Close stops the stream, releases the native
// object, deletes the handle and closes both queues, in that order.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "capture/frame.h"
#include "capture/frame_queue.h"
#include "capture/handle_table.h"
#include "capture/screencapturekit/native_capture.h"

namespace quendra::capture::screencapturekit {

using AudioMode = int;
inline constexpr AudioMode AudioModeMic = 0;     // microphone on, system audio off
inline constexpr AudioMode AudioModeSystem = 1;  // system audio only (what the engine uses)
inline constexpr AudioMode AudioModeBoth = 2;    // both on; any other value sets neither

// What the delivery callback reaches through a capture's handle: its two
// queues. Kept apart from the SCKCapture so that a callback holding it never
// holds the capture, whose destruction stops the stream and drains its thread.
class SCKCaptureSink final : public HandleTarget {
 public:
  SCKCaptureSink(FrameQueuePtr mic, FrameQueuePtr sys)
      : mic_(std::move(mic)), sys_(std::move(sys)) {}

  // Source type 0: "mic" into the microphone queue; any other: "system" into
  // the system queue. A full queue drops the frame with a log line.
  void deliver(const int16_t* data, int32_t count, int32_t sourceType);

  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  const FrameQueuePtr mic_;
  const FrameQueuePtr sys_;
  std::atomic<uint64_t> dropped_{0};
};

class SCKCapture;

struct NewSCKResult {
  std::shared_ptr<SCKCapture> capture;
  std::string error;  // empty on success
};

// Error: "failed to create SCK capture - requires macOS 12.3+". A sampleRate
// of 0 or less means 16000.
NewSCKResult NewSCKCapture(AudioMode mode, int sampleRate, const std::string& micUID);

class SCKCapture {
 public:
  ~SCKCapture();  // does what Close does when Close was not called

  SCKCapture(const SCKCapture&) = delete;
  SCKCapture& operator=(const SCKCapture&) = delete;

  // Error text: "failed to start SCK capture - check screen recording
  // permission". Blocks until the platform has answered. Starting a running
  // capture does nothing.
  std::string Start();
  std::string Stop();  // always succeeds
  void Close();

  FrameQueuePtr SystemFrames() const { return sysFrames_; }
  FrameQueuePtr MicFrames() const { return micFrames_; }
  const DeviceInfo& info() const { return info_; }
  Handle handle() const;  // 0 after Close
  uint64_t DroppedFrames() const { return sink_->dropped(); }

  void deliver(const int16_t* data, int32_t count, int32_t sourceType) {
    sink_->deliver(data, count, sourceType);
  }

 private:
  friend NewSCKResult NewSCKCapture(AudioMode mode, int sampleRate, const std::string& micUID);
  SCKCapture() = default;

  DeviceInfo info_;
  FrameQueuePtr micFrames_;
  FrameQueuePtr sysFrames_;
  Handle handle_ = 0;
  QuendraSCKCaptureRef captureRef_ = nullptr;
  mutable std::mutex mu_;
  bool started_ = false;
  int sampleRate_ = 0;
  AudioMode mode_ = AudioModeSystem;
  std::string micUID_;
  std::shared_ptr<SCKCaptureSink> sink_;
};

// Unknown handles and other kinds of object are ignored.
void quendraSCKCaptureDeliver(Handle handle, const int16_t* data, int32_t frames,
                              int32_t sourceType);

}  // namespace quendra::capture::screencapturekit
