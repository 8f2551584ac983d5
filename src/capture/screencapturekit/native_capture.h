#pragma once
// The native side of system-audio capture: an audio-only stream of the
// first display (here: the default sink's monitor), stereo at 48000 Hz,
// whose blocks arrive on the stream's serial thread and are converted to mono
// 16-bit at the target rate and handed to the capture object through
// quendraSCKCaptureDeliver.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "capture/resampler.h"
#include "platform/audio/audio.h"

namespace quendra::capture::screencapturekit {

class QuendraSCKCapture final : public platform::audio::StreamOutput,
                                public platform::audio::StreamDelegate {
 public:
  QuendraSCKCapture();
  ~QuendraSCKCapture() override;  // runs cleanup

  QuendraSCKCapture(const QuendraSCKCapture&) = delete;
  QuendraSCKCapture& operator=(const QuendraSCKCapture&) = delete;

  bool start();  // runs startCapture
  bool startCapture();
  // Stops the stream (draining its thread), then cleanup.
  void stop();
  void cleanup();

  // StreamOutput / StreamDelegate, on the stream's serial thread.
  void DidOutputSampleBuffer(const platform::audio::SampleBuffer& buffer, int type) override;
  void DidStopWithError(const std::string& error) override;

  void processAudioBuffer(const void* data, size_t length,
                          const platform::audio::StreamDescription* format, int32_t sourceType);

  // Properties, set before start.
  std::unique_ptr<platform::audio::SystemStream> stream;
  std::optional<platform::audio::StreamConfiguration> config;
  std::optional<int> filter;  // the display captured
  uint64_t handle = 0;
  double targetSampleRate = 16000;
  bool micEnabled = false;                  // stored; the stream never captures the microphone
  bool systemAudioEnabled = false;          // becomes the stream's captures_audio
  std::optional<std::string> micDeviceUID;  // stored, never read by the capture

  // Owned by the stream's thread while it runs, by start and stop otherwise.
  std::unique_ptr<Resampler> converter;
  std::unique_ptr<float[]> resampleBuffer;
  uint32_t resampleBufferFrames = 0;
  std::unique_ptr<int16_t[]> outputBuffer;
  uint32_t outputBufferFrames = 0;
  double lastSourceSampleRate = 0;

 private:
  std::shared_ptr<platform::audio::Backend> backend_;
};

using QuendraSCKCaptureRef = QuendraSCKCapture*;

// Each accepts nullptr and then does nothing; the setters answer whether the
// ref was there.
QuendraSCKCaptureRef sckCaptureCreate(uint64_t handle);
void sckCaptureRelease(QuendraSCKCaptureRef ref);  // stop, then free
bool sckCaptureSetSampleRate(QuendraSCKCaptureRef ref, double rate);
bool sckCaptureSetMicEnabled(QuendraSCKCaptureRef ref, bool enabled);
bool sckCaptureSetSystemAudioEnabled(QuendraSCKCaptureRef ref, bool enabled);
bool sckCaptureSetMicDeviceUID(QuendraSCKCaptureRef ref, const char* uid);
bool sckCaptureStart(QuendraSCKCaptureRef ref);
void sckCaptureStop(QuendraSCKCaptureRef ref);

}  // namespace quendra::capture::screencapturekit
