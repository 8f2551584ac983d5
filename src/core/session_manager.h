#pragma once
// The one session engine of the process: level monitoring, recording
// sessions (ingest stream with an on-disk spool and reconnection) and copilot
// sessions (realtime stream whose messages become events for subscribers).
//
// Locks, outermost first: the lifecycle lock serialises every start and stop
// (of sessions and of monitoring) so two never interleave; the send lock
// orders frames and the spool replay; inside it the main, stream, spool,
// telemetry and reconnect locks are each taken alone and briefly. The
// subscriber lock is held for a whole fan-out, which never blocks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/context.h"
#include "base/waitgroup.h"
#include "capture/frame.h"
#include "capture/frame_queue.h"
#include "core/config.h"
#include "core/spool.h"
#include "core/wav_writer.h"
#include "stream/realtime_messages.h"
#include "stream/realtime_streamer.h"
#include "stream/streamer.h"

namespace quendra::core {

using base::Error;
using TimePoint = std::chrono::system_clock::time_point;

inline constexpr double kMinusInf = -std::numeric_limits<double>::infinity();

// The engine's public status.
struct Telemetry {
  double MicLevel = kMinusInf;     // dBFS of the last microphone-kind frame
  double SystemLevel = kMinusInf;  // dBFS of the last system-kind frame
  uint64_t BytesSent = 0;          // 2 per sample plus 16 per frame
  TimePoint LastFrameAt{};
  bool StreamConnected = false;
  std::string LastError;
  TimePoint StartedAt{};           // zero until capture of a session began
  // The same moment on the steady clock: elapsed times are measured from
  // this, so that a step of the wall clock cannot move or negate them.
  std::chrono::steady_clock::time_point StartedSteady{};
  int64_t BufferedFrames = 0;      // frames waiting in the spool
};

// One realtime message as subscribers see it. The payloads are immutable and
// shared by every subscriber's copy of the record.
struct RealtimeEvent {
  std::string Type;
  std::shared_ptr<const stream::TranscriptSegment> Segment;
  std::string Chunk;
  std::string Insight;
  std::string Error;
  std::shared_ptr<const stream::StructuredInsight> Update;
  std::shared_ptr<const stream::FullInsightState> FullState;
  std::shared_ptr<const stream::Checklist> Checklist;
  std::shared_ptr<const stream::SpeakerMergeEvent> SpeakerMerge;
  int64_t MaxSpeakers = 0;
};

// The event's JSON form: record order, empty fields omitted.
stream::OrderedJson ToJson(const RealtimeEvent& e);

using EventChannel = base::Channel<RealtimeEvent>;
using EventChannelPtr = std::shared_ptr<EventChannel>;
inline constexpr size_t kSubscriberCapacity = 100;

// Level of a block in dBFS; minus infinity for silence or no samples.
double computeLevel(const std::vector<int16_t>& samples);
// "system" when the label contains "system" or "output" in any case, else "mic".
std::string classifySource(std::string_view label);
// 32 lower-case hex digits from the secure random source.
std::string newSessionID();
// True when the whole duration passed, false when `ctx` ended first.
bool sleepWithContext(const base::ContextPtr& ctx, std::chrono::nanoseconds d);

// The minimal surface of the two streamers the send path needs; lets tests
// put a fake connection in place of a real one.
class IngestStream {
 public:
  virtual ~IngestStream() = default;
  virtual Error Send(const base::ContextPtr& ctx, const capture::Frame& frame) = 0;
  virtual Error Stop(const base::ContextPtr& ctx) = 0;
};

class RealtimeStream {
 public:
  virtual ~RealtimeStream() = default;
  virtual Error Send(const base::ContextPtr& ctx, const capture::Frame& frame) = 0;
  virtual Error UpdateUserSpeaker(const base::ContextPtr& ctx, const std::string& id) = 0;
  virtual Error UpdateSpeakingRatio(const base::ContextPtr& ctx, const nlohmann::json& ratio) = 0;
  virtual Error Stop(const base::ContextPtr& ctx) = 0;
};

struct IngestStreamResult {
  std::shared_ptr<IngestStream> stream;
  Error err;
};
struct RealtimeStreamResult {
  std::shared_ptr<RealtimeStream> stream;
  Error err;
};

class audioMixer;
class realtimeHandlerAdapter;

class SessionManager : public std::enable_shared_from_this<SessionManager> {
 public:
  explicit SessionManager(Config cfg);
  // Stops a running session and monitoring and joins every task.
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Lifecycle.
  Error Start(const base::ContextPtr& ctx);
  Error StartCopilot(const base::ContextPtr& ctx, const std::string& callNature,
                     const std::string& helpRequired, const std::string& callContext,
                     const std::string& callID, int maxSpeakers, std::optional<bool> yolo = {});
  Error Stop(const base::ContextPtr& ctx);
  Error StartMonitoring(const base::ContextPtr& ctx);
  void StopMonitoring();

