/*
 * Simulates a platform input unit on a described virtual device. Each setter first asks the
 * backend for an injected failure of its step, then checks and stores its setting. Initialize
 * builds a signal generator for the device and client format. Start opens the gate and, in paced
 * mode, has a pacer call RunCallback once per block; in pumped mode the backend calls Enter and
 * RunEntered instead. Render copies the block only while the user callback runs.
 */
#include "platform/audio/virtual/input_unit.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/audio/virtual/signal.h"

namespace quendra::platform::audio::virt {

VirtualInputUnit::VirtualInputUnit(std::shared_ptr<VirtualBackend> backend)
    : backend_(std::move(backend)) {
  backend_->Register(this);
}

VirtualInputUnit::~VirtualInputUnit() {
  // Stopping before unregistering means a callback admitted by PumpInput ends before the backend
  // forgets the unit.
  Stop();
  backend_->Unregister(this);
}

Status VirtualInputUnit::EnableIO(Scope scope, bool enable) {
  // The output scope uses the kDisableOutput failure step and any other scope uses kEnableInput.
  // The global scope changes neither flag yet still succeeds.
  if (auto f = backend_->FailureOf(scope == Scope::kOutput ? Step::kDisableOutput
                                                           : Step::kEnableInput)) {
    return f->status;
  }
  if (scope == Scope::kOutput) output_enabled_ = enable;
  if (scope == Scope::kInput) input_enabled_ = enable;
  return kNoErr;
}

Status VirtualInputUnit::SetCurrentDevice(uint32_t device_id) {
  if (auto f = backend_->FailureOf(Step::kSetDevice)) return f->status;
  const Device* d = backend_->FindDevice(device_id);
  if (!d || SumChannels(d->input_streams) == 0) return kErrBadDevice;
  device_ = d;
  return kNoErr;
}

Status VirtualInputUnit::GetDeviceFormat(DeviceFormat* out) {
  if (auto f = backend_->FailureOf(Step::kGetDeviceFormat)) return f->status;
  if (!device_) return kErrInvalidState;
  if (auto o = backend_->DeviceFormatOverride(device_->id)) {
    *out = *o;
    return kNoErr;
  }
  out->sample_rate = device_->nominal_rate.value_or(0);
  out->channels = SumChannels(device_->input_streams);
  return kNoErr;
}

Status VirtualInputUnit::SetClientFormat(const DeviceFormat& format) {
  if (auto f = backend_->FailureOf(Step::kSetClientFormat)) return f->status;
  if (format.sample_rate <= 0 || format.channels == 0) return kErrParam;
  client_ = format;
  return kNoErr;
}

Status VirtualInputUnit::SetInputCallback(InputProc proc, void* user) {
  if (auto f = backend_->FailureOf(Step::kSetInputCallback)) return f->status;
  proc_ = proc;
  user_ = user;
  return kNoErr;
}

Status VirtualInputUnit::Initialize() {
  if (auto f = backend_->FailureOf(Step::kInitialize)) return f->status;
  // Both enable flags start the wrong way round (output on, input off), so the caller must enable
  // input and disable output before this passes.
  if (!device_ || client_.channels == 0 || !input_enabled_ || output_enabled_) {
    return kErrInvalidState;
  }
  generator_ =
      std::make_unique<SignalGenerator>(device_->signal, client_.sample_rate, client_.channels);
  // When a WAV file cannot be read, initialized_ stays false, so Start answers kErrInvalidState.
  if (!generator_->ok()) return kErrParam;
  initialized_ = true;
  return kNoErr;
}

Status VirtualInputUnit::Start() {
  if (auto f = backend_->FailureOf(Step::kStart)) return f->status;
  if (!initialized_ || !proc_) return kErrInvalidState;
  if (device_->fail_start) return kErrStream;
  // A second Start while running succeeds without noting the format or starting another pacer.
  if (gate_.IsOpen()) return kNoErr;
  backend_->NoteClientFormat(device_->id, client_);
  gate_.Open();
  const Description& desc = backend_->description();
  if (desc.paced) {
    // Frames per block, for example 44100 Hz with 10 ms blocks gives lround(441.0) = 441.
    const auto frames = uint32_t(std::lround(client_.sample_rate * desc.block_ms / 1000.0));
    pacer_.Start(&gate_, std::chrono::milliseconds(desc.block_ms),
                 [this, frames] { RunCallback(frames); });
  }
  return kNoErr;
}

Status VirtualInputUnit::Render(float* dst, uint32_t frames) {
  if (auto f = backend_->FailureOf(Step::kRender)) return f->status;
  // Outside a callback current_ is null, so Render fails; asking for more frames than the block
  // holds fails too.
  if (!current_ || frames > current_frames_) return kErrNoData;
  std::memcpy(dst, current_, size_t(frames) * client_.channels * sizeof(float));
  return kNoErr;
}

void VirtualInputUnit::Stop() {
  gate_.Close();
  pacer_.Join();
}

void VirtualInputUnit::RunEntered(uint32_t frames) {
  RunCallback(frames);
  gate_.Leave();
}

void VirtualInputUnit::RunCallback(uint32_t frames) {
  std::lock_guard lock(callback_mu_);
  block_.resize(size_t(frames) * client_.channels);
  generator_->Fill(block_.data(), frames);
  current_ = block_.data();
  current_frames_ = frames;
  proc_(user_, frames);
  // Clearing after the user callback returns keeps Render from reading a block that the next
  // callback overwrites.
  current_ = nullptr;
  current_frames_ = 0;
}

}  // namespace quendra::platform::audio::virt
