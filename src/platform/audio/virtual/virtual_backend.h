#pragma once
// An audio platform without sound hardware: devices, system audio and
// microphones come from a small description; audio is generated from a sine,
// a constant or a WAV file and is either paced in real time by a thread per
// running stream or pumped by the test, one callback per call, on the
// caller's thread. Every platform step can be made to fail.
//
// The description is in description.h.
//
// Threading: every public member may be called from any thread. Units and
// streams hold the backend (shared_ptr) and register with it for their whole
// life; the description is immutable, so pointers into it stay valid as long
// as the backend does.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/audio/audio.h"
#include "platform/audio/virtual/description.h"

namespace quendra::platform::audio::virt {

// The steps that can be made to fail.
enum class Step {
  kDeviceListSize,
  kDeviceList,
  kStreamConfiguration,
  kFindComponent,
  kNewInstance,
  kDisableOutput,
  kEnableInput,
  kSetDevice,
  kGetDeviceFormat,
  kSetClientFormat,
  kSetInputCallback,
  kInitialize,
  kStart,
  kRender,
  kShareableContent,
  kAddAudioOutput,
  kStartCapture,
  kStopCapture,
};

class VirtualInputUnit;
class VirtualSystemStream;

class VirtualBackend final : public Backend, public std::enable_shared_from_this<VirtualBackend> {
 public:
  static std::shared_ptr<VirtualBackend> Create(Description description);

  // Failure injection: `step` answers `status` (and, for the system-stream
  // steps, `error` as its error text) for the next `times` calls, or until
  // cleared when `times` is 0.
  void Fail(Step step, Status status, std::string error = "injected failure", int times = 0);
  void Clear(Step step);
  void ClearAll();
  // Slow-platform injection: calls of `step` wait at their start until
  // Release(step), as if the platform took that long to answer.
  void Hold(Step step);
  void Release(Step step);

  // The device-side format an input unit reads for the device from now on,
  // as if the device had been reconfigured; nullopt returns to the
  // description's.
  void OverrideDeviceFormat(uint32_t device_id, std::optional<DeviceFormat> format);
  std::optional<DeviceFormat> DeviceFormatOverride(uint32_t device_id) const;

  void SetScreenPermission(bool granted);
  void SetMicPermission(int32_t status);
  void SetDisplays(int displays);

  // Pumped mode. Runs one input callback of `frames` frames for every running
  // unit of the device; answers how many callbacks ran.
  int PumpInput(uint32_t device_id, uint32_t frames);
  // One block of `frames` frames of the system signal in the described format
  // to every running system stream; answers how many streams got it.
  int PumpSystem(uint32_t frames);
  // One raw buffer to every running system stream, as given.
  int PumpSystemBuffer(const SampleBuffer& buffer, int type = kSampleTypeAudio);
  // Ends every running system stream as the server would, with `error`.
  int FailSystemStreams(const std::string& error);

  // Counts for tests: units and streams made and currently running.
  int RunningInputUnits() const;
  int RunningSystemStreams() const;
  // Input units and system streams alive (made and not destroyed).
  int LiveInputUnits() const;
  int LiveSystemStreams() const;
  // The client format and device of the most recently started unit of a device.
  std::optional<DeviceFormat> ClientFormat(uint32_t device_id) const;
  std::optional<StreamConfiguration> LastStreamConfiguration() const;

  // Backend
  const char* Name() const override { return "virtual"; }
  Status GetDeviceListSize(uint32_t* bytes) override;
  Status GetDeviceList(uint32_t count, std::vector<uint32_t>* ids) override;
  Status GetStreamConfiguration(uint32_t device_id, Scope scope,
                                std::vector<uint32_t>* channels_per_stream) override;
  std::optional<std::string> CopyDeviceName(uint32_t device_id) override;
  std::optional<std::string> CopyDeviceUID(uint32_t device_id) override;
  Status GetNominalSampleRate(uint32_t device_id, double* rate) override;
  bool FindInputUnitComponent() override;
  Status NewInputUnit(std::unique_ptr<InputUnit>* out) override;
  bool GetShareableContent(ShareableContent* out, std::string* error) override;
  std::unique_ptr<SystemStream> NewSystemStream(const StreamConfiguration& config,
                                                StreamDelegate* delegate) override;
  std::vector<MicrophoneEntry> DiscoverMicrophones() override;
  bool PreflightScreenCaptureAccess() override;
  void RequestScreenCaptureAccess() override;
  int32_t MicrophoneAuthorizationStatus() override;
  bool RequestMicrophoneAccess() override;

  // For the units and streams.
  struct Failure {
    Status status;
    std::string error;
    int remaining = 0;  // 0: every call
  };
  // Consumes one use of a counted failure.
  std::optional<Failure> FailureOf(Step step);
  const Device* FindDevice(uint32_t id) const;  // the description is immutable
  const Description& description() const { return description_; }
  void Register(VirtualInputUnit* unit);
  void Unregister(VirtualInputUnit* unit);
  void Register(VirtualSystemStream* stream);
  void Unregister(VirtualSystemStream* stream);
  void NoteClientFormat(uint32_t device_id, const DeviceFormat& format);
  void NoteStreamConfiguration(const StreamConfiguration& config);

 private:
  explicit VirtualBackend(Description description);
  // The running streams, each admitted for one delivery (see PumpSystem).
  std::vector<VirtualSystemStream*> AdmitStreams();

  const Description description_;
  mutable std::mutex mu_;
  std::map<Step, Failure> failures_;
  std::mutex hold_mu_;  // never taken with mu_ held
  std::condition_variable hold_cv_;
  std::set<Step> held_;
  bool screen_permission_;
  int32_t mic_permission_;
  int displays_;
  std::vector<VirtualInputUnit*> units_;
  std::vector<VirtualSystemStream*> streams_;
  std::map<uint32_t, DeviceFormat> client_formats_;
  std::map<uint32_t, DeviceFormat> format_overrides_;
  std::optional<StreamConfiguration> last_stream_config_;
};

}  // namespace quendra::platform::audio::virt
