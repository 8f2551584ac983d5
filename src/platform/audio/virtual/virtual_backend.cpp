/*
 * Provides the virtual audio backend: devices, permissions and displays come from a Description,
 * and tests can inject failures, hold steps, override device formats and set permissions. Units
 * and streams register themselves here and call back to report their chosen formats. The Pump
 * calls admit running units or streams under the registry lock and run their callbacks outside it.
 * Backend queries each check the failure table for their step before answering from the
 * description. mu_ guards the registry and mutable state, and hold_mu_ with hold_cv_ guards held
 * steps.
 */
#include "platform/audio/virtual/virtual_backend.h"

#include <algorithm>

#include "platform/audio/virtual/input_unit.h"
#include "platform/audio/virtual/system_stream.h"

namespace quendra::platform::audio::virt {

std::shared_ptr<VirtualBackend> VirtualBackend::Create(Description description) {
  // The backend must be owned by a shared_ptr because NewInputUnit and NewSystemStream call
  // shared_from_this.
  return std::shared_ptr<VirtualBackend>(new VirtualBackend(std::move(description)));
}

// Permissions and display count are copied out of the description so that the setters can change
// them later.
VirtualBackend::VirtualBackend(Description description)
    : description_(std::move(description)),
      screen_permission_(description_.screen_permission),
      mic_permission_(description_.mic_permission),
      displays_(description_.displays) {}

void VirtualBackend::Fail(Step step, Status status, std::string error, int times) {
  std::lock_guard lock(mu_);
  // A new failure for a step replaces any earlier one; times becomes the remaining count.
  failures_[step] = Failure{status, std::move(error), times};
}

void VirtualBackend::Clear(Step step) {
  std::lock_guard lock(mu_);
  failures_.erase(step);
}

void VirtualBackend::ClearAll() {
  std::lock_guard lock(mu_);
  failures_.clear();
}

void VirtualBackend::Hold(Step step) {
  std::lock_guard lock(hold_mu_);
  held_.insert(step);
}

void VirtualBackend::Release(Step step) {
  {
    std::lock_guard lock(hold_mu_);
    held_.erase(step);
  }
  // Notifying after the unlock wakes every FailureOf waiting on any step; each one rechecks its
  // own step.
  hold_cv_.notify_all();
}

std::optional<VirtualBackend::Failure> VirtualBackend::FailureOf(Step step) {
  {
    std::unique_lock hold(hold_mu_);
    // A held step blocks its caller until Release, waiting on hold_mu_ only, so mu_ and other
    // steps stay usable meanwhile.
    hold_cv_.wait(hold, [&] { return held_.count(step) == 0; });
  }
  std::lock_guard lock(mu_);
  auto it = failures_.find(step);
  if (it == failures_.end()) return std::nullopt;
  Failure f = it->second;
  // A positive count is used up: with times 2 the first two calls fail and the failure is then
  // erased. A count of zero or below makes the failure permanent until it is cleared.
  if (it->second.remaining > 0 && --it->second.remaining == 0) failures_.erase(it);
  return f;
}

void VirtualBackend::OverrideDeviceFormat(uint32_t device_id, std::optional<DeviceFormat> format) {
  std::lock_guard lock(mu_);
  if (format) {
    format_overrides_[device_id] = *format;
  } else {
    // Passing nullopt removes the override, so GetDeviceFormat again reports the described format.
    format_overrides_.erase(device_id);
  }
}

std::optional<DeviceFormat> VirtualBackend::DeviceFormatOverride(uint32_t device_id) const {
  std::lock_guard lock(mu_);
  auto it = format_overrides_.find(device_id);
  if (it == format_overrides_.end()) return std::nullopt;
  return it->second;
}

void VirtualBackend::SetScreenPermission(bool granted) {
  std::lock_guard lock(mu_);
  screen_permission_ = granted;
}

void VirtualBackend::SetMicPermission(int32_t status) {
  std::lock_guard lock(mu_);
  mic_permission_ = status;
}

void VirtualBackend::SetDisplays(int displays) {
  std::lock_guard lock(mu_);
  displays_ = displays;
}

const Device* VirtualBackend::FindDevice(uint32_t id) const {
  // Searches description_.devices without the lock, since the shown members never change them
  // after construction. A unit keeps the returned pointer, and it stays valid because the unit
  // holds the backend.
  for (const Device& d : description_.devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

void VirtualBackend::Register(VirtualInputUnit* unit) {
  std::lock_guard lock(mu_);
  units_.push_back(unit);
}

void VirtualBackend::Unregister(VirtualInputUnit* unit) {
  std::lock_guard lock(mu_);
  // std::erase removes every entry equal to the pointer.
  std::erase(units_, unit);
}

void VirtualBackend::Register(VirtualSystemStream* stream) {
  std::lock_guard lock(mu_);
  streams_.push_back(stream);
}

void VirtualBackend::Unregister(VirtualSystemStream* stream) {
  std::lock_guard lock(mu_);
  std::erase(streams_, stream);
}

void VirtualBackend::NoteClientFormat(uint32_t device_id, const DeviceFormat& format) {
  std::lock_guard lock(mu_);
  client_formats_[device_id] = format;
}

void VirtualBackend::NoteStreamConfiguration(const StreamConfiguration& config) {
  std::lock_guard lock(mu_);
  last_stream_config_ = config;
}

std::optional<DeviceFormat> VirtualBackend::ClientFormat(uint32_t device_id) const {
  std::lock_guard lock(mu_);
  auto it = client_formats_.find(device_id);
  if (it == client_formats_.end()) return std::nullopt;
  return it->second;
}

std::optional<StreamConfiguration> VirtualBackend::LastStreamConfiguration() const {
  std::lock_guard lock(mu_);
  return last_stream_config_;
}

int VirtualBackend::PumpInput(uint32_t device_id, uint32_t frames) {
  // Each unit is admitted under the registry lock and run without it (the
  // callback calls back into the backend). An admitted unit cannot go away
  // meanwhile: its destructor first stops it, and the stop waits for the
  // callback it let in.
  std::vector<VirtualInputUnit*> admitted;
  {
    std::lock_guard lock(mu_);
    for (VirtualInputUnit* unit : units_) {
      if (unit->device_id() == device_id && unit->Enter()) admitted.push_back(unit);
    }
  }
  for (VirtualInputUnit* unit : admitted) unit->RunEntered(frames);
  // Returns the number of callbacks run; units on other devices or not running are skipped.
  return int(admitted.size());
}

std::vector<VirtualSystemStream*> VirtualBackend::AdmitStreams() {
  std::vector<VirtualSystemStream*> admitted;
  // Each stream's Enter takes its gate mutex while mu_ is held, and destruction waits on that
  // gate, so admitted streams stay alive until their delivery leaves.
  std::lock_guard lock(mu_);
  for (VirtualSystemStream* s : streams_) {
    if (s->Enter()) admitted.push_back(s);
  }
  return admitted;
}

int VirtualBackend::PumpSystem(uint32_t frames) {
  auto admitted = AdmitStreams();
  for (VirtualSystemStream* s : admitted) s->RunGenerate(frames);
  return int(admitted.size());
}

int VirtualBackend::PumpSystemBuffer(const SampleBuffer& buffer, int type) {
  auto admitted = AdmitStreams();
  for (VirtualSystemStream* s : admitted) s->RunBuffer(buffer, type);
  return int(admitted.size());
}

int VirtualBackend::FailSystemStreams(const std::string& error) {
  // Under the registry lock, so that no stream is destroyed meanwhile; the
  // delegate and the stream's thread never call back into the backend.
  std::lock_guard lock(mu_);
  int n = 0;
  for (VirtualSystemStream* s : streams_) {
    // FailWith takes the stream's life_mu_ while mu_ is held, the lock order the streams follow.
    // Only running streams count toward the result.
    if (s->FailWith(error)) ++n;
  }
  return n;
}

// Running counts only units whose gate is open, while LiveInputUnits counts every registered one.
int VirtualBackend::RunningInputUnits() const {
  std::lock_guard lock(mu_);
  return int(std::count_if(units_.begin(), units_.end(),
                           [](VirtualInputUnit* u) { return u->Running(); }));
}

int VirtualBackend::RunningSystemStreams() const {
  std::lock_guard lock(mu_);
  return int(std::count_if(streams_.begin(), streams_.end(),
                           [](VirtualSystemStream* s) { return s->Running(); }));
}

int VirtualBackend::LiveInputUnits() const {
  std::lock_guard lock(mu_);
  return int(units_.size());
}

int VirtualBackend::LiveSystemStreams() const {
  std::lock_guard lock(mu_);
  return int(streams_.size());
}

// --- Backend ---------------------------------------------------------------

Status VirtualBackend::GetDeviceListSize(uint32_t* bytes) {
  if (auto f = FailureOf(Step::kDeviceListSize)) return f->status;
  *bytes = uint32_t(description_.devices.size() * sizeof(uint32_t));
  return kNoErr;
}

Status VirtualBackend::GetDeviceList(uint32_t count, std::vector<uint32_t>* ids) {
  if (auto f = FailureOf(Step::kDeviceList)) return f->status;
  ids->clear();
  for (const Device& d : description_.devices) {
    // count caps the number of ids returned, in description order; a count of zero gives an empty
    // list.
    if (ids->size() >= count) break;
    ids->push_back(d.id);
  }
  return kNoErr;
}

Status VirtualBackend::GetStreamConfiguration(uint32_t device_id, Scope scope,
                                              std::vector<uint32_t>* channels_per_stream) {
  if (auto f = FailureOf(Step::kStreamConfiguration)) return f->status;
  const Device* d = FindDevice(device_id);
  if (!d) return kErrBadDevice;
  switch (scope) {
    case Scope::kInput: *channels_per_stream = d->input_streams; return kNoErr;
    case Scope::kOutput: *channels_per_stream = d->output_streams; return kNoErr;
    // Only input and output scopes have a stream layout; the global scope answers kErrParam.
    case Scope::kGlobal: break;
  }
  return kErrParam;
}

std::optional<std::string> VirtualBackend::CopyDeviceName(uint32_t device_id) {
  const Device* d = FindDevice(device_id);
  // Name and UID lookups have no failure step; an unknown device or a missing name gives nullopt.
  return d ? d->name : std::nullopt;
}

std::optional<std::string> VirtualBackend::CopyDeviceUID(uint32_t device_id) {
  const Device* d = FindDevice(device_id);
  return d ? d->uid : std::nullopt;
}

Status VirtualBackend::GetNominalSampleRate(uint32_t device_id, double* rate) {
  const Device* d = FindDevice(device_id);
  if (!d) return kErrBadDevice;
  if (!d->nominal_rate) return kErrParam;
  *rate = *d->nominal_rate;
  return kNoErr;
}

// Consulting the failure table uses up one count of a kFindComponent failure.
bool VirtualBackend::FindInputUnitComponent() { return !FailureOf(Step::kFindComponent); }

Status VirtualBackend::NewInputUnit(std::unique_ptr<InputUnit>* out) {
  if (auto f = FailureOf(Step::kNewInstance)) return f->status;
  *out = std::make_unique<VirtualInputUnit>(shared_from_this());
  return kNoErr;
}

bool VirtualBackend::GetShareableContent(ShareableContent* out, std::string* error) {
  if (auto f = FailureOf(Step::kShareableContent)) {
    *error = f->error;
    return false;
  }
  // An injected failure is reported before the permission is checked, and the permission before
  // the display count.
  std::lock_guard lock(mu_);
  if (!screen_permission_) {
    *error = "screen recording permission denied";
    return false;
  }
  out->displays = displays_;
  return true;
}

std::unique_ptr<SystemStream> VirtualBackend::NewSystemStream(const StreamConfiguration& config,
                                                              StreamDelegate* delegate) {
  return std::make_unique<VirtualSystemStream>(shared_from_this(), config, delegate);
}

std::vector<MicrophoneEntry> VirtualBackend::DiscoverMicrophones() {
  std::vector<MicrophoneEntry> mics;
  for (const Device& d : description_.devices) {
    // Only devices with input channels and a non-empty UID are listed; a missing name becomes an
    // empty string.
    if (SumChannels(d.input_streams) == 0 || !d.uid || d.uid->empty()) continue;
    mics.push_back({*d.uid, d.name.value_or("")});
  }
  return mics;
}

bool VirtualBackend::PreflightScreenCaptureAccess() {
  std::lock_guard lock(mu_);
  return screen_permission_;
}

// Does nothing: screen permission changes only through SetScreenPermission.
void VirtualBackend::RequestScreenCaptureAccess() {}

int32_t VirtualBackend::MicrophoneAuthorizationStatus() {
  std::lock_guard lock(mu_);
  return mic_permission_;
}

bool VirtualBackend::RequestMicrophoneAccess() {
  std::lock_guard lock(mu_);
  // Leaves the status unchanged and answers whether it is already kMicAuthorized.
  return mic_permission_ == kMicAuthorized;
}

}  // namespace quendra::platform::audio::virt