  // Accessors and setters.
  bool Active() const;
  bool CopilotMode() const;
  bool Monitoring() const;
  std::string SessionID() const;
  Config GetConfig() const;
  void UpdateSessionConfig(const SessionConfig& sc);
  void SetSessionCookie(const std::string& cookie);
  void SetAPIKey(const std::string& key);
  void SetUserSpeakerId(const std::string& id);
  Error UpdateUserSpeaker(const base::ContextPtr& ctx, const std::string& id);
  Error UpdateSpeakingRatio(const base::ContextPtr& ctx, const nlohmann::json& ratio);
  std::string SessionCookie() const;
  std::string APIKey() const;
  std::string UserSpeakerId() const;

  // Send path and telemetry.
  Error Send(const base::ContextPtr& ctx, capture::Frame frame);
  Telemetry TelemetrySnapshot() const;
  void StreamError(const Error& err);

  // Realtime events.
  EventChannelPtr SubscribeRealtimeEvents();
  void UnsubscribeRealtimeEvents(const EventChannelPtr& ch);
  void broadcastRealtimeEvent(const RealtimeEvent& event);

  // How the streamers are built; tests replace them with fakes. The ingest
  // builder is called for the session start and every reconnection.
  using IngestFactory =
      std::function<IngestStreamResult(const base::ContextPtr&, const stream::Config&)>;
  using RealtimeFactory = std::function<RealtimeStreamResult(
      const base::ContextPtr&, const stream::RealtimeConfig&,
      std::shared_ptr<stream::RealtimeHandler>)>;
  void SetIngestFactoryForTesting(IngestFactory f);
  void SetRealtimeFactoryForTesting(RealtimeFactory f);
  // The back-off's first wait (1 s); tests shorten it.
  void SetReconnectBaseForTesting(std::chrono::milliseconds d);
  // Tasks alive: capture, monitor, reconnect.
  int LiveTasksForTesting();

 private:
  friend class realtimeHandlerAdapter;

  Error stopLocked(const base::ContextPtr& ctx);
  void stopMonitoringLocked();
  void setInactive();
  void resetTelemetry();
  void startWatcher(const base::ContextPtr& ctx);
  void beginStart(const base::CancelableContext& session);
  void endStart();

  // Capture orchestration.
  void startCapture(const base::ContextPtr& sessionCtx);
  void consumeFrames(const base::ContextPtr& ctx, capture::FrameQueuePtr frames, std::string label);
  void startMonitorCapture(const base::ContextPtr& ctx);
  void monitorFrames(const base::ContextPtr& ctx, capture::FrameQueuePtr frames, std::string label);

  // Send path.
  Error sendRealtime(const base::ContextPtr& ctx, const capture::Frame& frame);
  void recordSuccessfulSend(const capture::Frame& frame);

  // Streamers.
  RealtimeStreamResult createRealtimeStreamer(const base::ContextPtr& ctx,
                                              const std::string& callNature,
                                              const std::string& helpRequired,
                                              const std::string& callContext,
                                              const std::string& callID, int maxSpeakers,
                                              bool yolo);
  IngestStreamResult createStreamer(const base::ContextPtr& ctx);
  std::shared_ptr<IngestStream> currentStreamer();
  std::shared_ptr<RealtimeStream> currentRealtime();
  std::shared_ptr<frameBuffer> currentBuffer();

  // Spool and reconnection.
  Error enqueueBufferedFrame(capture::Frame frame);
  Error flushBufferedFrames(const base::ContextPtr& ctx);
  void updateBufferedTelemetry();
  void handleSendError(const Error& err);
  void recordReconnectError(const Error& err);
  void requestReconnect();
  void reconnectLoop(const base::ContextPtr& ctx, std::shared_ptr<base::Channel<int>> wake);
  void performReconnect(const base::ContextPtr& ctx);
  void setReconnecting(bool v);

  // Main lock.
  mutable std::shared_mutex mu_;
  Config cfg_;
  bool active_ = false;
  bool copilotMode_ = false;
  bool monitoring_ = false;
  std::string sessionID_;
  std::string sessionCookie_;
  std::string apiKey_;
  std::string callNature_, helpRequired_, callContext_, userSpeakerId_, callID_;

