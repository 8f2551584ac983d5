#pragma once
// The one session engine of the process: level monitoring, recording
// sessions (ingest stream with an on-disk spool and reconnection) and copilot
// sessions (realtime stream whose messages become events for subscribers).
//
// The manager composes four units, each with its own lock: the telemetry
// store (the one writer of the status record), the event hub (copilot
// subscribers), the ingest link (connection, spool, reconnection, send lock)
// and, per session, the mixer.
//
// Locks, outermost first: the lifecycle lock serialises every start and stop
// (of sessions and of monitoring) so two never interleave; the link's send
// lock orders frames and the spool replay; inside it the main lock, the
// realtime stream lock and the units' own locks are each taken alone and
// briefly. The hub's lock is held for a whole fan-out, which never blocks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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
#include "core/audio_mixer.h"
#include "core/config.h"
#include "core/event_hub.h"
#include "core/ingest_link.h"
#include "core/spool.h"
#include "core/telemetry_store.h"
#include "stream/realtime_messages.h"
#include "stream/realtime_streamer.h"
#include "stream/streamer.h"

namespace quendra::core {

// 32 lower-case hex digits from the secure random source.
std::string newSessionID();
// True when the whole duration passed, false when `ctx` ended first.
bool sleepWithContext(const base::ContextPtr& ctx, std::chrono::nanoseconds d);

// The minimal surface of the realtime streamer the send path needs (the
// ingest one is IngestStream); lets tests put a fake connection in place of
// a real one.
class RealtimeStream {
 public:
  virtual ~RealtimeStream() = default;
  virtual Error Send(const base::ContextPtr& ctx, const capture::Frame& frame) = 0;
  virtual Error UpdateUserSpeaker(const base::ContextPtr& ctx, const std::string& id) = 0;
  virtual Error UpdateSpeakingRatio(const base::ContextPtr& ctx, const nlohmann::json& ratio) = 0;
  virtual Error Stop(const base::ContextPtr& ctx) = 0;
};

struct RealtimeStreamResult {
  std::shared_ptr<RealtimeStream> stream;
  Error err;
};

// What a copilot start is given.
struct CopilotSettings {
  std::string CallNature;
  std::string HelpRequired;
  std::string CallContext;
  std::string CallID;
  int MaxSpeakers = 0;
  bool Yolo = false;
};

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
  Error StartCopilot(const base::ContextPtr& ctx, const CopilotSettings& settings);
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
  // Where the signed-in user's key is read; it is held outside the engine,
  // which keeps no copy of its own. Without a reader APIKey() is "".
  void SetAPIKeyReader(std::function<std::string()> reader);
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
  // For a consumer that waits across sessions (an open page): every copilot
  // start subscribes it before the session can send anything, so it misses
  // none of a call's events. Join hands over that channel, or, while a
  // copilot session runs, subscribes as SubscribeRealtimeEvents does.
  EventFollowerPtr FollowRealtimeEvents();
  void UnfollowRealtimeEvents(const EventFollowerPtr& f);
  EventChannelPtr JoinRealtimeEvents(const EventFollowerPtr& f);

  // How the streamers are built; tests replace them with fakes. The ingest
  // builder is called for the session start and every reconnection.
  using IngestFactory =
      std::function<IngestStreamResult(const base::ContextPtr&, const stream::Config&)>;
  using RealtimeFactory =
      std::function<RealtimeStreamResult(const base::ContextPtr&, const stream::RealtimeConfig&,
                                         std::shared_ptr<stream::RealtimeHandler>)>;
  void SetIngestFactoryForTesting(IngestFactory f);
  void SetRealtimeFactoryForTesting(RealtimeFactory f);
  // The back-off's first wait (1 s); tests shorten it.
  void SetReconnectBaseForTesting(std::chrono::milliseconds d);
  // Tasks alive: capture, monitor, reconnect.
  int LiveTasksForTesting();

 private:
  Error StopLocked(const base::ContextPtr& ctx);
  void StopMonitoringLocked();
  void setInactive();
  // Undoes a start whose streamer is up, once capture failed.
  void UndoStartedSession();
  void StartWatcher(const base::ContextPtr& ctx);
  void BeginStart(const base::CancelableContext& session);
  void EndStart();

  // Capture orchestration. Fails when neither the microphone nor system
  // audio opened, saying why.
  Error startCapture(const base::ContextPtr& sessionCtx);
  void consumeFrames(const base::ContextPtr& ctx, capture::FrameQueuePtr frames, std::string label);
  void startMonitorCapture(const base::ContextPtr& ctx);
  void monitorFrames(const base::ContextPtr& ctx, capture::FrameQueuePtr frames, std::string label);

  // Send path.
  Error sendRealtime(const base::ContextPtr& ctx, const capture::Frame& frame);

  // Streamers.
  RealtimeStreamResult createRealtimeStreamer(const base::ContextPtr& ctx,
                                              const CopilotSettings& settings);
  IngestStreamResult createStreamer(const base::ContextPtr& ctx);
  std::shared_ptr<RealtimeStream> CurrentRealtime();

  // Reconnection.
  void handleSendError(const Error& err);
  void reconnectLoop(const base::ContextPtr& ctx, std::shared_ptr<base::Channel<int>> wake);
  void performReconnect(const base::ContextPtr& ctx);

  // Main lock.
  mutable std::shared_mutex mu_;
  Config cfg_;
  bool active_ = false;
  bool copilotMode_ = false;
  bool monitoring_ = false;
  std::string sessionID_;
  std::string sessionCookie_;
  std::function<std::string()> apiKeyReader_;
  std::string userSpeakerId_;
  CopilotSettings copilot_;  // of the running copilot session

  // Realtime stream lock.
  std::mutex streamMu_;
  std::shared_ptr<RealtimeStream> realtimeStr_;

  // The units; the link writes into the store, so the store comes first.
  TelemetryStore telemetry_;
  EventHub events_;
  IngestLink ingest_{&telemetry_};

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

  // Watcher tasks of starts whose caller signal can end.
  base::CancelableContext closing_;
  base::WaitGroup watchers_;

  std::mutex factoryMu_;
  IngestFactory ingestFactory_;
  RealtimeFactory realtimeFactory_;
};

std::shared_ptr<SessionManager> NewSessionManager(const Config& cfg);

}  // namespace quendra::core
