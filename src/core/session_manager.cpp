// Session lifecycle: the state flags, start and stop with their undo paths,
// the settings the handlers store, and the building of the streamers.

#include "core/session_manager.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/log.h"
#include "base/select.h"
#include "base/strings.h"

namespace quendra::core {

namespace {

// The real streamers behind the send path's narrow interfaces.
class IngestAdapter final : public IngestStream {
 public:
  explicit IngestAdapter(std::shared_ptr<stream::Streamer> s) : s_(std::move(s)) {}
  Error Send(const base::ContextPtr& ctx, const capture::Frame& f) override {
    return s_->Send(ctx, f);
  }
  Error Stop(const base::ContextPtr& ctx) override { return s_->Stop(ctx); }

 private:
  std::shared_ptr<stream::Streamer> s_;
};

class RealtimeAdapter final : public RealtimeStream {
 public:
  explicit RealtimeAdapter(std::shared_ptr<stream::RealtimeStreamer> s) : s_(std::move(s)) {}
  Error Send(const base::ContextPtr& ctx, const capture::Frame& f) override {
    return s_->Send(ctx, f);
  }
  Error UpdateUserSpeaker(const base::ContextPtr& ctx, const std::string& id) override {
    return s_->UpdateUserSpeaker(ctx, id);
  }
  Error UpdateSpeakingRatio(const base::ContextPtr& ctx, const nlohmann::json& r) override {
    return s_->UpdateSpeakingRatio(ctx, r);
  }
  Error Stop(const base::ContextPtr& ctx) override { return s_->Stop(ctx); }