  // Stream lock.
  std::mutex streamMu_;
  std::shared_ptr<IngestStream> streamer_;
  std::shared_ptr<RealtimeStream> realtimeStr_;

  // Send lock.
  std::mutex sendMu_;

  // Subscriber lock.
  mutable std::shared_mutex realtimeEventsMu_;
  std::optional<std::set<EventChannelPtr>> realtimeSubscribers_;

  // Telemetry lock.
  mutable std::shared_mutex telemetryMu_;
  Telemetry telemetry_;

  // Lifecycle: written only under lifecycleMu_.
  std::mutex lifecycleMu_;
  std::function<void()> captureCancel_;
  std::unique_ptr<base::WaitGroup> captureWG_;
  std::vector<std::function<void()>> captureStops_;
  std::function<void()> monitorCancel_;
  std::unique_ptr<base::WaitGroup> monitorWG_;
  std::vector<std::function<void()>> monitorStops_;
  std::function<void()> sessionCancel_;
  std::unique_ptr<base::WaitGroup> reconnectWG_;

  // A start in progress can be cut short by Stop before Stop waits for the
  // lifecycle lock (a dial that stalls would otherwise hold it for 10 s).
  std::mutex inflightMu_;
  std::function<void()> inflightCancel_;

  // Reconnect lock.
  std::mutex reconnectMu_;
  std::shared_ptr<base::Channel<int>> reconnectCh_;
  bool reconnecting_ = false;

  // The spool: set and cleared by start and stop, read by the send path.
  std::mutex bufferMu_;
  std::shared_ptr<frameBuffer> buffer_;

  // Watcher tasks of starts whose caller signal can end.
  base::CancelableContext closing_;
  base::WaitGroup watchers_;

  std::mutex factoryMu_;
  IngestFactory ingestFactory_;
  RealtimeFactory realtimeFactory_;
  std::chrono::milliseconds reconnectBase_{1000};
};

std::shared_ptr<SessionManager> NewSessionManager(const Config& cfg);

// The realtime handler of one copilot connection: every message becomes one
// event offered to the manager's subscribers.
class realtimeHandlerAdapter final : public stream::RealtimeHandler {
 public:
  explicit realtimeHandlerAdapter(SessionManager* session) : session_(session) {}
  void OnError(const std::string& error) override;
  void OnInsightChunk(const std::string& chunk) override;
  void OnInsightComplete(const std::string& insight) override;
  void OnInsightInit(const std::optional<stream::Checklist>& checklist) override;
  void OnInsightUpdate(std::shared_ptr<const stream::StructuredInsight> update,
                       std::shared_ptr<const stream::FullInsightState> full_state) override;
  void OnPartialTranscript(stream::TranscriptSegment segment) override;
  void OnSpeakerMerge(stream::SpeakerMergeEvent merge) override;
  void OnSpeakersUpdated(int64_t max_speakers) override;
  void OnStarted() override;
  void OnStopped() override;
  void OnTranscript(stream::TranscriptSegment segment) override;

 private:
  SessionManager* const session_;
};

// Two sources mixed every 20 ms into "mixed" frames.
class audioMixer {
 public:
  using SendFn = std::function<Error(const base::ContextPtr&, capture::Frame)>;
  audioMixer(int sampleRate, SendFn send);

  void feedMic(const base::ContextPtr& ctx, capture::FrameQueuePtr frames);
  void feedSystem(const base::ContextPtr& ctx, capture::FrameQueuePtr frames);
  void run(const base::ContextPtr& ctx);
  // The mixed samples (clamped sums); empty when both buffers are.
  std::vector<int16_t> flush();
  void close();

  // Feeds samples as a feeder would; for tests.
  void appendMic(const std::vector<int16_t>& s);
  void appendSystem(const std::vector<int16_t>& s);

  std::unique_ptr<wavDebugWriter> debugMic, debugSys, debugMixed;

 private:
  void feed(const base::ContextPtr& ctx, capture::FrameQueuePtr frames, bool mic);

  const int sampleRate_;
  const std::chrono::milliseconds mixInterval_{20};
  const SendFn sendFn_;
  std::mutex mu_;
  std::vector<int16_t> micBuf_, sysBuf_;
};

std::unique_ptr<audioMixer> newAudioMixer(int sampleRate, audioMixer::SendFn send);

}  // namespace quendra::core
