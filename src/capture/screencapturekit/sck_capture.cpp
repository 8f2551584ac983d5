/*
 * Carries native system-audio blocks into per-capture frame queues and drives the native object
 * through its lifecycle. NewSCKCapture registers a sink in the handle table and gives that handle
 * to the native object. The native callbacks reach quendraSCKCaptureDeliver, which looks up the
 * sink and offers a copied frame to its mic or system queue. Start, Stop and Close act on the
 * native ref under the capture's mutex. Close also deletes the handle and closes both queues.
 */
#include "capture/screencapturekit/sck_capture.h"

#include <chrono>

#include "capture/audio_log.h"

namespace quendra::capture::screencapturekit {

void SCKCaptureSink::deliver(const int16_t* data, int32_t count, int32_t sourceType) {
  // A count of zero or less offers nothing, so no empty frame reaches a queue.
  if (count <= 0) return;
  const bool mic = sourceType == 0;
  const char* label = mic ? "mic" : "system";
  const FrameQueuePtr& queue = mic ? mic_ : sys_;
  // The frame owns a copy of the samples, so the queue never refers to the caller's buffer.
  Frame frame{std::vector<int16_t>(data, data + count), std::chrono::system_clock::now(), label};
  // TryOffer does not block the delivering thread; when the queue is full the frame is dropped and
  // counted.
  if (queue->TryOffer(std::move(frame)) == base::OfferResult::kFull) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    AudioLog("[SCKCapture] DROPPED {} frame (channel full, cap={}, samples={})", label,
             queue->Capacity(), count);
  }
}

void quendraSCKCaptureDeliver(Handle handle, const int16_t* data, int32_t frames,
                              int32_t sourceType) {
  // The returned shared_ptr keeps the sink alive for this call, even if Close deletes the handle
  // at the same time.
  const std::shared_ptr<HandleTarget> target = Handles().Lookup(handle);
  if (auto* sink = dynamic_cast<SCKCaptureSink*>(target.get())) {
    sink->deliver(data, frames, sourceType);
  }
}

NewSCKResult NewSCKCapture(AudioMode mode, int sampleRate, const std::string& micUID) {
  std::shared_ptr<SCKCapture> c(new SCKCapture());
  c->micFrames_ = NewFrameQueue();
  c->sysFrames_ = NewFrameQueue();
  const int rate = sampleRate > 0 ? sampleRate : 16000;
  c->info_ = DeviceInfo{"sck-capture", "ScreenCaptureKit Audio", 1, rate,
                        "System and microphone audio via ScreenCaptureKit"};
  c->sampleRate_ = rate;
  c->mode_ = mode;
  c->micUID_ = micUID;
  c->sink_ = std::make_shared<SCKCaptureSink>(c->micFrames_, c->sysFrames_);

  // The sink is registered before the native object is created, so the handle it receives already
  // resolves.
  c->handle_ = Handles().Register(c->sink_);
  c->captureRef_ = sckCaptureCreate(c->handle_);
  if (!c->captureRef_) {
    Handles().Delete(c->handle_);
    // Zeroing the handle means the destructor of the discarded capture finds nothing open and
    // skips Close.
    c->handle_ = 0;
    return {nullptr, "failed to create SCK capture - requires macOS 12.3+"};
  }

  sckCaptureSetSampleRate(c->captureRef_, double(rate));
  switch (mode) {
    case AudioModeMic:
      sckCaptureSetMicEnabled(c->captureRef_, true);
      sckCaptureSetSystemAudioEnabled(c->captureRef_, false);
      break;
    case AudioModeSystem:
      sckCaptureSetMicEnabled(c->captureRef_, false);
      sckCaptureSetSystemAudioEnabled(c->captureRef_, true);
      break;
    case AudioModeBoth:
      sckCaptureSetMicEnabled(c->captureRef_, true);
      sckCaptureSetSystemAudioEnabled(c->captureRef_, true);
      break;
    default: break;  // neither flag is set
  }
  if (!micUID.empty()) sckCaptureSetMicDeviceUID(c->captureRef_, micUID.c_str());
  return {std::move(c), {}};
}

// The state is read under the lock, but Close is called only after the lock is released, because
// Close takes the same non-recursive mutex.
SCKCapture::~SCKCapture() {
  bool open;
  {
    std::lock_guard lock(mu_);
    open = captureRef_ || handle_ != 0;
  }
  if (open) Close();
}

Handle SCKCapture::handle() const {
  std::lock_guard lock(mu_);
  return handle_;
}

std::string SCKCapture::Start() {
  std::lock_guard lock(mu_);
  if (started_) return {};
  // The lock is held across the blocking native start, so Stop and Close wait until it has
  // answered.
  if (!sckCaptureStart(captureRef_)) {
    return "failed to start SCK capture - check screen recording permission";
  }
  started_ = true;
  return {};
}

std::string SCKCapture::Stop() {
  std::lock_guard lock(mu_);
  if (started_) {
    sckCaptureStop(captureRef_);
    started_ = false;
  }
  return {};
}

void SCKCapture::Close() {
  std::lock_guard lock(mu_);
  // The stream is stopped before it is released, so its thread is drained before the native object
  // is freed.
  if (captureRef_) {
    sckCaptureStop(captureRef_);
    sckCaptureRelease(captureRef_);
    captureRef_ = nullptr;
  }
  // The queues are closed last, so readers see their end only after the stream is stopped and the
  // handle is gone.
  if (handle_ != 0) {
    Handles().Delete(handle_);
    handle_ = 0;
  }
  micFrames_->Close();
  sysFrames_->Close();
}

}  // namespace quendra::capture::screencapturekit
