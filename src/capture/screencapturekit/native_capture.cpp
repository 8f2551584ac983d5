/*
 * QuendraSCKCapture runs a platform system-audio stream and turns each audio sample buffer it
 * receives into mono 16-bit blocks at targetSampleRate. It hands them to quendraSCKCaptureDeliver
 * under the handle given at creation. The sck-prefixed functions create, configure, start, stop
 * and release it; the setters only store fields, so systemAudioEnabled takes effect at the next
 * start, while targetSampleRate is read on every block. Per block, processAudioBuffer derives the
 * frame count, downmixes into resampleBuffer, resamples into that buffer's tail when the rates
 * differ, converts into outputBuffer and delivers. The converter and both buffers live across
 * blocks until cleanup frees them on stop.
 */
#include "capture/screencapturekit/native_capture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "base/log.h"
#include "capture/audio_log.h"
#include "capture/sample_convert.h"
#include "capture/screencapturekit/sck_capture.h"

namespace quendra::capture::screencapturekit {
namespace audio = platform::audio;

namespace {

// Blocks seen by any capture object of the process; only the first logs its format.
std::atomic<uint64_t> g_blocks{0};

constexpr int32_t kConverterFailed = -1;  // the converter has no finer status

}  // namespace

QuendraSCKCapture::QuendraSCKCapture() : backend_(audio::CurrentBackend()) {}

QuendraSCKCapture::~QuendraSCKCapture() {
  // The stream goes first: its destruction drains its thread, after which
  // nothing touches the buffers that cleanup frees.
  stream.reset();
  cleanup();
}

bool QuendraSCKCapture::start() { return startCapture(); }

bool QuendraSCKCapture::startCapture() {
  audio::ShareableContent content;
  std::string error;
  if (!backend_->GetShareableContent(&content, &error)) {
    base::Log("[SCKCapture] Failed to get shareable content: {}", error);
    return false;
  }
  if (content.displays <= 0) {
    base::Log("[SCKCapture] No displays available");
    return false;
  }
  filter = 0;

  // The stream asks for a 2x2 picture at most once a second and for 48000 Hz stereo audio,
  // excluding this process's own audio and never the microphone; only an audio output is added
  // below.
  audio::StreamConfiguration c;
  c.width = 2;
  c.height = 2;
  c.minimum_frame_interval_seconds = 1;
  c.shows_cursor = false;
  c.captures_audio = systemAudioEnabled;
  c.excludes_current_process_audio = true;
  c.sample_rate = 48000;
  c.channel_count = 2;
  c.captures_microphone = false;
  config = c;
  base::Log(
      "[SCKCapture] Config: capturesAudio={} (system only), captureSampleRate=48000, "
      "targetSampleRate={:.0f}",
      int(c.captures_audio), targetSampleRate);

  // A stream left from an earlier failed start is replaced (and stopped).
  stream = backend_->NewSystemStream(c, this);
  if (!stream->AddAudioOutput(this, &error)) {
    base::Log("[SCKCapture] Failed to add audio output: {}", error);
    return false;
  }
  if (!stream->StartCapture(&error)) {
    // The stream stays stored until stop.
    base::Log("[SCKCapture] Start capture failed: {}", error);
    return false;
  }
  base::Log("[SCKCapture] Capture started successfully");
  return true;
}

void QuendraSCKCapture::stop() {
  if (stream) {
    std::string error;
    if (!stream->StopCapture(&error)) base::Log("[SCKCapture] Stop error: {}", error);
    stream.reset();
  }
  // As in the destructor, cleanup follows the stream's reset, so the buffers are freed only after
  // its thread has drained.
  cleanup();
  base::Log("[SCKCapture] Capture stopped");
}

void QuendraSCKCapture::cleanup() {
  converter.reset();
  // The capacity counters keep their values; an absent buffer is regrown.
  resampleBuffer.reset();
  outputBuffer.reset();
}

void QuendraSCKCapture::DidStopWithError(const std::string& error) {
  base::Log("[SCKCapture] Stream stopped with error: {}", error);
}

void QuendraSCKCapture::DidOutputSampleBuffer(const audio::SampleBuffer& buffer, int type) {
  if (type != audio::kSampleTypeAudio) return;
  if (!buffer.data || buffer.length == 0) return;
  if (!buffer.format) return;
  processAudioBuffer(buffer.data, buffer.length, buffer.format, audio::kSampleTypeAudio);
}

void QuendraSCKCapture::processAudioBuffer(const void* data, size_t length,
                                           const audio::StreamDescription* format,
                                           int32_t sourceType) {
  if (!format || length == 0) return;
  // When the format gives no bytes per frame, the value is rebuilt as channels times bytes per
  // sample; for 2 channels of 32-bit samples that is 8.
  uint32_t bytes_per_frame = format->bytes_per_frame;
  if (bytes_per_frame == 0)
    bytes_per_frame = format->channels_per_frame * (format->bits_per_channel / 8);
  if (bytes_per_frame == 0) return;
  auto count = uint32_t(length / bytes_per_frame);
  const uint32_t channels = format->channels_per_frame;
  if (count == 0 || channels == 0) return;

  const bool is_float = format->format_flags & audio::kFormatFlagIsFloat;
  const bool non_interleaved = format->format_flags & audio::kFormatFlagIsNonInterleaved;
  if (g_blocks.fetch_add(1, std::memory_order_relaxed) == 0) {
    AudioLog("[SCKCapture] Audio format: rate={:.0f} Hz, {} ch, {}-bit {}, {}", format->sample_rate,
             channels, format->bits_per_channel, is_float ? "float" : "int",
             non_interleaved ? "non-interleaved" : "interleaved");
  }

  // The buffer is sized to four times the count taken before any plane division, and is regrown
  // below when the resampler needs more.
  if (!resampleBuffer || resampleBufferFrames < 4 * count) {
    float* fresh = new (std::nothrow) float[size_t(4) * count];
    if (!fresh) return;
    resampleBuffer.reset(fresh);
    resampleBufferFrames = 4 * count;
  }

  // For non-interleaved data the count so far covers every plane's samples, so dividing by the
  // channel count gives frames per channel, the layout DownmixToMono's planar indexing reads. For
  // example, 8192 bytes of 2-channel 32-bit float at 4 bytes per frame gives 2048, then 1024
  // frames.
  if (non_interleaved && channels >= 2) count /= channels;

  SampleKind kind;
  // Only 32-bit float, 16-bit integer and 32-bit integer samples are accepted; anything else is
  // logged and dropped.
  if (is_float && format->bits_per_channel == 32) {
    kind = SampleKind::kFloat32;
  } else if (!is_float && format->bits_per_channel == 16) {
    kind = SampleKind::kInt16;
  } else if (!is_float && format->bits_per_channel == 32) {
    kind = SampleKind::kInt32;
  } else {
    AudioLog("[SCKCapture] Unsupported audio format: flags={}, bits={}", format->format_flags,
             format->bits_per_channel);
    return;
  }
  DownmixToMono(data, kind, count, channels, non_interleaved, resampleBuffer.get());

  const float* block = resampleBuffer.get();
  const double source = format->sample_rate;
  if (targetSampleRate != source) {
    // The converter is rebuilt when absent or when the source rate changes; a failed build leaves
    // lastSourceSampleRate unchanged and is retried on the next block, while this block goes out
    // unconverted.
    if (!converter || lastSourceSampleRate != source) {
      converter.reset();
      std::string error;
      converter = Resampler::Create(source, targetSampleRate, &error);
      if (!converter) {
        AudioLog("[SCKCapture] Failed to create resampler: {}", kConverterFailed);
      } else {
        lastSourceSampleRate = source;
        AudioLog("[SCKCapture] Created resampler: {:.0f} -> {:.0f} Hz", source, targetSampleRate);
      }
    }
    if (converter) {
      const auto estimate = uint32_t(std::ceil(double(count) * targetSampleRate / source));
      // Unlike the growth above, this one copies the count mono samples already written, since the
      // downmix has happened; for 1024 frames from 48000 to 16000 Hz the need is 1024 + 342 + 16 =
      // 1382.
      if (resampleBufferFrames < count + estimate + 16) {
        const uint32_t wanted = count + estimate + 16;
        float* fresh = new (std::nothrow) float[wanted];
        if (!fresh) return;
        std::memcpy(fresh, resampleBuffer.get(), size_t(count) * sizeof(float));
        resampleBuffer.reset(fresh);
        resampleBufferFrames = wanted;
      }
      float* mono = resampleBuffer.get();
      float* out = mono + count;
      size_t produced = 0;
      std::string error;
      // An error or no output (the converter still filling) drops the block.
      if (!converter->Process(mono, count, out, estimate + 16, &produced, &error) ||
          produced == 0) {
        return;
      }
      count = uint32_t(produced);
      block = out;
    }
  }

  // The output buffer grows to exactly count samples; later blocks that are no larger reuse it.
  if (!outputBuffer || outputBufferFrames < count) {
    int16_t* fresh = new (std::nothrow) int16_t[count];
    if (!fresh) return;
    outputBuffer.reset(fresh);
    outputBufferFrames = count;
  }
  FloatToInt16(block, outputBuffer.get(), count);
  quendraSCKCaptureDeliver(handle, outputBuffer.get(), int32_t(count), sourceType);
}

// --- native functions ----------------------------------------------------------

QuendraSCKCaptureRef sckCaptureCreate(uint64_t handle) {
  auto* ref = new (std::nothrow) QuendraSCKCapture();
  if (!ref) return nullptr;
  ref->handle = handle;
  return ref;
}

void sckCaptureRelease(QuendraSCKCaptureRef ref) {
  if (!ref) return;
  // stop already runs cleanup; the destructor then resets the now empty stream and cleans up
  // again.
  ref->stop();
  delete ref;
}

bool sckCaptureSetSampleRate(QuendraSCKCaptureRef ref, double rate) {
  if (!ref) return false;
  // The rate is stored as given and compared with each block's rate; equal rates skip conversion.
  ref->targetSampleRate = rate;
  return true;
}

bool sckCaptureSetMicEnabled(QuendraSCKCaptureRef ref, bool enabled) {
  if (!ref) return false;
  ref->micEnabled = enabled;
  return true;
}

bool sckCaptureSetSystemAudioEnabled(QuendraSCKCaptureRef ref, bool enabled) {
  if (!ref) return false;
  ref->systemAudioEnabled = enabled;
  return true;
}

bool sckCaptureSetMicDeviceUID(QuendraSCKCaptureRef ref, const char* uid) {
  if (!ref) return false;
  // A null UID clears the stored one instead of being copied.
  if (uid) {
    ref->micDeviceUID = std::string(uid);
  } else {
    ref->micDeviceUID.reset();
  }
  return true;
}

bool sckCaptureStart(QuendraSCKCaptureRef ref) {
  if (!ref) return false;
  return ref->start();
}

void sckCaptureStop(QuendraSCKCaptureRef ref) {
  if (ref) ref->stop();
}

}  // namespace quendra::capture::screencapturekit
