// The telemetry event stream of the copilot page.

#include <cmath>

#include "base/json.h"
#include "base/log.h"
#include "base/select.h"
#include "base/ticker.h"
#include "routes/realtime_follower.h"
#include "routes/routes.h"

namespace quendra::routes {

namespace {

constexpr std::string_view kGreeting = "data: {\"connected\": true}\n\n";

double Clamp(double level) { return (!isFinite(level) || level < -60) ? -60 : level; }

}  // namespace

bool isFinite(double v) { return std::isfinite(v); }

std::string TelemetryJSON(const core::SessionManager& sm) {
  const core::Telemetry t = sm.TelemetrySnapshot();
  nlohmann::json j;
  j["active"] = sm.Active();
  j["bufferedFrames"] = t.BufferedFrames;
  j["bytesSent"] = t.BytesSent;
  j["copilotMode"] = sm.CopilotMode();
  if (t.StartedSteady != std::chrono::steady_clock::time_point{}) {
    j["duration"] =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t.StartedSteady).count();
  }
  if (!t.LastError.empty()) j["error"] = t.LastError;
  j["micLevel"] = Clamp(t.MicLevel);
  j["sessionId"] = sm.SessionID();
  j["streamConnected"] = t.StreamConnected;
  j["systemLevel"] = Clamp(t.SystemLevel);
  return base::Marshal(j);
}

void TelemetrySSE(server::ResponseWriter& w, server::Request& r) {
  // The stream lasts as long as the page: it must not hold one of the
  // slots that page requests need, and there is a bound on how many run.
  if (!w.StayOpen()) {
    server::Error(w, "Service Unavailable", 503);
    return;
  }
  // No CORS header: only our own same-origin page reads this stream.
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");

  const auto sm = GetSessionManager();
  // Following starts before the greeting, so a call started once the page
  // has it is followed from its first event.
  RealtimeFollower follower(sm, "SSE client subscribed to realtime events");

  base::Ticker telemetryTicker(std::chrono::milliseconds(200));
  w.Write(kGreeting);
  w.Flush();
  base::Log("SSE client connected for telemetry");

  base::Ticker subTicker(std::chrono::milliseconds(500));

  bool running = true;
  while (running) {
    base::Selector sel;
    sel.OnDone(r.ctx, [&] {
      base::Log("SSE client disconnected");
      running = false;
    });
    sel.OnTick(subTicker, [&] { follower.Poll(); });
    follower.AddTo(sel, [&](const core::RealtimeEvent& event) {
      std::string data;
      try {
        data = base::Marshal(core::ToJson(event));
      } catch (const std::exception& e) {
        base::Log("Error encoding realtime event: {}", e.what());
        return;
      }
      base::Log("SSE sending realtime event: type={}, data={}", base::LogText(event.Type),
                base::LogText(data.substr(0, 200)));
      w.Write("event: realtime\ndata: " + data + "\n\n");
      w.Flush();
    });
    sel.OnTick(telemetryTicker, [&] {
      if (!sm) return;
      w.Write("data: " + TelemetryJSON(*sm) + "\n\n");
      w.Flush();
    });
    sel.Wait();
  }

  subTicker.Stop();
  telemetryTicker.Stop();
}

}  // namespace quendra::routes
