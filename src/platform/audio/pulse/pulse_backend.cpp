#include "platform/audio/pulse/pulse_backend.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <pulse/pulseaudio.h>

namespace quendra::platform::audio::pulse {
namespace {

constexpr pa_usec_t kConnectTimeout = 5 * PA_USEC_PER_SEC;  // context, and each stream
constexpr uint32_t kBlockMs = 10;         // input blocks, as a hardware unit delivers them
constexpr uint32_t kSystemBufferMs = 20;  // system-audio buffers
// What the record streams ask of the server: a fragment every 20 ms (the
// mixer's tick), and, with latency adjusting, a source that runs at that
// latency. Without it the source keeps whatever latency other clients chose
// (a media player with default buffers sets up to 2 s), and audio arrives in
// bursts seconds late.
constexpr uint32_t kRecordFragmentMs = 20;

// Holds a threaded mainloop's lock for a scope.
class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Locked() { pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// One client connection with its own mainloop thread.
class Connection {
 public:
  static std::unique_ptr<Connection> Open(const char* name, std::string* error) {
    std::unique_ptr<Connection> c(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) {
      *error = "cannot create a mainloop";
      return nullptr;
    }
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), name);
    if (!c->context_) {
      *error = "cannot create a context";
      return nullptr;
    }
    pa_context_set_state_callback(c->context_, &Connection::OnState, c.get());
    if (pa_threaded_mainloop_start(c->loop_) < 0) {
      *error = "cannot start the mainloop thread";
      return nullptr;
    }
    c->started_ = true;
    if (!c->Connect(error)) return nullptr;  // the lock is released by now
    return c;
  }

