#include "platform/audio/virtual/virtual_backend.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/audio/virtual/signal.h"

namespace quendra::platform::audio::virt {
namespace {

using Clock = std::chrono::steady_clock;

// Admits callbacks while open; closing waits for those in flight, so that a
// stop is synchronous whether the callbacks come from the pacer thread or
// from a test pumping on its own thread.
class Gate {
 public:
  bool Enter() {
    std::lock_guard lock(mu_);
    if (!open_) return false;
    ++inflight_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--inflight_ == 0) cv_.notify_all();
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  // Answers whether it was open.
  bool Close() {
    std::unique_lock lock(mu_);
    const bool was_open = open_;
    open_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return inflight_ == 0; });
    return was_open;
  }
  bool IsOpen() const {
    std::lock_guard lock(mu_);
    return open_;
  }
  // Sleeps until `t`; false when the gate closed meanwhile.
  bool SleepUntil(Clock::time_point t) {
    std::unique_lock lock(mu_);
    return !cv_.wait_until(lock, t, [&] { return !open_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int inflight_ = 0;
};

// Runs `tick` every `period` on its own thread while the gate is open.
class Pacer {
 public:
  template <typename Fn>
  void Start(Gate* gate, Clock::duration period, Fn tick) {
    thread_ = std::thread([gate, period, tick] {
      Clock::time_point next = Clock::now();
      for (;;) {
        next += period;
        if (!gate->SleepUntil(next)) return;
        if (!gate->Enter()) return;
        tick();
        gate->Leave();
      }
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

uint32_t SumChannels(const std::vector<uint32_t>& streams) {
  uint32_t sum = 0;
  for (uint32_t c : streams) sum += c;
  return sum;
}

}  // namespace

// ---------------------------------------------------------------------------

class VirtualInputUnit final : public InputUnit {
 public:
  explicit VirtualInputUnit(std::shared_ptr<VirtualBackend> backend) : backend_(std::move(backend)) {
    backend_->Register(this);
  }
  ~VirtualInputUnit() override {
    Stop();
    backend_->Unregister(this);
  }

  Status EnableIO(Scope scope, bool enable) override {
    if (auto f = backend_->FailureOf(scope == Scope::kOutput ? Step::kDisableOutput
                                                             : Step::kEnableInput)) {
      return f->status;
    }
    if (scope == Scope::kOutput) output_enabled_ = enable;
    if (scope == Scope::kInput) input_enabled_ = enable;
    return kNoErr;
  }

  Status SetCurrentDevice(uint32_t device_id) override {
    if (auto f = backend_->FailureOf(Step::kSetDevice)) return f->status;
    const Device* d = backend_->FindDevice(device_id);
    if (!d || SumChannels(d->input_streams) == 0) return kErrBadDevice;
    device_ = d;
    return kNoErr;
  }

  Status GetDeviceFormat(DeviceFormat* out) override {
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

  Status SetClientFormat(const DeviceFormat& format) override {
    if (auto f = backend_->FailureOf(Step::kSetClientFormat)) return f->status;
    if (format.sample_rate <= 0 || format.channels == 0) return kErrParam;
    client_ = format;
    return kNoErr;
  }

  Status SetInputCallback(InputProc proc, void* user) override {
    if (auto f = backend_->FailureOf(Step::kSetInputCallback)) return f->status;
    proc_ = proc;
    user_ = user;
    return kNoErr;
  }

  Status Initialize() override {
    if (auto f = backend_->FailureOf(Step::kInitialize)) return f->status;
    if (!device_ || client_.channels == 0 || !input_enabled_ || output_enabled_) {
      return kErrInvalidState;
    }
    generator_ = std::make_unique<SignalGenerator>(device_->signal, client_.sample_rate,
                                                   client_.channels);
    if (!generator_->ok()) return kErrParam;
    initialized_ = true;
    return kNoErr;
  }

  Status Start() override {
    if (auto f = backend_->FailureOf(Step::kStart)) return f->status;
    if (!initialized_ || !proc_) return kErrInvalidState;
    if (gate_.IsOpen()) return kNoErr;
    backend_->NoteClientFormat(device_->id, client_);
    gate_.Open();
    const Description& desc = backend_->description();
    if (desc.paced) {
      const auto frames = uint32_t(std::lround(client_.sample_rate * desc.block_ms / 1000.0));
      pacer_.Start(&gate_, std::chrono::milliseconds(desc.block_ms),
                   [this, frames] { RunCallback(frames); });
    }
    return kNoErr;
  }

  Status Render(float* dst, uint32_t frames) override {
    if (auto f = backend_->FailureOf(Step::kRender)) return f->status;
    if (!current_ || frames > current_frames_) return kErrNoData;
    std::memcpy(dst, current_, size_t(frames) * client_.channels * sizeof(float));
    return kNoErr;
  }

  void Stop() override {
    gate_.Close();
    pacer_.Join();
  }

  void Uninitialize() override { initialized_ = false; }

  uint32_t device_id() const { return device_ ? device_->id : 0; }

  // Pumped mode, on the caller's thread: Enter admits one callback (false
  // when not running), RunEntered runs it and lets the stop go on.
  bool Enter() { return gate_.Enter(); }
  void RunEntered(uint32_t frames) {
    RunCallback(frames);
    gate_.Leave();
  }

  bool Running() const { return gate_.IsOpen(); }

 private:
  // One callback at a time, as the platform's I/O thread would.
  void RunCallback(uint32_t frames) {
    std::lock_guard lock(callback_mu_);
    block_.resize(size_t(frames) * client_.channels);
    generator_->Fill(block_.data(), frames);
    current_ = block_.data();
    current_frames_ = frames;
    proc_(user_, frames);
    current_ = nullptr;
    current_frames_ = 0;
  }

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

// ---------------------------------------------------------------------------

class VirtualSystemStream final : public SystemStream {
 public:
  VirtualSystemStream(std::shared_ptr<VirtualBackend> backend, StreamConfiguration config,
                      StreamDelegate* delegate)
      : backend_(std::move(backend)), config_(config), delegate_(delegate),
        format_(backend_->description().system.format) {
    backend_->Register(this);
  }
  ~VirtualSystemStream() override {
    Halt();
    backend_->Unregister(this);
  }

  bool AddAudioOutput(StreamOutput* output, std::string* error) override {
    if (auto f = backend_->FailureOf(Step::kAddAudioOutput)) {
      *error = f->error;
      return false;
    }
    if (output_) {
      *error = "an audio output was already added";
      return false;
    }
    output_ = output;
    return true;
  }

  // The backend's lock is never taken while holding life_mu_ (FailSystemStreams
  // takes them the other way round).
  bool StartCapture(std::string* error) override {
    if (auto f = backend_->FailureOf(Step::kStartCapture)) {
      *error = f->error;
      return false;
    }
    backend_->NoteStreamConfiguration(config_);
    std::lock_guard life(life_mu_);
    if (gate_.IsOpen()) {
      *error = "the stream is already running";
      return false;
    }
    generator_ = std::make_unique<SignalGenerator>(backend_->description().system.signal,
                                                   format_.sample_rate, format_.channels_per_frame);
    if (!generator_->ok()) {
      *error = generator_->error();
      return false;
    }
    gate_.Open();
    const Description& desc = backend_->description();
    if (desc.paced && config_.captures_audio && output_) {
      const auto frames = uint32_t(std::lround(format_.sample_rate * desc.block_ms / 1000.0));
      pacer_.Start(&gate_, std::chrono::milliseconds(desc.block_ms),
                   [this, frames] { Generate(frames); });
    }
    return true;
  }

  bool StopCapture(std::string* error) override {
    const auto failure = backend_->FailureOf(Step::kStopCapture);
    std::lock_guard life(life_mu_);
    const bool was_running = gate_.Close();
    pacer_.Join();
    if (failure) {
      *error = failure->error;
      return false;
    }
    if (!was_running) {
      *error = "the stream is not running";
      return false;
    }
    return true;
  }

  bool Running() const { return gate_.IsOpen(); }

  // Pumped mode, like the input unit's: Enter admits one delivery (false when
  // not running or not capturing audio); the Run calls deliver it and leave.
  bool Enter() {
    if (!config_.captures_audio || !output_) return false;
    return gate_.Enter();
  }
  void RunGenerate(uint32_t frames) {
    Generate(frames);
    gate_.Leave();
  }
  void RunBuffer(const SampleBuffer& buffer, int type) {
    {
      std::lock_guard lock(callback_mu_);
      output_->DidOutputSampleBuffer(buffer, type);
    }
    gate_.Leave();
  }

  // Ends the stream as a lost server connection would: the delegate hears it
  // on the stream's thread, then nothing more is delivered.
  bool FailWith(const std::string& error) {
    std::lock_guard life(life_mu_);
    if (!gate_.Enter()) return false;
    {
      std::lock_guard lock(callback_mu_);
      if (delegate_) delegate_->DidStopWithError(error);
    }
    gate_.Leave();
    gate_.Close();
    pacer_.Join();
    return true;
  }

 private:
  void Halt() {
    std::lock_guard life(life_mu_);
    gate_.Close();
    pacer_.Join();
  }

  // A block of the described format from the signal.
  void Generate(uint32_t frames) {
    std::lock_guard lock(callback_mu_);
    const uint32_t ch = format_.channels_per_frame;
    const bool is_float = format_.format_flags & kFormatFlagIsFloat;
    const bool planar = format_.format_flags & kFormatFlagIsNonInterleaved;
    const uint32_t width = format_.bits_per_channel / 8;
    samples_.resize(size_t(frames) * ch);
    generator_->Fill(samples_.data(), frames);
    bytes_.assign(size_t(frames) * ch * width, 0);
    for (uint32_t i = 0; i < frames; ++i) {
      for (uint32_t c = 0; c < ch; ++c) {
        const float v = std::clamp(samples_[size_t(i) * ch + c], -1.0f, 1.0f);
        const size_t slot = planar ? size_t(c) * frames + i : size_t(i) * ch + c;
        unsigned char* p = bytes_.data() + slot * width;
        if (is_float && width == 4) {
          std::memcpy(p, &v, 4);
        } else if (!is_float && width == 2) {
          const auto s = int16_t(std::lround(v * 32767.0f));
          std::memcpy(p, &s, 2);
        } else if (!is_float && width == 4) {
          const auto s = int32_t(std::llround(double(v) * 2147483647.0));
          std::memcpy(p, &s, 4);
        } else if (is_float && width == 8) {
          const double d = v;
          std::memcpy(p, &d, 8);
        }
        // Other widths stay zero: their content is never looked at.
      }
    }
    SampleBuffer buffer{bytes_.data(), bytes_.size(), &format_};
    output_->DidOutputSampleBuffer(buffer, kSampleTypeAudio);
  }

  const std::shared_ptr<VirtualBackend> backend_;
  const StreamConfiguration config_;
  StreamDelegate* const delegate_;
  const StreamDescription format_;
  StreamOutput* output_ = nullptr;
  std::unique_ptr<SignalGenerator> generator_;

  std::mutex life_mu_;  // start, stop and failure of the stream
  std::mutex callback_mu_;
  std::vector<float> samples_;
  std::vector<unsigned char> bytes_;
  Gate gate_;
  Pacer pacer_;
};

// ---------------------------------------------------------------------------

std::shared_ptr<VirtualBackend> VirtualBackend::Create(Description description) {
  return std::shared_ptr<VirtualBackend>(new VirtualBackend(std::move(description)));
}

VirtualBackend::VirtualBackend(Description description)
    : description_(std::move(description)),
      screen_permission_(description_.screen_permission),
      mic_permission_(description_.mic_permission),
      displays_(description_.displays) {}

void VirtualBackend::Fail(Step step, Status status, std::string error, int times) {
  std::lock_guard lock(mu_);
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
  hold_cv_.notify_all();
}

std::optional<VirtualBackend::Failure> VirtualBackend::FailureOf(Step step) {
  {
    std::unique_lock hold(hold_mu_);
    hold_cv_.wait(hold, [&] { return held_.count(step) == 0; });
  }
  std::lock_guard lock(mu_);
  auto it = failures_.find(step);
  if (it == failures_.end()) return std::nullopt;
  Failure f = it->second;
  if (it->second.remaining > 0 && --it->second.remaining == 0) failures_.erase(it);
  return f;
}

void VirtualBackend::OverrideDeviceFormat(uint32_t device_id, std::optional<DeviceFormat> format) {
  std::lock_guard lock(mu_);
  if (format) {
    format_overrides_[device_id] = *format;
  } else {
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
  return int(admitted.size());
}

std::vector<VirtualSystemStream*> VirtualBackend::AdmitStreams() {
  std::vector<VirtualSystemStream*> admitted;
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
    if (s->FailWith(error)) ++n;
  }
  return n;
}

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
    case Scope::kInput:
      *channels_per_stream = d->input_streams;
      return kNoErr;
    case Scope::kOutput:
      *channels_per_stream = d->output_streams;
      return kNoErr;
    case Scope::kGlobal:
      break;
  }
  return kErrParam;
}

std::optional<std::string> VirtualBackend::CopyDeviceName(uint32_t device_id) {
  const Device* d = FindDevice(device_id);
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
    if (SumChannels(d.input_streams) == 0 || !d.uid || d.uid->empty()) continue;
    mics.push_back({*d.uid, d.name.value_or("")});
  }
  return mics;
}

bool VirtualBackend::PreflightScreenCaptureAccess() {
  std::lock_guard lock(mu_);
  return screen_permission_;
}

void VirtualBackend::RequestScreenCaptureAccess() {}

int32_t VirtualBackend::MicrophoneAuthorizationStatus() {
  std::lock_guard lock(mu_);
  return mic_permission_;
}

bool VirtualBackend::RequestMicrophoneAccess() {
  std::lock_guard lock(mu_);
  return mic_permission_ == kMicAuthorized;
}

// --- Description ---------------------------------------------------------------

namespace {

using nlohmann::json;

Signal ParseSignal(const json& j) {
  Signal s;
  const std::string kind = j.value("kind", "silence");
  if (kind == "sine") {
    s.kind = Signal::Kind::kSine;
  } else if (kind == "constant") {
    s.kind = Signal::Kind::kConstant;
  } else if (kind == "wav") {
    s.kind = Signal::Kind::kWav;
  } else if (kind == "silence") {
    s.kind = Signal::Kind::kSilence;
  } else {
    throw std::invalid_argument("unknown signal kind \"" + kind + "\"");
  }
  s.frequency = j.value("frequency", s.frequency);
  s.amplitude = j.value("amplitude", s.amplitude);
  s.value = j.value("value", s.value);
  s.path = j.value("path", s.path);
  return s;
}

std::optional<std::string> OptionalText(const json& j, const char* key) {
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  return j.at(key).get<std::string>();
}

}  // namespace

std::optional<Description> ParseDescription(std::string_view text, std::string* error) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *error = "virtual audio description: not a JSON object";
    return std::nullopt;
  }
  try {
    Description d;
    uint32_t next_id = 1;
    for (const json& dj : j.value("devices", json::array())) {
      Device dev;
      dev.id = dj.value("id", next_id);
      next_id = std::max(next_id, dev.id) + 1;
      dev.uid = OptionalText(dj, "uid");
      dev.name = OptionalText(dj, "name");
      dev.input_streams = dj.value("input", std::vector<uint32_t>{});
      dev.output_streams = dj.value("output", std::vector<uint32_t>{});
      if (dj.contains("rate") && dj.at("rate").is_null()) {
        dev.nominal_rate = std::nullopt;
      } else {
        dev.nominal_rate = dj.value("rate", 48000.0);
      }
      if (dj.contains("signal")) dev.signal = ParseSignal(dj.at("signal"));
      d.devices.push_back(std::move(dev));
    }
    if (j.contains("system")) {
      const json& sj = j.at("system");
      StreamDescription& f = d.system.format;
      f.sample_rate = sj.value("rate", f.sample_rate);
      f.channels_per_frame = sj.value("channels", f.channels_per_frame);
      f.bits_per_channel = sj.value("bits", f.bits_per_channel);
      const bool is_float = sj.value("float", true);
      const bool interleaved = sj.value("interleaved", true);
      f.format_flags = (is_float ? kFormatFlagIsFloat : kFormatFlagIsSignedInteger) |
                       kFormatFlagIsPacked | (interleaved ? 0 : kFormatFlagIsNonInterleaved);
      const uint32_t plane = f.bits_per_channel / 8;
      f.bytes_per_frame = sj.value("bytes_per_frame", interleaved ? plane * f.channels_per_frame : plane);
      if (sj.contains("signal")) d.system.signal = ParseSignal(sj.at("signal"));
    }
    d.displays = j.value("displays", d.displays);
    d.screen_permission = j.value("screen_permission", d.screen_permission);
    d.mic_permission = j.value("mic_permission", d.mic_permission);
    d.paced = j.value("paced", d.paced);
    d.block_ms = j.value("block_ms", d.block_ms);
    if (d.block_ms <= 0) throw std::invalid_argument("block_ms must be positive");
    return d;
  } catch (const std::exception& e) {
    *error = std::string("virtual audio description: ") + e.what();
    return std::nullopt;
  }
}

}  // namespace quendra::platform::audio::virt
