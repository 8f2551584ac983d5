/*
 * Serves the copilot page's WebSocket. CopilotWS starts a RealtimeFollower, upgrades the request,
 * seeds the connection's state from the You-speaker cookie and hands control to a Connection.
 * Connection::run starts the event task (forwardRealtimeEvents) on its own thread and reads
 * messages on the handler's thread. Each request with a known action changes the shared
 * CopilotState and pushes re-rendered HTML fragments back through the outlet. Both tasks write
 * through sendEnvelope, whose lock keeps frames apart. When reading ends, stop cancels the signal,
 * shuts the socket and joins the event thread, in that order, before the handler returns.
 */
#include "routes/copilot_ws.h"

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/log_every.h"
#include "base/select.h"
#include "base/ticker.h"
#include "html/escape.h"
#include "pages/fragments/insights.h"
#include "pages/fragments/talk_ratio.h"
#include "pages/fragments/transcript.h"
#include "routes/realtime_follower.h"
#include "routes/routes.h"
#include "server/url.h"
#include "server/websocket.h"

namespace quendra::routes {

namespace fragments = pages::fragments;
using nlohmann::json;

namespace {

// How often the event task's ticker calls follower.Poll, so a page opened during a session
// subscribes within about half a second.
constexpr auto kSubscribePoll = std::chrono::milliseconds(500);

// The longest rendering of a request's values written into a log line.
constexpr size_t kValuesLogLimit = 1000;

// Reads a text member; null and absent read as "". False for another type.
bool ReadText(const json& obj, const char* key, std::string* out, std::string* err) {
  auto it = obj.find(key);
  // An absent or null member leaves *out untouched, so the field keeps its default empty string.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    *err = std::string("json: cannot read ") + it->type_name() + " into the text field \"" + key +
           "\"";
    // err is set only here; the caller stops at the first false, so err names the first member of
    // the wrong type.
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

// The text of a "values" member; "" when absent or not a text.
std::string ValueText(const json& values, const char* key) {
  auto it = values.find(key);
  // A number or other non-text value also gives "", so for example a numeric action matches no
  // action and is ignored.
  if (it == values.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Points into values, so the pointer is valid only while values lives unchanged; a member that is
// present but null is still returned, and nullptr means absent.
const json* ValueAt(const json& values, const char* key) {
  auto it = values.find(key);
  return it == values.end() ? nullptr : &*it;
}

// The values as "map[key:value ...]", texts unquoted, other values as JSON.
std::string FormatValues(const json& values) {
  std::string text = "map[";
  bool first = true;
  for (const auto& [key, value] : values.items()) {
    // The limit is checked before each entry, so the text can pass kValuesLogLimit by one whole
    // entry; at 990 characters a 500-character value is still added before " ..." ends it.
    if (text.size() > kValuesLogLimit) {
      text += " ...";
      break;
    }
    if (!first) text += ' ';
    first = false;
    text += key;
    text += ':';
    text += value.is_string() ? value.get<std::string>() : base::Marshal(value);
  }
  return base::LogText(text + "]");
}

// Code 1000 with reason "bye" gives "websocket: close 1000: bye"; an empty reason leaves off the
// colon part.
std::string CloseErrorText(uint16_t code, const std::string& reason) {
  std::string text = "websocket: close " + std::to_string(code);
  if (!reason.empty()) text += ": " + reason;
  return text;
}

// One connection: its socket, state, signal and the two helpers.
class Connection {
 public:
  // Each connection gets a fresh state; outlet_ carries the connection's cancellation context and
  // a send that routes every fragment through sendEnvelope, so the reader and the event task share
  // one write path.
  Connection(server::WebSocket& ws, base::CancelableContext signal,
             std::shared_ptr<core::SessionManager> sm, RealtimeFollower& follower)
      : ws_(ws),
        signal_(std::move(signal)),
        sm_(std::move(sm)),
        follower_(follower),
        state_(NewCopilotState()) {
    outlet_.ctx = signal_.ctx;
    outlet_.send = [this](HTMXEnvelope e) { return sendEnvelope(std::move(e)); };
  }

  CopilotState& state() { return *state_; }

  // Writes one envelope as one text message under the write lock. Never takes
  // the state lock: callers may hold it.
  base::Error sendEnvelope(HTMXEnvelope envelope) {
    // The lock covers defaulting, encoding and the write, so messages from the two tasks never
    // interleave on the socket.
    std::lock_guard lock(writeMu_);
    // Only empty fields are defaulted; a channel or format the caller set is kept.
    if (envelope.Channel.empty()) envelope.Channel = "ui";
    if (envelope.Format.empty()) envelope.Format = "html";
    const std::string text = EncodeEnvelope(envelope);
    // A write error is returned, not logged; callers such as push decide what to do with it.
    if (boost::system::error_code ec = ws_.Write(text)) return base::Error(ec.message());
    return {};
  }

  // The event thread must be joined before this Connection goes, because its lambda uses this
  // object's members.
  void run() {
    std::thread events([this] {
      try {
        forwardRealtimeEvents(sm_, follower_, *state_, outlet_);
      } catch (const std::exception& e) {
        // Ends this page's updates, not the program.
        base::Log("[CopilotWS] Event task failed: {}", base::LogText(e.what()));
      }
    });
    // On an exception from reading, the event thread is stopped and joined before rethrowing,
    // because destroying a joinable std::thread ends the program.
    try {
      readLoop();
    } catch (...) {
      stop(events);
      throw;
    }
    base::Log("[CopilotWS] Client disconnected");
    stop(events);
  }

 private:
  // Cancel first, so the event task stops at its next wait; then shut the
  // socket down, so a write it is blocked in fails at once; then wait for it.
  void stop(std::thread& events) {
    signal_.cancel();
    ws_.Shutdown();
    events.join();
  }

  void readLoop() {
    for (;;) {
      server::WebSocket::Message msg;
      // Any read error ends the loop; too-large messages and unusual close codes are logged, every
      // other error ends it silently.
      if (boost::system::error_code ec = ws_.Read(msg)) {
        // Any local program can open connections and end them so, one
        // after the other: at most a line a second.
        static base::LogLineEvery readErrors;
        if (server::IsMessageTooBig(ec)) {
          readErrors.Note(
              fmt::format("[CopilotWS] Error reading message: message over {} bytes refused",
                          kMaxClientMessageSize));
        } else if (server::IsCloseError(ec)) {
          const uint16_t code = ws_.PeerCloseCode();
          // Going away (a page closed or reloaded) and a lost connection
          // are the ordinary ends; any other close is reported.
          if (code != 1001 && code != 1006) {
            readErrors.Note(
                fmt::format("[CopilotWS] Error reading message: {}",
                            base::LogText(CloseErrorText(code, ws_.PeerCloseReason()))));
          }
        }
        return;
      }
      // Messages are handled one at a time on this thread, so each action finishes all its pushes
      // before the next message is read.
      HandleMessage(msg.data);
    }
  }

  void HandleMessage(const std::string& data) {
    std::string err;
    std::optional<ClientMessage> msg = DecodeClientMessage(data, &err);
    if (!msg) {
      // A page's messages are its actions; anything else can come many
      // times a second.
      static base::LogLineEvery parseErrors;
      parseErrors.Note(fmt::format("[CopilotWS] Failed to parse message: {}", base::LogText(err)));
      return;
    }
    base::Log("[CopilotWS] Received message: type={} values={}", base::LogText(msg->Type),
              FormatValues(msg->Values));
    // Every decoded message is logged, but only type "request" goes further; an unknown action
    // gets no reply.
    if (msg->Type != "request") return;

    const std::string action = ValueText(msg->Values, "action");
    if (action == "set-you") {
      SetYou(*msg);
    } else if (action == "toggle-checklist") {
      ToggleChecklist(*msg);
    } else if (action == "pin-prompt" || action == "unpin-prompt" || action == "delete-prompt") {
      ChangePrompt(*msg, action);
    }
  }

  // Sends one fragment tagged with the message's RequestID; a failure is only logged with
  // failText, so the action's later pushes still run.
  void push(const ClientMessage& msg, std::string target, const char* swap, std::string payload,
            std::string_view failText) {
    if (base::Error err =
            SendFragment(outlet_, std::move(target), swap, std::move(payload), msg.RequestID)) {
      base::Log("{}: {}", failText, err.text());
    }
  }

  // Each entry is re-rendered with the given isYou and replaces its element whole (outerHTML);
  // turn 7, for example, targets #transcript-entry-7. A failed send is logged and the loop goes
  // on.
  void RedrawEntries(const ClientMessage& msg, const std::string& speaker, bool isYou) {
    const std::vector<TranscriptEntryData> entries = state_->getEntriesBySpeaker(speaker);
    base::Log("[CopilotWS] Re-rendering {} entries for {} You speaker: {}", entries.size(),
              isYou ? "new" : "old", base::LogText(speaker));
    for (const TranscriptEntryData& entry : entries) {
      std::string html = renderComponent(outlet_.ctx, [&](html::Writer& w) {
        fragments::TranscriptEntry(w, entry.TurnId, entry.SpeakerId, entry.Text, entry.ColorIndex,
                                   isYou, false);
      });
      if (base::Error err =
              SendFragment(outlet_, "#transcript-entry-" + std::to_string(entry.TurnId),
                           "outerHTML", std::move(html), msg.RequestID)) {
        base::Log("[CopilotWS] Failed to update entry {}: {}", entry.TurnId, err.text());
      }
    }
  }

  // An empty speaker id changes nothing. Otherwise the order is: store the id, send the cookie
  // script, tell an active session manager, then redraw the ratio bar, both speakers' entries, the
  // insights panel, and last a scroll trigger.
  void SetYou(const ClientMessage& msg) {
    const std::string speaker = ValueText(msg.Values, "speaker");
    if (speaker.empty()) return;
    const std::string old = state_->getYouSpeaker();
    state_->setYouSpeaker(speaker);
    base::Log("[CopilotWS] Set 'You' speaker to: {} (was: {})", base::LogText(speaker),
              base::LogText(old));

    push(msg, "body", "beforeend", YouSpeakerCookieScript(speaker),
         "[CopilotWS] Failed to send cookie script");

    // The backend is told only when a session manager exists and is active; its failure is logged
    // and the page updates still go out.
    if (sm_ && sm_->Active()) {
      if (core::Error err = sm_->UpdateUserSpeaker(signal_.ctx, speaker)) {
        base::Log("[CopilotWS] Failed to update user speaker on backend: {}",
                  base::LogText(err.text()));
      }
    }

    const auto counts = state_->getSpeakingRatios();
    const int64_t total = state_->getTotalWords();
    // The ratio bar is redrawn only with a positive word total; with no words counted it is left
    // as it is.
    if (total > 0) {
      const std::string you = state_->getYouSpeaker();
      const auto colours = state_->getSpeakerColorMap();
      std::string html = renderComponent(outlet_.ctx, [&](html::Writer& w) {
        fragments::SpeakerRatioBar(w, counts, you, total, colours);
      });
      push(msg, "#speaker-ratio-bar", "innerHTML", std::move(html),
           "[CopilotWS] Failed to update ratio bar");
    }

    RedrawEntries(msg, speaker, true);
    // The previous You speaker's entries are redrawn as not-You; skipped when there was none or
    // the same id was chosen again.
    if (!old.empty() && old != speaker) RedrawEntries(msg, old, false);

    const InsightState insights = state_->CopyInsights();
    const bool hasTranscripts = state_->hasTranscripts();
    std::string panel = renderComponent(outlet_.ctx, [&](html::Writer& w) {
      fragments::InsightsPanelWithSpeakerState(w, insights.Alert.get(), insights.NextSteps,
                                               insights.KeyPoints, insights.Checklist, true,
                                               hasTranscripts);
    });
    push(msg, "#insights-container", "innerHTML", std::move(panel),
         "[CopilotWS] Failed to update insights panel after speaker selection");

    push(msg, "body", "beforeend",
         "<script>document.dispatchEvent(new CustomEvent(\"copilot:forceScroll\"));</script>",
         "[CopilotWS] Failed to send scroll trigger");
  }

  // Shared by the checklist and prompt actions: renders the whole insights panel from the current
  // state and replaces the contents of #insights-container.
  void PushPanel(const ClientMessage& msg, std::string_view failText) {
    const InsightState insights = state_->CopyInsights();
    std::string panel = renderComponent(outlet_.ctx, [&](html::Writer& w) {
      fragments::InsightsPanel(w, insights.Alert.get(), insights.NextSteps, insights.KeyPoints,
                               insights.Checklist);
    });
    push(msg, "#insights-container", "innerHTML", std::move(panel), failText);
  }

  void ToggleChecklist(const ClientMessage& msg) {
    const int64_t index = parseIntValue(ValueAt(msg.Values, "index"));
    // A false return sends nothing, so an index the state rejects leaves the page as it is.
    if (!state_->ToggleChecklistItem(index)) return;
    PushPanel(msg, "[CopilotWS] Failed to update checklist");
  }

  void ChangePrompt(const ClientMessage& msg, const std::string& action) {
    // All three prompt actions parse the id the same way, and the panel is re-sent whatever the
    // state call did.
    const int64_t id = parseIntValue(ValueAt(msg.Values, "prompt-id"));
    if (action == "pin-prompt") {
      state_->pinNextStep(id);
    } else if (action == "unpin-prompt") {
      state_->unpinNextStep(id);
    } else {
      state_->deleteNextStep(id);
    }
    PushPanel(msg, "[CopilotWS] Failed to update prompts");
  }

  server::WebSocket& ws_;
  base::CancelableContext signal_;
  const std::shared_ptr<core::SessionManager> sm_;
  RealtimeFollower& follower_;  // used by the event task alone
  // Shared by the reader and the event task.
  const std::shared_ptr<CopilotState> state_;
  // Guards only socket writes; the state has its own lock.
  std::mutex writeMu_;
  CopilotOutlet outlet_;
};

}  // namespace

std::optional<ClientMessage> DecodeClientMessage(std::string_view data, std::string* err) {
  std::string parseErr;
  std::optional<json> doc = base::Parse(data, &parseErr);
  if (!doc) {
    *err = parseErr;
    return std::nullopt;
  }
  ClientMessage msg;
  // A JSON null gives an empty message with no error; HandleMessage then logs it and drops it as
  // not a request.
  if (doc->is_null()) return msg;  // a null message sets nothing
  if (!doc->is_object()) {
    *err = std::string("json: cannot read ") + doc->type_name() + " into a message object";
    return std::nullopt;
  }
  const json& obj = *doc;
  // Members are read in this order and decoding stops at the first of the wrong type.
  if (!ReadText(obj, "type", &msg.Type, err) || !ReadText(obj, "request_id", &msg.RequestID, err) ||
      !ReadText(obj, "event", &msg.Event, err) || !ReadText(obj, "path", &msg.Path, err) ||
      !ReadText(obj, "id", &msg.ID, err)) {
    return std::nullopt;
  }
  if (auto it = obj.find("headers"); it != obj.end() && !it->is_null()) {
    if (!it->is_object()) {
      *err = std::string("json: cannot read ") + it->type_name() + " into the field \"headers\"";
      return std::nullopt;
    }
    for (const auto& [name, value] : it->items()) {
      // A null header value is skipped, so that header is absent rather than empty.
      if (value.is_null()) continue;
      if (!value.is_string()) {
        *err = std::string("json: cannot read ") + value.type_name() + " into a header value";
        return std::nullopt;
      }
      msg.Headers[name] = value.get<std::string>();
    }
  }
  if (auto it = obj.find("values"); it != obj.end() && !it->is_null()) {
    if (!it->is_object()) {
      *err = std::string("json: cannot read ") + it->type_name() + " into the field \"values\"";
      return std::nullopt;
    }
    // Values is kept as JSON with any member types; only the code that reads a member decides what
    // it accepts.
    msg.Values = *it;
  }
  return msg;
}

std::string EncodeEnvelope(const HTMXEnvelope& e) {
  // ordered_json keeps keys in insertion order, so the order of these assignments is the order of
  // the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!e.Channel.empty()) j["channel"] = e.Channel;
  if (!e.Format.empty()) j["format"] = e.Format;
  if (!e.Target.empty()) j["target"] = e.Target;
  if (!e.Swap.empty()) j["swap"] = e.Swap;
  j["payload"] = e.Payload;
  if (!e.RequestID.empty()) j["request_id"] = e.RequestID;
  return base::Marshal(j);
}

std::string YouSpeakerFromCookie(std::string_view value) {
  // PathUnescape gives no value for a malformed escape such as "a%zz", and the text is then
  // returned as it stands.
  return server::PathUnescape(value).value_or(std::string(value));
}

std::string YouSpeakerCookieScript(std::string_view speakerId) {
  // max-age 31536000 seconds is 365 days; the cookie covers every path of the site.
  return "<script>document.cookie = \"quendra_you_speaker=\" + " +
         html::EncodeJSONString(server::PathEscape(speakerId)) +
         " + \";path=/;max-age=31536000;SameSite=Lax\";</script>";
}

void CopilotWS(server::ResponseWriter& w, server::Request& r) {
  const std::shared_ptr<core::SessionManager> sm = GetSessionManager();
  // Following starts before the page learns that its socket is open, so a
  // call started from that page is followed from its first event.
  RealtimeFollower follower(sm, "[CopilotWS] Subscribed to realtime events");
  // The follower is created before the upgrade, so it exists by the time the page learns its
  // socket is open.
  std::unique_ptr<server::WebSocket> ws = server::AcceptWebSocket(w, r, kMaxClientMessageSize);
  if (!ws) {
    // Refused upgrades come as fast as a program can send them.
    static base::LogLineEvery refusals;
    refusals.Note(
        "[CopilotWS] Failed to upgrade connection: the request is not a WebSocket upgrade this "
        "server accepts, or no more long-lived connections fit");
    return;
  }
  base::Log("[CopilotWS] Client connected");

  // The signal is made from the request's context with WithCancel; stop cancels it when reading
  // ends.
  Connection conn(*ws, base::WithCancel(r.ctx), sm, follower);
  // The You speaker is set before run starts the event thread, so every event is applied with it.
  if (std::optional<std::string> you = r.Cookie(kYouSpeakerCookie)) {
    conn.state().setYouSpeaker(YouSpeakerFromCookie(*you));
  }
  conn.run();
}

void forwardRealtimeEvents(const std::shared_ptr<core::SessionManager>& sm,
                           RealtimeFollower& follower, CopilotState& state,
                           const CopilotOutlet& out) {
  // Without a session manager there are no events, and the page only gets answers to its own
  // requests.
  if (!sm) {
    base::Log("[CopilotWS] No session manager available");
    return;
  }
  base::Ticker ticker(kSubscribePoll);
  bool running = true;
  while (running) {
    // Rebuilt per wait: the channel case exists only while one is held.
    base::Selector sel;
    // Cancelling out.ctx clears running, and the loop ends after this wait.
    sel.OnDone(out.ctx, [&] { running = false; });
    follower.AddTo(
        sel, [&](const core::RealtimeEvent& event) { HandleCopilotEvent(state, event, out); });
    sel.OnTick(ticker, [&] { follower.Poll(); });
    sel.Wait();
  }
  ticker.Stop();
}

}  // namespace quendra::routes
