// The session control endpoints the copilot page script calls.

#include <algorithm>
#include <cctype>
#include <climits>
#include <string_view>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "routes/routes.h"
#include "stream/log_format.h"

namespace quendra::routes {

namespace {

// Every success answer goes out as status 200 with the object's JSON and a trailing newline.
void Answer(server::ResponseWriter& w, const nlohmann::json& obj) {
  server::WriteJSON(w, 200, base::Marshal(obj) + "\n");
}

// Answers 500 itself when no manager is set, so a caller that gets null must return without
// writing anything more.
std::shared_ptr<core::SessionManager> Manager(server::ResponseWriter& w) {
  auto sm = GetSessionManager();
  if (!sm) server::Error(w, "Session manager not initialized", 500);
  return sm;
}

// The first n bytes of s, or all of s when it is shorter; keeps long free-text fields short in the
// log.
std::string Prefix(std::string_view s, size_t n) {
  return std::string(s.substr(0, std::min(n, s.size())));
}

// Copies the whole current config but replaces only the mic device and the system-audio flag from
// the form, then hands back just the session part.
void StoreAudioChoice(core::SessionManager& sm, const server::Request& r) {
  core::Config cfg = sm.GetConfig();
  cfg.session.mic_device = r.FormValue("mic_device");
  cfg.session.system_audio_enabled = ParseFlag(r.FormValue("system_audio"));
  sm.UpdateSessionConfig(cfg.session);
}

}  // namespace

bool ParseFlag(const std::string& v) { return v == "true" || v == "1"; }

// Reads a decimal integer with an optional sign and keeps it only within 1..6; anything else gives
// 4. For example "3" gives 3 and "+6" gives 6. "-2" reads as -2 and gives 4, "07" reads as 7 and
// gives 4, and "" or a lone "+" gives 4.
int ParseMaxSpeakers(const std::string& v) {
  if (v.empty()) return 4;
  size_t i = (v[0] == '+' || v[0] == '-') ? 1 : 0;
  if (i == v.size()) return 4;
  long long n = 0;
  for (; i < v.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(v[i]))) return 4;
    n = n * 10 + (v[i] - '0');
    // Checked after each digit, so the value never exceeds INT_MAX*10+9 before returning and the
    // long long cannot overflow, however many digits follow.
    if (n > INT_MAX) return 4;
  }
  if (v[0] == '-') n = -n;
  return (n < 1 || n > 6) ? 4 : int(n);
}

void RecordingStartPost(server::ResponseWriter& w, server::Request& r) {
  auto sm = Manager(w);
  if (!sm) return;
  // A running session is refused before any form field or cookie is stored.
  if (sm->Active()) return server::Error(w, "Recording already active", 400);
  const std::string mic = r.FormValue("mic_device");
  const bool systemAudio = ParseFlag(r.FormValue("system_audio"));
  std::string cookie;
  if (auto c = r.Cookie("quendra.sid")) {
    cookie = *c;
    // The value is a credential: only its presence and length are logged.
    base::Log("Found session cookie for WebSocket auth: present, length={}", cookie.size());
  } else {
    base::Log("Warning: No session cookie found in request, WebSocket may fail auth: {}",
              server::kErrNoCookie);
  }
  // A cookie that would start a new header line (or end one) on the stream
  // connections is refused before anything is stored.
  if (base::HasLineBreakOrNul(cookie)) return server::Error(w, "invalid session cookie", 400);
  // The audio choice and cookie are stored only after every check above has passed, and before
  // Start is called. A missing cookie is stored as "quendra.sid=" with an empty value.
  StoreAudioChoice(*sm, r);
  sm->SetSessionCookie("quendra.sid=" + cookie);
  base::Log("Starting recording session with mic={}, systemAudio={}", base::LogText(mic),
            systemAudio);
  // Started under the background context rather than r.ctx, so the session is not bound to this
  // request's cancellation.
  if (core::Error err = sm->Start(base::Context::Background())) {
    base::Log("Failed to start recording: {}", base::LogText(err.text()));
    return server::Error(w, "Failed to start recording: " + err.text(), 500);
  }
  // Read after a successful start, so the answer carries the new session's id.
  const std::string id = sm->SessionID();
  base::Log("Recording started successfully: sessionId={}", id);
  Answer(w, {{"success", true}, {"sessionId", id}});
}