  ~Connection() {
    if (context_) {
      if (started_) pa_threaded_mainloop_lock(loop_);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      if (started_) pa_threaded_mainloop_unlock(loop_);
    }
    if (loop_) {
      if (started_) pa_threaded_mainloop_stop(loop_);  // joins the thread
      pa_threaded_mainloop_free(loop_);
    }
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Call with the lock held.
  bool Ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

  // Waits, lock held, until `op` ends; false when it was cancelled.
  bool Await(pa_operation* op) {
    if (!op) return false;
    pa_operation_state_t st;
    while ((st = pa_operation_get_state(op)) == PA_OPERATION_RUNNING) {
      pa_threaded_mainloop_wait(loop_);
    }
    pa_operation_unref(op);
    return st == PA_OPERATION_DONE;
  }

  std::string LastError() const { return pa_strerror(pa_context_errno(context_)); }

 private:
  Connection() = default;

  bool Connect(std::string* error) {
    Locked lock(loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      *error = LastError();
      return false;
    }
    pa_time_event* timer =
        pa_context_rttime_new(context_, pa_rtclock_now() + kConnectTimeout, &OnTimeout, this);
    bool ok = false;
    for (;;) {
      const pa_context_state_t st = pa_context_get_state(context_);
      if (st == PA_CONTEXT_READY) {
        ok = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(st) || timed_out_) {
        *error = timed_out_ ? "timed out connecting to the sound server" : LastError();
        break;
      }
      pa_threaded_mainloop_wait(loop_);
    }
    if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    return ok;
  }

  static void OnState(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<Connection*>(self)->loop_, 0);
  }
  static void OnTimeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* c = static_cast<Connection*>(self);
    c->timed_out_ = true;
    pa_threaded_mainloop_signal(c->loop_, 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  bool timed_out_ = false;  // written and read under the mainloop lock
};

// What we need of one source or sink.
struct Node {
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  uint32_t channels = 0;
  uint32_t rate = 0;
  bool monitor = false;
};

struct NodeQuery {
  pa_threaded_mainloop* loop;
  std::vector<Node> nodes;
};

void OnSourceInfo(pa_context*, const pa_source_info* i, int eol, void* data) {
  auto* q = static_cast<NodeQuery*>(data);
  if (eol == 0 && i) {
    q->nodes.push_back(Node{i->index, i->name ? i->name : "", i->description ? i->description : "",
                            i->sample_spec.channels, i->sample_spec.rate,
                            i->monitor_of_sink != PA_INVALID_INDEX});
  }
  if (eol != 0) pa_threaded_mainloop_signal(q->loop, 0);
}

void OnSinkInfo(pa_context*, const pa_sink_info* i, int eol, void* data) {
  auto* q = static_cast<NodeQuery*>(data);
  if (eol == 0 && i) {
    q->nodes.push_back(Node{i->index, i->name ? i->name : "", i->description ? i->description : "",
                            i->sample_spec.channels, i->sample_spec.rate, false});
  }
  if (eol != 0) pa_threaded_mainloop_signal(q->loop, 0);
}

// Lock held. Sources that are not monitors, or sinks.
bool ListNodes(Connection& c, bool sinks, std::vector<Node>* out) {
  NodeQuery q{c.loop(), {}};
  pa_operation* op = sinks ? pa_context_get_sink_info_list(c.context(), &OnSinkInfo, &q)
                           : pa_context_get_source_info_list(c.context(), &OnSourceInfo, &q);
  if (!c.Await(op)) return false;
  out->clear();
  for (Node& n : q.nodes) {
    if (!n.monitor) out->push_back(std::move(n));
  }
  return true;
}

// Lock held. One device by id; nullopt when it is not there.
std::optional<Node> FindNode(Connection& c, uint32_t device_id, bool* is_sink) {
  if (device_id == 0 || device_id == kSinkIdBit) return std::nullopt;
  *is_sink = (device_id & kSinkIdBit) != 0;
  const uint32_t index = (device_id & ~kSinkIdBit) - 1;
  NodeQuery q{c.loop(), {}};
  pa_operation* op =
      *is_sink ? pa_context_get_sink_info_by_index(c.context(), index, &OnSinkInfo, &q)
               : pa_context_get_source_info_by_index(c.context(), index, &OnSourceInfo, &q);
  if (!c.Await(op) || q.nodes.empty() || q.nodes.front().monitor) return std::nullopt;
  return q.nodes.front();
}

uint32_t DeviceId(const Node& n, bool sink) { return (n.index + 1) | (sink ? kSinkIdBit : 0); }

// Lock held. Connects `s` for recording from `source` with a low source
// latency and waits, at most kConnectTimeout, until it is ready.
bool ConnectRecord(Connection& c, pa_stream* s, const char* source, const pa_sample_spec& spec,
                   pa_stream_flags_t flags, std::string* error) {
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: server default
  attr.fragsize = uint32_t(pa_usec_to_bytes(kRecordFragmentMs * PA_USEC_PER_MSEC, &spec));
  flags = pa_stream_flags_t(flags | PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_record(s, source, &attr, flags) < 0) {
    *error = c.LastError();
    return false;
  }
  // A server that accepted the connection can still stall (stopped, or
  // swapped out); the caller must not wait for it forever.
  struct Timeout {
    pa_threaded_mainloop* loop;
    bool expired = false;  // under the mainloop lock
  } timeout{c.loop()};
  pa_time_event* timer = pa_context_rttime_new(
      c.context(), pa_rtclock_now() + kConnectTimeout,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
        auto* t = static_cast<Timeout*>(data);
        t->expired = true;
        pa_threaded_mainloop_signal(t->loop, 0);
      },
      &timeout);
  bool ok = false;
  for (;;) {
    const pa_stream_state_t st = pa_stream_get_state(s);
    if (st == PA_STREAM_READY) {
      ok = true;
      break;
    }
    if (!PA_STREAM_IS_GOOD(st)) {
      *error = c.LastError();
      break;
    }
    if (timeout.expired) {
      *error = "timed out starting the stream on the sound server";
      break;
    }
    pa_threaded_mainloop_wait(c.loop());
  }
  if (timer) pa_threaded_mainloop_get_api(c.loop())->time_free(timer);
  return ok;
}

// ---------------------------------------------------------------------------

class PulseInputUnit final : public InputUnit {
 public:
  explicit PulseInputUnit(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {}
  ~PulseInputUnit() override {
    Stop();
    conn_.reset();  // joins the I/O thread
  }

  Status EnableIO(Scope scope, bool enable) override {
    // Only capture exists on this platform: output must stay off.
    if (scope == Scope::kOutput && enable) return kErrParam;
    if (scope == Scope::kInput) input_enabled_ = enable;
    return kNoErr;
  }

  Status SetCurrentDevice(uint32_t device_id) override {
    Locked lock(conn_->loop());
    bool sink = false;
    std::optional<Node> n = FindNode(*conn_, device_id, &sink);
    if (!n || sink) return kErrBadDevice;
    device_ = *n;
    return kNoErr;
  }

  Status GetDeviceFormat(DeviceFormat* out) override {
    if (!device_) return kErrInvalidState;
    out->sample_rate = device_->rate;
    out->channels = device_->channels;
    return kNoErr;
  }

  Status SetClientFormat(const DeviceFormat& format) override {
    if (format.sample_rate <= 0 || format.channels == 0 || format.channels > PA_CHANNELS_MAX) {
      return kErrParam;
    }
    client_ = format;
    return kNoErr;
  }

  Status SetInputCallback(InputProc proc, void* user) override {
    proc_ = proc;
    user_ = user;
    return kNoErr;
  }

  Status Initialize() override {
    if (!device_ || client_.channels == 0 || !input_enabled_ || !proc_) return kErrInvalidState;
    Locked lock(conn_->loop());
    if (stream_) return kNoErr;
    spec_ = pa_sample_spec{PA_SAMPLE_FLOAT32LE, uint32_t(client_.sample_rate),
                           uint8_t(client_.channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, client_.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(conn_->context(), "input", &spec_, &map);
    if (!stream_) return kErrStream;
    block_frames_ = std::max<uint32_t>(1, uint32_t(client_.sample_rate) * kBlockMs / 1000);
    block_.assign(size_t(block_frames_) * client_.channels, 0.0f);
    filled_ = 0;
    pa_stream_set_state_callback(stream_, &PulseInputUnit::OnState, this);
    pa_stream_set_read_callback(stream_, &PulseInputUnit::OnRead, this);
    return kNoErr;
  }

  Status Start() override {
    Locked lock(conn_->loop());
    if (!stream_) return kErrInvalidState;
    if (pa_stream_get_state(stream_) != PA_STREAM_UNCONNECTED) return kNoErr;
    std::string error;
    if (!ConnectRecord(*conn_, stream_, device_->name.c_str(), spec_, PA_STREAM_DONT_MOVE,
                       &error)) {
      // The stream is dropped, so that a second Start cannot take the failed
      // stream for a running one.
      DropStream();
      return kErrStream;
    }
    return kNoErr;
  }

  Status Render(float* dst, uint32_t frames) override {
    // Runs on the I/O thread inside OnRead, which set the block.
    if (!current_ || frames > current_frames_) return kErrNoData;
    std::memcpy(dst, current_, size_t(frames) * client_.channels * sizeof(float));
    return kNoErr;
  }

  void Stop() override {
    if (!conn_) return;
    // Callbacks run under the mainloop lock: once it is held none is running,
    // and with the stream gone none will run again.
    Locked lock(conn_->loop());
    DropStream();
  }

  void Uninitialize() override {}

 private:
  // Lock held.
  void DropStream() {
    if (!stream_) return;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  static void OnState(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseInputUnit*>(self)->conn_->loop(), 0);
  }

  // The server hands over fragments of any size; the callback gets blocks of
  // 10 ms, as a hardware unit would.
  static void OnRead(pa_stream* s, size_t, void* self) {
    auto* u = static_cast<PulseInputUnit*>(self);
    const uint32_t ch = u->client_.channels;
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t len = 0;
      if (pa_stream_peek(s, &data, &len) < 0 || len == 0) return;
      if (data) {  // null: a hole in the stream, nothing to render
        const auto* in = static_cast<const float*>(data);
        size_t frames = len / (ch * sizeof(float));
        while (frames > 0) {
          const size_t n = std::min<size_t>(frames, u->block_frames_ - u->filled_);
          std::memcpy(u->block_.data() + size_t(u->filled_) * ch, in, n * ch * sizeof(float));
          u->filled_ += uint32_t(n);
          in += n * ch;
          frames -= n;
          if (u->filled_ == u->block_frames_) {
            u->current_ = u->block_.data();
            u->current_frames_ = u->block_frames_;
            u->proc_(u->user_, u->block_frames_);
            u->current_ = nullptr;
            u->current_frames_ = 0;
            u->filled_ = 0;
          }
        }
      }
      pa_stream_drop(s);
    }
  }

  std::unique_ptr<Connection> conn_;
  bool input_enabled_ = false;
  std::optional<Node> device_;
  DeviceFormat client_;
  InputProc proc_ = nullptr;
  void* user_ = nullptr;
  pa_sample_spec spec_{};
  pa_stream* stream_ = nullptr;
  // The block being filled, and the one of the callback in progress (I/O
  // thread only, once started).
  std::vector<float> block_;
  uint32_t block_frames_ = 0;
  uint32_t filled_ = 0;
  const float* current_ = nullptr;
  uint32_t current_frames_ = 0;
};

// ---------------------------------------------------------------------------

class PulseSystemStream final : public SystemStream {
 public:
  PulseSystemStream(const StreamConfiguration& config, StreamDelegate* delegate)
      : config_(config), delegate_(delegate) {}
  ~PulseSystemStream() override { Teardown(); }

  bool AddAudioOutput(StreamOutput* output, std::string* error) override {
    if (output_) {
      *error = "an audio output was already added";
      return false;
    }
    output_ = output;
    return true;
  }

  bool StartCapture(std::string* error) override {
    if (conn_) {
      *error = "the stream is already running";
      return false;
    }
    auto conn = Connection::Open("system-audio", error);
    if (!conn) return false;
    if (config_.captures_audio && output_) {
      Locked lock(conn->loop());
      const auto channels = uint8_t(config_.channel_count > 0 ? config_.channel_count : 2);
      spec_ = pa_sample_spec{PA_SAMPLE_FLOAT32LE, uint32_t(config_.sample_rate), channels};
      format_ = StreamDescription{double(spec_.rate), kFormatFlagIsFloat | kFormatFlagIsPacked,
                                  4u * channels, channels, 32};
      block_.assign(size_t(spec_.rate) * kSystemBufferMs / 1000 * format_.bytes_per_frame, 0);
      filled_ = 0;
      pa_channel_map map;
      pa_channel_map_init_extend(&map, channels, PA_CHANNEL_MAP_DEFAULT);
      stream_ = pa_stream_new(conn->context(), "system-audio", &spec_, &map);
      if (!stream_) {
        *error = conn->LastError();
        return false;
      }
      loop_ = conn->loop();
      pa_stream_set_state_callback(stream_, &PulseSystemStream::OnState, this);
      pa_stream_set_read_callback(stream_, &PulseSystemStream::OnRead, this);
      if (!ConnectRecord(*conn, stream_, "@DEFAULT_MONITOR@", spec_, PA_STREAM_NOFLAGS, error)) {
        DropStream();
        return false;
      }
      started_ = true;  // from here on a failure is reported to the delegate
    }
    conn_ = std::move(conn);
    return true;
  }

  bool StopCapture(std::string* error) override {
    if (!conn_) {
      *error = "the stream is not running";
      return false;
    }
    Teardown();
    return true;
  }

 private:
  void DropStream() {
    if (!stream_) return;
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  void Teardown() {
    if (!conn_) return;
    {
      Locked lock(conn_->loop());
      DropStream();
      started_ = false;
    }
    conn_.reset();  // joins the stream's thread: nothing of ours runs after this
  }

  static void OnState(pa_stream* s, void* self) {
    auto* st = static_cast<PulseSystemStream*>(self);
    pa_threaded_mainloop_signal(st->loop_, 0);
    if (st->started_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
      st->started_ = false;
      if (st->delegate_) {
        st->delegate_->DidStopWithError(pa_strerror(pa_context_errno(pa_stream_get_context(s))));
      }
    }
  }

  // The server forwards whatever the sink rendered, often a few milliseconds
  // at a time; the output gets buffers of 20 ms, about what a screen-capture
  // stream hands over, so that each block costs one wake-up downstream.
  static void OnRead(pa_stream* s, size_t, void* self) {
    auto* st = static_cast<PulseSystemStream*>(self);
    const size_t frame_bytes = st->format_.bytes_per_frame;
    const size_t block_bytes = st->block_.size();
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t len = 0;
      if (pa_stream_peek(s, &data, &len) < 0 || len == 0) return;
      if (!data) {
        // A hole: handed on as a buffer whose data cannot be read.
        st->output_->DidOutputSampleBuffer(SampleBuffer{nullptr, len, &st->format_},
                                           kSampleTypeAudio);
      } else {
        const auto* in = static_cast<const unsigned char*>(data);
        len -= len % frame_bytes;
        while (len > 0) {
          const size_t n = std::min(len, block_bytes - st->filled_);
          std::memcpy(st->block_.data() + st->filled_, in, n);
          st->filled_ += n;
          in += n;
          len -= n;
          if (st->filled_ == block_bytes) {
            st->output_->DidOutputSampleBuffer(
                SampleBuffer{st->block_.data(), block_bytes, &st->format_}, kSampleTypeAudio);
            st->filled_ = 0;
          }
        }
      }
      pa_stream_drop(s);
    }
  }

  const StreamConfiguration config_;
  StreamDelegate* const delegate_;
  StreamOutput* output_ = nullptr;
  std::unique_ptr<Connection> conn_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_sample_spec spec_{};
  StreamDescription format_;
  pa_stream* stream_ = nullptr;
  bool started_ = false;              // under the mainloop lock
  std::vector<unsigned char> block_;  // the buffer being filled (stream thread)
  size_t filled_ = 0;
};

// ---------------------------------------------------------------------------

class PulseBackend final : public Backend {
 public:
  const char* Name() const override { return "pulse"; }

  Status GetDeviceListSize(uint32_t* bytes) override {
    std::vector<uint32_t> ids;
    const Status st = AllIds(&ids);
    if (st == kNoErr) *bytes = uint32_t(ids.size() * sizeof(uint32_t));
    return st;
  }

  Status GetDeviceList(uint32_t count, std::vector<uint32_t>* ids) override {
    const Status st = AllIds(ids);
    if (st == kNoErr && ids->size() > count) ids->resize(count);
    return st;
  }

  Status GetStreamConfiguration(uint32_t device_id, Scope scope,
                                std::vector<uint32_t>* channels_per_stream) override {
    return WithNode(device_id, [&](const Node& n, bool sink) {
      channels_per_stream->clear();
      if ((scope == Scope::kInput && !sink) || (scope == Scope::kOutput && sink)) {
        channels_per_stream->push_back(n.channels);
      }
      return kNoErr;
    });
  }

  std::optional<std::string> CopyDeviceName(uint32_t device_id) override {
    std::optional<std::string> out;
    WithNode(device_id, [&](const Node& n, bool) {
      out = n.description;
      return kNoErr;
    });
    return out;
  }

  std::optional<std::string> CopyDeviceUID(uint32_t device_id) override {
    std::optional<std::string> out;
    WithNode(device_id, [&](const Node& n, bool) {
      out = n.name;
      return kNoErr;
    });
    return out;
  }

  Status GetNominalSampleRate(uint32_t device_id, double* rate) override {
    return WithNode(device_id, [&](const Node& n, bool) {
      *rate = n.rate;
      return kNoErr;
    });
  }

  bool FindInputUnitComponent() override {
    std::lock_guard lock(mu_);
    return Control() != nullptr;
  }

  std::string ServerError() override {
    std::lock_guard lock(mu_);
    std::string error;
    if (Control(&error)) return {};
    return error.empty() ? "no connection" : error;
  }

  Status NewInputUnit(std::unique_ptr<InputUnit>* out) override {
    std::string error;
    auto conn = Connection::Open("input", &error);
    if (!conn) return kErrUnavailable;
    *out = std::make_unique<PulseInputUnit>(std::move(conn));
    return kNoErr;
  }

  bool GetShareableContent(ShareableContent* out, std::string* error) override {
    std::lock_guard lock(mu_);
    Connection* c = Control(error);
    if (!c) return false;
    // The system audio comes from the default sink: without one there is
    // nothing to capture.
    struct Query {
      pa_threaded_mainloop* loop;
      bool has_default_sink = false;
    } q{c->loop()};
    Locked l(c->loop());
    pa_operation* op = pa_context_get_server_info(
        c->context(),
        [](pa_context*, const pa_server_info* i, void* data) {
          auto* query = static_cast<Query*>(data);
          query->has_default_sink = i && i->default_sink_name && *i->default_sink_name;
          pa_threaded_mainloop_signal(query->loop, 0);
        },
        &q);
    if (!c->Await(op)) {
      *error = c->LastError();
      return false;
    }
    out->displays = q.has_default_sink ? 1 : 0;
    return true;
  }

  std::unique_ptr<SystemStream> NewSystemStream(const StreamConfiguration& config,
                                                StreamDelegate* delegate) override {
    return std::make_unique<PulseSystemStream>(config, delegate);
  }

  std::vector<MicrophoneEntry> DiscoverMicrophones() override {
    std::vector<MicrophoneEntry> mics;
    std::lock_guard lock(mu_);
    Connection* c = Control();
    if (!c) return mics;
    Locked l(c->loop());
    std::vector<Node> sources;
    if (!ListNodes(*c, false, &sources)) return mics;
    for (const Node& n : sources) mics.push_back({n.name, n.description});
    return mics;
  }

  // Linux asks no permission for either.
  bool PreflightScreenCaptureAccess() override { return true; }
  void RequestScreenCaptureAccess() override {}
  int32_t MicrophoneAuthorizationStatus() override { return kMicAuthorized; }
  bool RequestMicrophoneAccess() override { return true; }

 private:
  // mu_ held. The shared connection for queries, reopened when it was lost.
  Connection* Control(std::string* error = nullptr) {
    if (control_) {
      Locked l(control_->loop());
      if (control_->Ready()) return control_.get();
    }
    control_.reset();
    std::string e;
    control_ = Connection::Open("devices", &e);
    if (!control_ && error) *error = e;
    return control_.get();
  }

  Status AllIds(std::vector<uint32_t>* ids) {
    std::lock_guard lock(mu_);
    Connection* c = Control();
    if (!c) return kErrUnavailable;
    Locked l(c->loop());
    std::vector<Node> sources, sinks;
    if (!ListNodes(*c, false, &sources) || !ListNodes(*c, true, &sinks)) return kErrUnavailable;
    ids->clear();
    for (const Node& n : sources) ids->push_back(DeviceId(n, false));
    for (const Node& n : sinks) ids->push_back(DeviceId(n, true));
    return kNoErr;
  }

  template <typename Fn>
  Status WithNode(uint32_t device_id, Fn fn) {
    std::lock_guard lock(mu_);
    Connection* c = Control();
    if (!c) return kErrUnavailable;
    Locked l(c->loop());
    bool sink = false;
    std::optional<Node> n = FindNode(*c, device_id, &sink);
    if (!n) return kErrBadDevice;
    return fn(*n, sink);
  }

  std::mutex mu_;
  std::unique_ptr<Connection> control_;
};

}  // namespace

std::shared_ptr<Backend> MakePulseBackend() { return std::make_shared<PulseBackend>(); }

}  // namespace quendra::platform::audio::pulse

#if defined(__SANITIZE_THREAD__)
// libpulse hands objects between its threads through atomics of its own that
// the thread sanitizer cannot see, and then reports the library's own mutexes
// as racing with their allocation. Races in our code never have this frame.
extern "C" const char* __tsan_default_suppressions() { return "race:pa_mutex_lock\n"; }
#endif
