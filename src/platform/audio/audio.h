#pragma once
// The audio platform as the capture code sees it: a device list with
// per-scope stream configurations, an input unit whose callback pulls
// interleaved float32 at the device's own rate, a system-audio stream that
// hands sample buffers to its output on one serial thread, the microphone
// list and the capture permissions.
//
// Two backends implement it: PulseAudio (the default) and a virtual one for
// tests, chosen by QUENDRA_AUDIO_BACKEND ("pulse" or "virtual"). Statuses are
// 0 for success and a negative code otherwise, like the platform APIs they
// stand in for; callers log them as numbers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quendra::platform::audio {

using Status = int32_t;
inline constexpr Status kNoErr = 0;
inline constexpr Status kErrUnavailable = -10;   // no audio server / backend
inline constexpr Status kErrBadDevice = -11;     // no such device, or wrong kind
inline constexpr Status kErrInvalidState = -12;  // call out of order
inline constexpr Status kErrParam = -13;         // bad argument
inline constexpr Status kErrNoData = -14;        // Render outside a callback or beyond its block
inline constexpr Status kErrStream = -15;        // the server refused or lost a stream

enum class Scope { kGlobal, kInput, kOutput };

// Bits of StreamDescription::format_flags (linear PCM flags).
inline constexpr uint32_t kFormatFlagIsFloat = 1u << 0;
inline constexpr uint32_t kFormatFlagIsSignedInteger = 1u << 2;
inline constexpr uint32_t kFormatFlagIsPacked = 1u << 3;
inline constexpr uint32_t kFormatFlagIsNonInterleaved = 1u << 5;

// The layout of the bytes of one sample buffer. For a non-interleaved layout
// the channel planes follow each other and bytes_per_frame counts one plane.
struct StreamDescription {
  double sample_rate = 0;
  uint32_t format_flags = 0;
  uint32_t bytes_per_frame = 0;
  uint32_t channels_per_frame = 0;
  uint32_t bits_per_channel = 0;
};

// Device side and client side of an input unit; the client side is always
// interleaved float32.
struct DeviceFormat {
  double sample_rate = 0;
  uint32_t channels = 0;
};

// ---------------------------------------------------------------------------
// Input unit

// Called on the unit's I/O thread with the number of frames ready; the
// callback fetches them with InputUnit::Render before it returns.
using InputProc = Status (*)(void* user, uint32_t frames);

class InputUnit {
 public:
  virtual ~InputUnit() = default;  // stops first when still running

  virtual Status EnableIO(Scope scope, bool enable) = 0;
  virtual Status SetCurrentDevice(uint32_t device_id) = 0;
  virtual Status GetDeviceFormat(DeviceFormat* out) = 0;
  virtual Status SetClientFormat(const DeviceFormat& format) = 0;
  virtual Status SetInputCallback(InputProc proc, void* user) = 0;
  virtual Status Initialize() = 0;
  virtual Status Start() = 0;
  // Only inside the input callback: copies `frames` interleaved frames of
  // the client format into `dst`.
  virtual Status Render(float* dst, uint32_t frames) = 0;
  // Synchronous: once it returns the callback neither runs nor will run.
  virtual void Stop() = 0;
  virtual void Uninitialize() = 0;
};

// ---------------------------------------------------------------------------
// System-audio stream

inline constexpr int kSampleTypeScreen = 0;
inline constexpr int kSampleTypeAudio = 1;

struct SampleBuffer {
  const void* data = nullptr;  // null when the data cannot be read
  size_t length = 0;           // bytes
  const StreamDescription* format = nullptr;
};

// Receives a stream's sample buffers, on the stream's serial thread, never
// after StopCapture has returned.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void DidOutputSampleBuffer(const SampleBuffer& buffer, int type) = 0;
};

// Told when the stream ends by itself (the server lost it), on the same
// serial thread.
class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  virtual void DidStopWithError(const std::string& error) = 0;
};

struct StreamConfiguration {
  int width = 0;
  int height = 0;
  int minimum_frame_interval_seconds = 0;
  bool shows_cursor = false;
  bool captures_audio = false;
  bool excludes_current_process_audio = false;
  int sample_rate = 48000;
  int channel_count = 2;
  bool captures_microphone = false;
};

struct ShareableContent {
  int displays = 0;
};

class SystemStream {
 public:
  virtual ~SystemStream() = default;  // stops first when still running
  virtual bool AddAudioOutput(StreamOutput* output, std::string* error) = 0;
  virtual bool StartCapture(std::string* error) = 0;
  // Synchronous: drains the serial thread. Fails when the stream is not running.
  virtual bool StopCapture(std::string* error) = 0;
};

// ---------------------------------------------------------------------------
// Microphones and permissions

struct MicrophoneEntry {
  std::string uid;
  std::string name;
};

enum MicAuthorization : int32_t {
  kMicNotDetermined = 0,
  kMicAuthorized = 1,
  kMicDenied = 2,
  kMicRestricted = 3,
};

// ---------------------------------------------------------------------------

class Backend {
 public:
  virtual ~Backend() = default;

  virtual const char* Name() const = 0;

  // Why the sound server cannot be reached now (the connection's own error
  // text); empty when it can, or for a backend without one.
  virtual std::string ServerError() { return {}; }

  // The device list of the whole system: its size in bytes (4 per id), then
  // up to `count` ids.
  virtual Status GetDeviceListSize(uint32_t* bytes) = 0;
  virtual Status GetDeviceList(uint32_t count, std::vector<uint32_t>* ids) = 0;
  // The channel count of each stream of the device in the scope.
  virtual Status GetStreamConfiguration(uint32_t device_id, Scope scope,
                                        std::vector<uint32_t>* channels_per_stream) = 0;
  // nullopt when the property cannot be read.
  virtual std::optional<std::string> CopyDeviceName(uint32_t device_id) = 0;
  virtual std::optional<std::string> CopyDeviceUID(uint32_t device_id) = 0;
  virtual Status GetNominalSampleRate(uint32_t device_id, double* rate) = 0;

  virtual bool FindInputUnitComponent() = 0;
  virtual Status NewInputUnit(std::unique_ptr<InputUnit>* out) = 0;

  virtual bool GetShareableContent(ShareableContent* out, std::string* error) = 0;
  virtual std::unique_ptr<SystemStream> NewSystemStream(const StreamConfiguration& config,
                                                        StreamDelegate* delegate) = 0;

  virtual std::vector<MicrophoneEntry> DiscoverMicrophones() = 0;
  virtual bool PreflightScreenCaptureAccess() = 0;
  virtual void RequestScreenCaptureAccess() = 0;
  virtual int32_t MicrophoneAuthorizationStatus() = 0;
  virtual bool RequestMicrophoneAccess() = 0;
};

// The process's backend: the one installed with SetBackend, else the one
// QUENDRA_AUDIO_BACKEND names (made on first use).
std::shared_ptr<Backend> CurrentBackend();

// Replaces the backend for later calls (tests); nullptr returns to the
// environment's choice. Objects already made keep the backend they used.
void SetBackend(std::shared_ptr<Backend> backend);

// The backend QUENDRA_AUDIO_BACKEND names: "virtual" reads its description
// from QUENDRA_VIRTUAL_AUDIO; anything else, or unset, is PulseAudio.
std::shared_ptr<Backend> BackendFromEnvironment();

}  // namespace quendra::platform::audio