void RecordingStopPost(server::ResponseWriter& w, server::Request& r) {
  auto sm = Manager(w);
  if (!sm) return;
  if (!sm->Active()) return server::Error(w, "No active recording", 400);
  // Read before Stop, so the answer still names the session that was stopped.
  const std::string id = sm->SessionID();
  // Unlike the starts, Stop runs under the request's own context.
  if (core::Error err = sm->Stop(r.ctx)) {
    return server::Error(w, "Failed to stop recording: " + err.text(), 500);
  }
  Answer(w, {{"success", true}, {"sessionId", id}});
}

void MonitoringStartPost(server::ResponseWriter& w, server::Request& r) {
  auto sm = Manager(w);
  if (!sm) return;
  // While a session runs, monitoring is not started. The answer still reports success, with
  // monitoring false, so the page keeps using the session's capture levels.
  if (sm->Active()) {
    return Answer(w, {{"success", true},
                      {"monitoring", false},
                      {"message", "Recording in progress, using capture levels"}});
  }
  StoreAudioChoice(*sm, r);
  base::Log("Monitoring config updated: mic={}, systemAudio={}",
            base::Quote(r.FormValue("mic_device")), ParseFlag(r.FormValue("system_audio")));
  if (core::Error err = sm->StartMonitoring(base::Context::Background())) {
    base::Log("Failed to start monitoring: {}", base::LogText(err.text()));
    return server::Error(w, "Failed to start monitoring: " + err.text(), 500);
  }
  base::Log("Audio monitoring started");
  Answer(w, {{"success", true}, {"monitoring", true}});
}

// Calls StopMonitoring whether or not monitoring runs, and always answers success with monitoring
// false.
void MonitoringStopPost(server::ResponseWriter& w, server::Request&) {
  auto sm = Manager(w);
  if (!sm) return;
  sm->StopMonitoring();
  base::Log("Audio monitoring stopped");
  Answer(w, {{"success", true}, {"monitoring", false}});
}

void CopilotStartPost(server::ResponseWriter& w, server::Request& r) {
  auto sm = Manager(w);
  if (!sm) return;
  if (sm->Active()) return server::Error(w, "Session already active", 400);
  const std::string mic = r.FormValue("mic_device");
  const bool systemAudio = ParseFlag(r.FormValue("system_audio"));
  const std::string nature = r.FormValue("call_nature");
  const std::string help = r.FormValue("help_required");
  const std::string context = r.FormValue("call_context");
  const std::string speaker = r.FormValue("user_speaker_id");
  const std::string callID = r.FormValue("call_id");
  const bool yolo = ParseFlag(r.FormValue("yolo"));
  const int maxSpeakers = ParseMaxSpeakers(r.FormValue("max_speakers"));
  // Call nature and context are free text, so only their first 50 bytes are logged.
  base::Log(
      "Starting copilot with mic={}, systemAudio={}, nature={}, context={}, userSpeakerId={}, "
      "callId={}, maxSpeakers={}",
      base::LogText(mic), systemAudio, base::LogText(Prefix(nature, 50)),
      base::LogText(Prefix(context, 50)), base::LogText(speaker), base::LogText(callID),
      maxSpeakers);
  // Unlike RecordingStartPost, an absent cookie is not logged; it is stored as an empty value
  // after "quendra.sid=".
  const std::string cookie = r.Cookie("quendra.sid").value_or("");
  if (base::HasLineBreakOrNul(cookie)) return server::Error(w, "invalid session cookie", 400);
  StoreAudioChoice(*sm, r);
  sm->SetSessionCookie("quendra.sid=" + cookie);
  // An empty user_speaker_id leaves the manager's speaker as it was.
  if (!speaker.empty()) sm->SetUserSpeakerId(speaker);
  if (core::Error err = sm->StartCopilot(
          base::Context::Background(),
          core::CopilotSettings{nature, help, context, callID, maxSpeakers, yolo})) {
    base::Log("Failed to start copilot: {}", base::LogText(err.text()));
    return server::Error(w, "Failed to start copilot: " + err.text(), 500);
  }
  const std::string id = sm->SessionID();
  base::Log("Copilot started: sessionId={}, callId={}", id, base::LogText(callID));
  Answer(w, {{"success", true},
             {"sessionId", id},
             {"callNature", nature},
             {"helpRequired", help},
             {"callId", callID}});
}