 private:
  std::shared_ptr<stream::RealtimeStreamer> s_;
};

// Builds and then starts the streamer; a failure at either step returns a null stream with the
// error, so callers must test err before using stream.
IngestStreamResult DefaultIngest(const base::ContextPtr& ctx, const stream::Config& cfg) {
  auto built = stream::New(cfg);
  if (built.err) return {nullptr, built.err};
  if (Error err = built.streamer->Start(ctx)) return {nullptr, err};
  return {std::make_shared<IngestAdapter>(built.streamer), {}};
}

RealtimeStreamResult DefaultRealtime(const base::ContextPtr& ctx, const stream::RealtimeConfig& cfg,
                                     std::shared_ptr<stream::RealtimeHandler> handler) {
  auto built = stream::NewRealtimeStreamer(cfg, std::move(handler));
  if (built.err) return {nullptr, built.err};
  if (Error err = built.streamer->Start(ctx)) return {nullptr, err};
  return {std::make_shared<RealtimeAdapter>(built.streamer), {}};
}

}  // namespace

// Sixteen random bytes become 32 hex digits, high nibble first, so byte 0xa7 gives "a7". If the
// random source fails, the ID is "session-" plus wall-clock nanoseconds instead.
std::string newSessionID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return "session-" + std::to_string(ns);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// A zero or negative duration returns true at once without touching ctx; otherwise WaitFor reports
// whether ctx ended, hence the negation.
bool sleepWithContext(const base::ContextPtr& ctx, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return true;
  return !ctx->WaitFor(d);
}

std::shared_ptr<SessionManager> NewSessionManager(const Config& cfg) {
  return std::make_shared<SessionManager>(cfg);
}

// closing_ is the manager's own cancel signal, fired only by the destructor to release watcher
// tasks; the factories start out as the real builders.
SessionManager::SessionManager(Config cfg)
    : cfg_(std::move(cfg)),
      closing_(base::WithCancel(base::Context::Background())),
      ingestFactory_(DefaultIngest),
      realtimeFactory_(DefaultRealtime) {}

// closing_ is cancelled and the watchers joined first, so no watcher is still inside Stop when
// this destructor's own Stop runs.
SessionManager::~SessionManager() {
  closing_.cancel();
  watchers_.Wait();
  Stop(base::Context::Background());
  StopMonitoring();
}

// ---------------------------------------------------------------------------
// Accessors and setters

bool SessionManager::Active() const {
  std::shared_lock lock(mu_);
  return active_;
}
bool SessionManager::CopilotMode() const {
  std::shared_lock lock(mu_);
  return copilotMode_;
}
bool SessionManager::Monitoring() const {
  std::shared_lock lock(mu_);
  return monitoring_;
}
std::string SessionManager::SessionID() const {
  std::shared_lock lock(mu_);
  return sessionID_;
}
Config SessionManager::GetConfig() const {
  std::shared_lock lock(mu_);
  return cfg_;
}
void SessionManager::UpdateSessionConfig(const SessionConfig& sc) {
  std::unique_lock lock(mu_);
  cfg_.session = sc;
}
void SessionManager::SetSessionCookie(const std::string& cookie) {
  std::unique_lock lock(mu_);
  sessionCookie_ = std::string(base::TrimAsciiSpace(cookie));
}
void SessionManager::SetAPIKeyReader(std::function<std::string()> reader) {
  std::unique_lock lock(mu_);
  apiKeyReader_ = std::move(reader);
}
std::string SessionManager::SessionCookie() const {
  std::shared_lock lock(mu_);
  return sessionCookie_;
}
// The reader is copied under the shared lock and called after it is released, so the reader runs
// without mu_ held.
std::string SessionManager::APIKey() const {
  std::function<std::string()> reader;
  {
    std::shared_lock lock(mu_);
    reader = apiKeyReader_;
  }
  return reader ? reader() : "";
}
std::string SessionManager::UserSpeakerId() const {
  std::shared_lock lock(mu_);
  return userSpeakerId_;
}
void SessionManager::SetUserSpeakerId(const std::string& id) {
  {
    std::unique_lock lock(mu_);
    userSpeakerId_ = id;
  }
  base::Log("[SetUserSpeakerId] Set userSpeakerId to: {}", base::LogText(id));
}

// The ID is stored before and regardless of the realtime update, so a later copilot start reads it
// in createRealtimeStreamer; with no realtime stream the call succeeds without sending.
Error SessionManager::UpdateUserSpeaker(const base::ContextPtr& ctx, const std::string& id) {
  {
    std::unique_lock lock(mu_);
    userSpeakerId_ = id;
  }
  base::Log("[UpdateUserSpeaker] Updating userSpeakerId to: {}", base::LogText(id));
  if (auto rt = CurrentRealtime()) return rt->UpdateUserSpeaker(ctx, id);
  return {};
}

Error SessionManager::UpdateSpeakingRatio(const base::ContextPtr& ctx,
                                          const nlohmann::json& ratio) {
  if (auto rt = CurrentRealtime()) return rt->UpdateSpeakingRatio(ctx, ratio);
  return {};
}

// Returns a shared copy, so a caller can keep using the stream after streamMu_ is released.
std::shared_ptr<RealtimeStream> SessionManager::CurrentRealtime() {
  std::lock_guard lock(streamMu_);
  return realtimeStr_;
}

void SessionManager::SetIngestFactoryForTesting(IngestFactory f) {
  std::lock_guard lock(factoryMu_);
  ingestFactory_ = std::move(f);
}
void SessionManager::SetRealtimeFactoryForTesting(RealtimeFactory f) {
  std::lock_guard lock(factoryMu_);
  realtimeFactory_ = std::move(f);
}
void SessionManager::SetReconnectBaseForTesting(std::chrono::milliseconds d) {
  ingest_.SetReconnectBase(d);
}

// Each wait group is polled with a zero wait instead of blocking; a group present whose wait does
// not report completion counts once, giving 0 to 3.
int SessionManager::LiveTasksForTesting() {
  std::lock_guard lock(lifecycleMu_);
  int n = 0;
  if (captureWG_ && !captureWG_->WaitFor(std::chrono::seconds(0))) ++n;
  if (monitorWG_ && !monitorWG_->WaitFor(std::chrono::seconds(0))) ++n;
  if (reconnectWG_ && !reconnectWG_->WaitFor(std::chrono::seconds(0))) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Lifecycle

void SessionManager::BeginStart(const base::CancelableContext& session) {
  // Publishes this start's cancel so Stop can cut the dial short without the lifecycle lock;
  // EndStart clears it once the dial returns, whatever its outcome.
  std::lock_guard lock(inflightMu_);
  inflightCancel_ = session.cancel;
}

void SessionManager::EndStart() {
  std::lock_guard lock(inflightMu_);
  inflightCancel_ = nullptr;
}

void SessionManager::StartWatcher(const base::ContextPtr& ctx) {
  // A signal that never ends can never fire: no task for it.
  if (ctx == base::Context::Background()) return;
  base::ContextPtr closing = closing_.ctx;
  // The task waits for whichever ends first, the caller's signal or closing_, and calls Stop only
  // when the caller's signal ended while the manager was not closing.
  watchers_.Go([this, ctx, closing] {
    bool fired = false;
    base::Selector sel;
    sel.OnDone(closing, [] {});
    sel.OnDone(ctx, [&] { fired = true; });
    sel.Wait();
    if (fired && !closing->Done()) Stop(base::Context::Background());
  });
}

Error SessionManager::Start(const base::ContextPtr& ctx) {
  std::lock_guard life(lifecycleMu_);
  // Monitoring is ended within the same lifecycle lock, so a start always begins with monitoring
  // stopped.
  StopMonitoringLocked();

  std::string id;
  {
    std::unique_lock lock(mu_);
    // A start while a session is active reports success and leaves the running session untouched;
    // this holds across Start and StartCopilot, which share active_.
    if (active_) return {};
    active_ = true;
    sessionID_ = id = newSessionID();
  }

  // The spool comes first; if it cannot be made, only the flags set above need undoing.
  auto fb = newFrameBuffer(id);
  if (fb.err) {
    setInactive();
    return fb.err;
  }
  ingest_.SetSpool(std::move(fb.buffer));

  // The session signal derives from the caller's ctx, so the caller ending it also ends the dial,
  // capture and reconnection.
  base::CancelableContext session = base::WithCancel(ctx);
  sessionCancel_ = session.cancel;
  BeginStart(session);

  auto wake = base::MakeChannel<int>(1);
  ingest_.Arm(wake);
  telemetry_.Reset();

  IngestStreamResult built = createStreamer(session.ctx);
  EndStart();
  // A failed or cut-short dial installed no streamer, so cancelling the session and setInactive
  // make the whole undo.
  if (built.err) {
    session.cancel();
    setInactive();
    return built.err;
  }
  ingest_.SetStreamer(built.stream);
  telemetry_.MarkConnected();

  // From here a streamer is installed, so a capture failure must unwind through the full stop
  // path.
  if (Error err = startCapture(session.ctx)) {
    UndoStartedSession();
    return err;
  }
  telemetry_.MarkStarted();

  // The reconnect task starts last and runs on the session signal, so StopLocked's cancel ends its
  // wait and reconnectWG_ joins it.
  reconnectWG_ = std::make_unique<base::WaitGroup>();
  reconnectWG_->Go([this, c = session.ctx, wake] { reconnectLoop(c, wake); });
  // Watches the caller's own ctx, since the session signal is one StopLocked cancels itself; a
  // Background caller gets no watcher.
  StartWatcher(ctx);
  return {};
}

Error SessionManager::StartCopilot(const base::ContextPtr& ctx, const std::string& callNature,
                                   const std::string& helpRequired, const std::string& callContext,
                                   const std::string& callID, int maxSpeakers,
                                   std::optional<bool> yolo) {
  return StartCopilot(ctx, CopilotSettings{callNature, helpRequired, callContext, callID,
                                           maxSpeakers, yolo.value_or(false)});
}

Error SessionManager::StartCopilot(const base::ContextPtr& ctx, const CopilotSettings& settings) {
  std::lock_guard life(lifecycleMu_);
  base::Log("[StartCopilot] Starting copilot session, stopping monitoring first...");
  StopMonitoringLocked();
  base::Log("[StartCopilot] Monitoring stopped");

  {
    std::unique_lock lock(mu_);
    if (active_) {
      base::Log("[StartCopilot] Already active, returning");
      return {};
    }
    active_ = true;
    copilotMode_ = true;
    sessionID_ = newSessionID();
    copilot_ = settings;
  }

  // The hub is opened before the realtime streamer, whose handler feeds it, is built and started.
  events_.Open();

  base::CancelableContext session = base::WithCancel(ctx);
  sessionCancel_ = session.cancel;
  BeginStart(session);
  telemetry_.Reset();

  base::Log("[StartCopilot] Creating realtime streamer... yoloMode={} maxSpeakers={}",
            settings.Yolo, settings.MaxSpeakers);
  RealtimeStreamResult built = createRealtimeStreamer(session.ctx, settings);
  EndStart();
  if (built.err) {
    base::Log("[StartCopilot] Failed to create realtime streamer: {}",
              base::LogText(built.err.text()));
    session.cancel();
    setInactive();
    // The failed start's set is closed now rather than left open.
    events_.CloseAll();
    return built.err;
  }

  base::Log("[StartCopilot] Realtime streamer created successfully");
  {
    std::lock_guard lock(streamMu_);
    realtimeStr_ = built.stream;
  }
  telemetry_.MarkConnected();

  base::Log("[StartCopilot] Starting capture...");
  if (Error err = startCapture(session.ctx)) {
    base::Log("[StartCopilot] Failed to start capture: {}", base::LogText(err.text()));
    UndoStartedSession();
    return err;
  }
  base::Log("[StartCopilot] Capture started successfully");
  telemetry_.MarkStarted();
  // Copilot sessions start no reconnect task and have no spool: a failed realtime send is only
  // reported.
  StartWatcher(ctx);
  base::Log("[StartCopilot] Copilot session started successfully");
  return {};
}

RealtimeStreamResult SessionManager::createRealtimeStreamer(const base::ContextPtr& ctx,
                                                            const CopilotSettings& settings) {
  // Config, cookie and speaker are copied under one shared lock, so the streamer is built from a
  // single consistent snapshot and the dial itself runs without mu_.
  Config cfg;
  std::string cookie, speaker;
  {
    std::shared_lock lock(mu_);
    cfg = cfg_;
    cookie = sessionCookie_;
    speaker = userSpeakerId_;
  }
  stream::RealtimeConfig rc;
  rc.url = cfg.ingest.realtime_url;
  rc.call_nature = settings.CallNature;
  rc.help_required = settings.HelpRequired;
  rc.call_context = settings.CallContext;
  rc.call_id = settings.CallID;
  rc.user_speaker_id = speaker;
  rc.language = cfg.session.language;
  // A sample rate of 0 is taken as unset and becomes 16000 here; the ingest config in
  // createStreamer passes 0 through as it is.
  rc.sample_rate = cfg.session.sample_rate == 0 ? 16000 : cfg.session.sample_rate;
  rc.max_speakers = settings.MaxSpeakers;
  if (!cookie.empty()) rc.headers["Cookie"] = cookie;
  rc.yolo_mode = settings.Yolo;
  // An empty url fails before the factory is called, so nothing is dialled.
  if (rc.url.empty()) return {nullptr, Error("realtime websocket url is required")};
  // The builder is copied under factoryMu_ and called outside it, so swapping it in a test neither
  // races nor waits on a dial in progress.
  RealtimeFactory factory;
  {
    std::lock_guard lock(factoryMu_);
    factory = realtimeFactory_;
  }
  // The handler adapter gets the hub's address, so realtime messages reach subscribers through
  // events_.
  return factory(ctx, rc, std::make_shared<realtimeHandlerAdapter>(&events_));
}

// Used by Start and by every reconnection attempt; the session ID read here is unchanged until the
// next start, so each attempt dials under the ID given at start.
IngestStreamResult SessionManager::createStreamer(const base::ContextPtr& ctx) {
  Config cfg;
  std::string cookie, id;
  {
    std::shared_lock lock(mu_);
    cfg = cfg_;
    cookie = sessionCookie_;
    id = sessionID_;
  }
  stream::Config sc;
  sc.url = cfg.ingest.websocket_url;
  sc.auth_token = cfg.ingest.auth_token;
  sc.project_id = cfg.ingest.project_id;
  sc.session_id = id;
  sc.sample_rate = cfg.session.sample_rate;
  sc.channels = cfg.session.channels;
  if (!cookie.empty()) sc.headers["Cookie"] = cookie;
  IngestFactory factory;
  {
    std::lock_guard lock(factoryMu_);
    factory = ingestFactory_;
  }
  return factory(ctx, sc);
}

Error SessionManager::Stop(const base::ContextPtr& ctx) {
  // Cut a start that is still dialling short, so this stop need not wait
  // for its dial deadline; the start then undoes itself.
  {
    std::lock_guard lock(inflightMu_);
    if (inflightCancel_) inflightCancel_();
  }
  std::lock_guard life(lifecycleMu_);
  return StopLocked(ctx);
}

Error SessionManager::StopLocked(const base::ContextPtr& ctx) {
  bool wasCopilot = false;
  {
    std::unique_lock lock(mu_);
    // Stopping when idle returns no error, so repeated stops, including the destructor's, are
    // no-ops.
    if (!active_) return {};
    wasCopilot = copilotMode_;
    active_ = false;
    copilotMode_ = false;
    copilot_ = CopilotSettings{};
  }

  if (sessionCancel_) {
    sessionCancel_();
    sessionCancel_ = nullptr;
  }
  // Capture is cancelled, halted through each stop hook and joined before the streamers are taken,
  // so no capture task is still running when they are stopped.
  if (captureCancel_) captureCancel_();
  for (auto& stop : captureStops_) stop();
  if (captureWG_) captureWG_->Wait();
  captureWG_.reset();
  captureCancel_ = nullptr;
  captureStops_.clear();

  // The reconnect task ends on the cancelled session signal; waiting for it
  // means no attempt can install a streamer after this point.
  if (reconnectWG_) reconnectWG_->Wait();
  reconnectWG_.reset();
  ingest_.Disarm();

  // Both streamers are taken out; below, the realtime one is stopped for a copilot session that
  // has one, else the ingest one.
  std::shared_ptr<IngestStream> ingest = ingest_.TakeStreamer();
  std::shared_ptr<RealtimeStream> realtime;
  {
    std::lock_guard lock(streamMu_);
    realtime = std::move(realtimeStr_);
    realtimeStr_.reset();
  }
  ingest_.DiscardSpool();

  // The stop gets at most 5 s within the caller's ctx; the deadline context is cancelled
  // afterwards to release it.
  base::CancelableContext stopCtx = base::WithTimeout(ctx, std::chrono::seconds(5));
  Error result;
  if (wasCopilot && realtime) {
    result = realtime->Stop(stopCtx.ctx);
    events_.CloseAll();
  } else if (ingest) {
    result = ingest->Stop(stopCtx.ctx);
  }
  stopCtx.cancel();

  telemetry_.MarkStopped(result);
  return result;
}

void SessionManager::UndoStartedSession() {
  // The streamer is connected and the service has the session's start: it
  // is ended in order, as a stop would, so the service sees a closed session
  // rather than a dropped one.
  StopLocked(base::Context::Background());
}

// Undoes a start that failed before any streamer was installed: flags, session signal, wake
// channel and spool are cleared, but no task is joined, since neither caller has started one.
void SessionManager::setInactive() {
  {
    std::unique_lock lock(mu_);
    active_ = false;
    copilotMode_ = false;
    copilot_ = CopilotSettings{};
  }
  if (sessionCancel_) {
    sessionCancel_();
    sessionCancel_ = nullptr;
  }
  telemetry_.MarkStopped({});
  ingest_.Disarm();
  ingest_.DiscardSpool();
}

}  // namespace quendra::core
