/*
 * Drives one input unit per SystemCaptureState. systemCaptureStart builds the unit on the chosen
 * device, picks the channel count and the capture and target rates, and makes a resampler when the
 * rates differ; it then installs SystemCaptureCallback and starts the unit. Each callback renders
 * interleaved float32 into render_buffer and averages it to mono in work_buffer. When the rates
 * differ it resamples into that buffer's tail, then converts to 16-bit in output_buffer and hands
 * the block to quendraCaptureDeliver under callback_handle. Buffers grow inside the callback with
 * non-throwing new and are kept across blocks; an allocation failure skips the block without an
 * error. Stop disposes only the unit; release also deletes the state.
 */
#include "capture/coreaudio/system_capture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "base/log.h"
#include "capture/audio_log.h"
#include "capture/coreaudio/deliver.h"
#include "capture/sample_convert.h"

namespace quendra::capture::coreaudio {
namespace audio = platform::audio;

namespace {

// One counter for all input captures; only thins the log lines.
std::atomic<uint64_t> g_callbacks{0};

// Replaces the buffer with a fresh one of `wanted` elements without copying, so the old contents
// are lost and callers grow only before writing; on allocation failure the buffer and capacity are
// left as they were.
template <typename T>
bool Grow(std::unique_ptr<T[]>* buffer, uint32_t* capacity, uint32_t wanted) {
  T* fresh = new (std::nothrow) T[wanted];
  if (!fresh) return false;
  buffer->reset(fresh);
  *capacity = wanted;
  return true;
}

// Output frames expected from `frames` input frames, rounded up: for 512 frames from 48000 to
// 16000 Hz, 512 * 16000 / 48000 = 170.67 gives 171.
uint32_t Estimate(uint32_t frames, double target, double capture) {
  return uint32_t(std::ceil(double(frames) * target / capture));
}

}  // namespace

uint64_t CallbackCount() { return g_callbacks.load(std::memory_order_relaxed); }

QuendraSystemCaptureRef systemCaptureCreate(uint64_t handle) {
  auto* state = new (std::nothrow) SystemCaptureState();
  if (!state) return nullptr;
  state->callback_handle = handle;
  return state;
}

bool systemCaptureStart(QuendraSystemCaptureRef ref, uint32_t deviceID, double sampleRate,
                        int32_t channels) {
  if (!ref) return false;
  // The backend is held by the state through a shared pointer, so the unit made from it is never
  // left without it while the state exists.
  ref->backend = audio::CurrentBackend();
  audio::Backend& backend = *ref->backend;

  if (!backend.FindInputUnitComponent()) {
    base::Log("[systemCaptureStart] Failed to find HAL output component");
    return false;
  }
  audio::Status st = backend.NewInputUnit(&ref->audio_unit);
  if (st != audio::kNoErr) {
    base::Log("[systemCaptureStart] Failed to create audio unit: {}", st);
    return false;
  }
  audio::InputUnit& unit = *ref->audio_unit;
  // Output is disabled before input is enabled and the device set; each failure returns false and
  // leaves any unit already made in the state for systemCaptureStop or release to dispose of.
  if ((st = unit.EnableIO(audio::Scope::kOutput, false)) != audio::kNoErr) {
    base::Log("[systemCaptureStart] Failed to disable output: {}", st);
    return false;
  }
  if ((st = unit.EnableIO(audio::Scope::kInput, true)) != audio::kNoErr) {
    base::Log("[systemCaptureStart] Failed to enable input: {}", st);
    return false;
  }
  if ((st = unit.SetCurrentDevice(deviceID)) != audio::kNoErr) {
    base::Log("[systemCaptureStart] Failed to set device {}: {}", deviceID, st);
    return false;
  }
  audio::DeviceFormat device;
  if ((st = unit.GetDeviceFormat(&device)) != audio::kNoErr) {
    base::Log("[systemCaptureStart] Failed to get device format: {}", st);
    return false;
  }
  base::Log("[systemCaptureStart] Device native format: {:.0f} Hz, {} channels", device.sample_rate,
            device.channels);

  const auto device_channels = int32_t(device.channels);
  int32_t use_channels;
  // Channel choice, worked: a 6-channel device with 1 requested gets 2; a 2-channel device with 0
  // requested gets 2; a 1-channel device with 2 requested gets min(2, 1) = 1; a device reporting 0
  // channels with 0 requested falls back to 2.
  if (device_channels >= 3 && channels < 3) {
    use_channels = 2;
    base::Log("[systemCaptureStart] Limiting to {} channels for input device", use_channels);
  } else {
    use_channels = channels > 0 ? std::min(channels, device_channels) : device_channels;
    if (use_channels <= 0) use_channels = 2;
  }

  // A device reporting no rate is taken as 48000 Hz; a non-positive requested rate makes the
  // target equal the capture rate, so no conversion happens.
  ref->capture_rate = device.sample_rate > 0 ? device.sample_rate : 48000;
  ref->target_rate = sampleRate > 0 ? sampleRate : ref->capture_rate;

  // Any converter from an earlier start is dropped first, so equal rates leave none; when Create
  // fails, start still succeeds and the callback delivers blocks at the capture rate.
  ref->converter.reset();
  if (ref->capture_rate != ref->target_rate) {
    base::Log("[systemCaptureStart] Creating resampler: {:.0f} Hz -> {:.0f} Hz", ref->capture_rate,
              ref->target_rate);
    std::string error;
    ref->converter = Resampler::Create(ref->capture_rate, ref->target_rate, &error);
    if (!ref->converter) {
      base::Log("[systemCaptureStart] Failed to create resampler: {}", kConverterFailed);
    } else {
      base::Log("[systemCaptureStart] Resampler created successfully");
    }
  }

  base::Log(
      "[systemCaptureStart] Requesting format: {:.0f} Hz, {} channels, float32 (will resample to "
      "{:.0f} Hz)",
      ref->capture_rate, use_channels, ref->target_rate);
  // The client format asks for the capture rate, not the target: the unit delivers at the device's
  // rate and conversion happens in the callback.
  if ((st = unit.SetClientFormat({ref->capture_rate, uint32_t(use_channels)})) != audio::kNoErr) {
    base::Log("[systemCaptureStart] Failed to set output format: {}", st);
    return false;
  }
  // The render buffer's capacity counts frames of the old channel count: a
  // restart with more channels must not reuse it.
  if (ref->channels != uint32_t(use_channels)) {
    ref->render_buffer.reset();
    ref->render_capacity = 0;
  }
  ref->channels = uint32_t(use_channels);  // arms the callback

  if ((st = unit.SetInputCallback(&SystemCaptureCallback, ref)) != audio::kNoErr) {
    base::Log("[systemCaptureStart] Failed to set input callback: {}", st);
    return false;
  }
  if ((st = unit.Initialize()) != audio::kNoErr) {
    base::Log("[systemCaptureStart] Failed to initialize audio unit: {}", st);
    return false;
  }
  if ((st = unit.Start()) != audio::kNoErr) {
    base::Log("[systemCaptureStart] Failed to start audio unit: {}", st);
    return false;
  }
  base::Log("[systemCaptureStart] Capture started successfully: device={}, {:.0f} Hz, {} ch",
            deviceID, ref->capture_rate, use_channels);
  return true;
}

void systemCaptureStop(QuendraSystemCaptureRef ref) {
  if (!ref || !ref->audio_unit) return;
  ref->audio_unit->Stop();  // waits for a callback in progress
  ref->audio_unit->Uninitialize();
  // Only the unit is released; the backend, converter and buffers stay in the state, and a later
  // systemCaptureStart makes a new unit.
  ref->audio_unit.reset();
}

void systemCaptureRelease(QuendraSystemCaptureRef ref) {
  if (!ref) return;
  systemCaptureStop(ref);
  delete ref;  // the converter and the buffers with it
}

audio::Status SystemCaptureCallback(void* user, uint32_t frames) {
  auto* s = static_cast<SystemCaptureState*>(user);
  // A null user pointer or a state whose client format was never set returns no error and renders
  // nothing; n numbers this callback across every input capture of the process and gates the first
  // few log lines.
  if (!s || s->channels == 0) return audio::kNoErr;
  const uint64_t n = g_callbacks.fetch_add(1, std::memory_order_relaxed) + 1;
  const uint32_t channels = s->channels;

  // The render buffer holds frames * channels floats, but its capacity is counted in frames, which
  // is why start drops it when the channel count changes.
  if (s->render_capacity < frames) {
    float* fresh = new (std::nothrow) float[size_t(frames) * channels];
    if (!fresh) return audio::kNoErr;
    s->render_buffer.reset(fresh);
    s->render_capacity = frames;
  }

  // A render failure is returned to the unit as is, and nothing is delivered for the block.
  if (audio::Status st = s->audio_unit->Render(s->render_buffer.get(), frames);
      st != audio::kNoErr) {
    if (n <= 3) AudioLog("[SystemCaptureCallback] Render failed: {}", st);
    return st;
  }
  const float* rendered = s->render_buffer.get();

  // The first five callbacks log the peak absolute value over up to 1000 rendered samples, all
  // channels together.
  if (n <= 5) {
    const size_t look = std::min<size_t>(size_t(frames) * channels, 1000);
    float peak = 0;
    for (size_t i = 0; i < look; ++i) peak = std::max(peak, std::fabs(rendered[i]));
    AudioLog(
        "[SystemCaptureCallback] Callback {}: frames={}, channels={}, captureRate={:.0f}, "
        "targetRate={:.0f}, peak={:.6f}",
        n, frames, channels, s->capture_rate, s->target_rate, peak);
  }

  const bool resample = s->converter && s->capture_rate != s->target_rate;
  const uint32_t estimate = resample ? Estimate(frames, s->target_rate, s->capture_rate) : 0;
  // The work buffer first grows to four times the block whenever it holds fewer than twice the
  // frames. When resampling, it must also hold frames + estimate + 16, because the mono block sits
  // at its start and the converter writes after it. For 512 frames from 48000 to 16000 Hz, the
  // 2048 floats already cover 512 + 171 + 16 = 699.
  if (!s->work_buffer || s->work_capacity < 2 * frames) {
    if (!Grow(&s->work_buffer, &s->work_capacity, 4 * frames)) return audio::kNoErr;
  }
  if (resample && s->work_capacity < frames + estimate + 16) {
    if (!Grow(&s->work_buffer, &s->work_capacity, frames + estimate + 16)) return audio::kNoErr;
  }

  float* mono = s->work_buffer.get();
  DownmixToMono(rendered, SampleKind::kFloat32, frames, channels, false, mono);

  const float* block = mono;
  uint32_t count = frames;
  if (resample) {
    float* out = mono + frames;
    size_t produced = 0;
    std::string error;
    // The converter is offered estimate + 16 floats of output, exactly the room the growth above
    // leaves after the mono block.
    if (!s->converter->Process(mono, frames, out, estimate + 16, &produced, &error)) {
      // A real converter error: the block goes out at the device's rate.
      if (n <= 5) {
        AudioLog("[SystemCaptureCallback] Resample failed: status={}, packets={}", kConverterFailed,
                 0);
      }
    } else if (produced == 0) {
      // Still filling its filter: nothing to deliver for this block.
      return audio::kNoErr;
    } else {
      if (n <= 5) AudioLog("[SystemCaptureCallback] Resampled: {} -> {} frames", frames, produced);
      block = out;
      count = uint32_t(produced);
    }
  }

  // The output buffer grows to exactly count samples and is reused while later blocks are no
  // larger.
  if (!s->output_buffer || s->output_capacity < count) {
    if (!Grow(&s->output_buffer, &s->output_capacity, count)) return audio::kNoErr;
  }
  FloatToInt16(block, s->output_buffer.get(), count);
  // output_buffer is overwritten by the next callback; the receiver is found through the handle
  // given at creation, not through the state's address.
  quendraCaptureDeliver(s->callback_handle, s->output_buffer.get(), int32_t(count), 1, 0);
  return audio::kNoErr;
}

}  // namespace quendra::capture::coreaudio