void CopilotStopPost(server::ResponseWriter& w, server::Request& r) {
  base::Log("[CopilotStopPost] Stop request received");
  // Uses GetSessionManager directly rather than Manager, so a missing manager is also logged under
  // this handler's tag.
  auto sm = GetSessionManager();
  if (!sm) {
    base::Log("[CopilotStopPost] Session manager not initialized");
    return server::Error(w, "Session manager not initialized", 500);
  }
  const std::string id = sm->SessionID();
  // A stop for a session that is no longer active is answered as success with alreadyStopped true,
  // not with the 400 RecordingStopPost sends. The id is whatever SessionID gives at that point.
  if (!sm->Active()) {
    base::Log(
        "[CopilotStopPost] Session already stopped (race condition), returning success: "
        "sessionId={}",
        id);
    return Answer(w, {{"success", true}, {"sessionId", id}, {"alreadyStopped", true}});
  }
  base::Log("[CopilotStopPost] Stopping session: sessionId={}", id);
  if (core::Error err = sm->Stop(r.ctx)) {
    base::Log("[CopilotStopPost] Failed to stop: {}", base::LogText(err.text()));
    return server::Error(w, "Failed to stop copilot: " + err.text(), 500);
  }
  base::Log("[CopilotStopPost] Copilot stopped successfully: sessionId={}", id);
  Answer(w, {{"success", true}, {"sessionId", id}});
}

void UpdateYouPost(server::ResponseWriter& w, server::Request& r) {
  auto sm = Manager(w);
  if (!sm) return;
  if (!sm->Active()) return server::Error(w, "No active copilot session", 400);
  const std::string id = r.FormValue("speaker_id");
  if (id.empty()) return server::Error(w, "speaker_id is required", 400);
  base::Log("[UpdateYouPost] Updating 'You' speaker to: {}", base::LogText(id));
  if (core::Error err = sm->UpdateUserSpeaker(r.ctx, id)) {
    base::Log("[UpdateYouPost] Failed to update: {}", base::LogText(err.text()));
    return server::Error(w, "Failed to update speaker: " + err.text(), 500);
  }
  Answer(w, {{"success", true}, {"speakerId", id}});
}

void UpdateRatioPost(server::ResponseWriter& w, server::Request& r) {
  auto sm = Manager(w);
  if (!sm) return;
  if (!sm->Active()) return server::Error(w, "No active copilot session", 400);
  // speaking_ratio is a JSON object carried in a form field. The whole parsed object is forwarded,
  // and youPercentage is read only for the log line.
  const std::string raw = r.FormValue("speaking_ratio");
  if (raw.empty()) return server::Error(w, "speaking_ratio is required", 400);
  auto parsed = base::Parse(raw);
  if (!parsed || !parsed->is_object()) return server::Error(w, "invalid speaking_ratio JSON", 400);
  // contains is checked first because operator[] on a non-const json inserts a missing key, which
  // would change the object that is forwarded. A missing key logs as null.
  const nlohmann::json you =
      parsed->contains("youPercentage") ? (*parsed)["youPercentage"] : nlohmann::json(nullptr);
  base::Log("[UpdateRatioPost] Sending speaking ratio update: youPct={}",
            base::LogText(stream::detail::FormatValue(you)));
  if (core::Error err = sm->UpdateSpeakingRatio(r.ctx, *parsed)) {
    base::Log("[UpdateRatioPost] Failed to update: {}", base::LogText(err.text()));
    return server::Error(w, "Failed to update ratio: " + err.text(), 500);
  }
  Answer(w, {{"success", true}});
}

}  // namespace quendra::routes
