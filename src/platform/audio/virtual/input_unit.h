#pragma once
// Internal to the virtual backend: the input unit of a virtual device.
//
// Threading and lifetime: the unit holds its backend and is registered with
// it from construction to destruction. It is configured, started and stopped
// by its owner's thread. Callbacks run one at a time, on the pacer thread
// (paced mode) or on the thread of PumpInput (pumped mode); Render is only
// valid inside a callback. Stop, and so the destructor, waits for the
// callback in flight, so a callback never outlives the unit.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/audio.h"
#include "platform/audio/virtual/gate.h"
#include "platform/audio/virtual/virtual_backend.h"

namespace quendra::platform::audio::virt {

class SignalGenerator;

class VirtualInputUnit final : public InputUnit {
 public:
  explicit VirtualInputUnit(std::shared_ptr<VirtualBackend> backend);
  ~VirtualInputUnit() override;

  Status EnableIO(Scope scope, bool enable) override;
  Status SetCurrentDevice(uint32_t device_id) override;
  Status GetDeviceFormat(DeviceFormat* out) override;
  Status SetClientFormat(const DeviceFormat& format) override;
  Status SetInputCallback(InputProc proc, void* user) override;
  Status Initialize() override;
  Status Start() override;
  Status Render(float* dst, uint32_t frames) override;
  void Stop() override;
  void Uninitialize() override { initialized_ = false; }

  uint32_t device_id() const { return device_ ? device_->id : 0; }

  // Pumped mode, on the caller's thread: Enter admits one callback (false
  // when not running), RunEntered runs it and lets the stop go on.
  bool Enter() { return gate_.Enter(); }
  void RunEntered(uint32_t frames);

  bool Running() const { return gate_.IsOpen(); }

 private:
  // One callback at a time, as the platform's I/O thread would.
  void RunCallback(uint32_t frames);

  const std::shared_ptr<VirtualBackend> backend_;
  bool output_enabled_ = true;
  bool input_enabled_ = false;
  const Device* device_ = nullptr;
  DeviceFormat client_;
  InputProc proc_ = nullptr;
  void* user_ = nullptr;
  bool initialized_ = false;
  std::unique_ptr<SignalGenerator> generator_;

  std::mutex callback_mu_;
  std::vector<float> block_;
  const float* current_ = nullptr;
  uint32_t current_frames_ = 0;

  Gate gate_;
  Pacer pacer_;
};

}  // namespace quendra::platform::audio::virt
