// Capture orchestration for sessions and level monitoring: which sources
// open, and which task carries each source's frames.

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "base/log_every.h"
#include "base/utf8.h"
#include "capture/coreaudio/devices.h"
#include "capture/coreaudio/input_device.h"
#include "capture/screencapturekit/microphones.h"
#include "capture/screencapturekit/sck_capture.h"
#include "core/audio_mixer.h"
#include "core/session_manager.h"

namespace quendra::core {

namespace ca = capture::coreaudio;
namespace sck = capture::screencapturekit;

namespace {

// Uses a non-empty $HOME first, then the password database entry for the real user; when both fail
// it returns an empty string and sets *err.
std::string HomeDir(std::string* err) {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  *err = "$HOME is not defined";
  return "";
}

// At most `max` bytes of `s`, cut at a character boundary, "…" marking a cut.
std::string Shorten(std::string_view s, size_t max) {
  // A string that fits is returned unchanged. Otherwise whole characters are kept while they fit,
  // and the ellipsis adds three bytes beyond max. Example with max 2: "aéb" keeps only "a",
  // because the two-byte "é" would reach 3, giving "a…".
  if (s.size() <= max) return std::string(s);
  size_t n = 0;
  while (n < s.size()) {
    const size_t w = base::DecodeRune(s, n).width;
    if (n + w > max) break;
    n += w;
  }
  return std::string(s.substr(0, n)) + "…";
}

// A device name or id from outside, bounded and quoted for a user to read.
std::string Named(std::string_view s) { return base::Quote(Shorten(s, 48)); }
// An error text of the platform's, bounded, control characters escaped.
std::string Cause(std::string_view s) { return base::LogText(Shorten(s, 80)); }

// sysProblem starts with the text for a disabled system source, because no other step sets it when
// system audio is off.
struct OpenedSources {
  capture::FrameQueuePtr mic;
  capture::FrameQueuePtr sys;
  // Why a source did not open, in words for the user.
  std::string micProblem;
  std::string sysProblem = "system audio is off";
};

// Called as soon as one source has started, with its frames and label.
using SourceStarted = std::function<void(capture::FrameQueuePtr, const char*)>;

// Opens the microphone and, when enabled, the system audio, logging each
// failure with `tag`; every opened source adds its stop-then-close to `stops`.
OpenedSources OpenSources(const char* tag, const SessionConfig& sc, int rate, bool askPermission,
                          std::vector<std::function<void()>>* stops,
                          const SourceStarted& started = nullptr) {
  OpenedSources out;
  std::string uid = sc.mic_device;
  auto listingProblem = [](const std::string& err) {
    return "the input devices could not be listed (" + Cause(err) + ")";
  };
  // An empty configured device means the first listed input device. The two checks are separate,
  // so a device returned alongside a listing error is still used.
  if (uid.empty()) {
    auto listed = ca::ListInputDevices();
    if (!listed.error.empty()) {
      base::Log("[{}] Failed to list input devices: {}", tag, listed.error);
      out.micProblem = listingProblem(listed.error);
    } else if (listed.devices.empty()) {
      out.micProblem = "no input device";
    }
    if (!listed.devices.empty()) {
      uid = listed.devices.front().uid;
      base::Log("[{}] Using default mic: {}", tag, listed.devices.front().name);
    }
  }
  if (!uid.empty()) {
    auto found = ca::FindDeviceByUID(uid);
    if (!found.found) {
      base::Log("[{}] Mic device not found: {}", tag, base::LogText(uid));
      // A non-empty error means the lookup itself failed, so the problem reads as a listing
      // failure rather than an absent device.
      out.micProblem = found.error.empty() ? "the microphone " + Named(uid) + " was not found"
                                           : listingProblem(found.error);
    } else {
      auto created = ca::NewInputFromDevice(found.device, rate);
      if (!created.error.empty()) {
        base::Log("[{}] Failed to create mic capture: {}", tag, created.error);
        out.micProblem = "the microphone " + Named(found.device.name) + " could not be opened (" +
                         Cause(created.error) + ")";
      } else if (std::string err = created.device->Start(); !err.empty()) {
        base::Log("[{}] Failed to start mic capture: {}", tag, err);
        out.micProblem = "the microphone " + Named(found.device.name) + " failed to start";
        // A device that failed to start registers no stop, so it is closed here.
        created.device->Close();
      } else {
        base::Log("[{}] Core Audio mic started: {}", tag, found.device.name);
        auto dev = created.device;
        // The stop lambda holds the device's shared pointer, which keeps the device alive until
        // the stops run; it stops the device before closing it.
        stops->push_back([dev] {
          dev->Stop();
          dev->Close();
        });
        out.mic = dev->Frames();
        // The callback runs as soon as this source starts, before the system source is tried.
        if (started) started(out.mic, "mic");
      }
    }
  }
  if (sc.system_audio_enabled) {
    // Only session starts ask for screen recording permission; monitoring passes false and never
    // prompts.
    if (askPermission && !sck::HasPermission()) {
      base::Log("[{}] Screen recording permission not granted, requesting...", tag);
      sck::RequestPermission();
    }
    // The native capture is always opened system-only here with no microphone UID, so the
    // microphone comes only from Core Audio.
    auto created = sck::NewSCKCapture(sck::AudioModeSystem, rate, "");
    if (!created.error.empty()) {
      base::Log("[{}] Failed to create SCK capture: {}", tag, created.error);
      out.sysProblem = "system audio could not be opened (" + Cause(created.error) + ")";
    } else if (std::string err = created.capture->Start(); !err.empty()) {
      base::Log("[{}] Failed to start SCK capture: {}", tag, err);
      out.sysProblem = "system audio failed to start";
      // Close is still needed after a failed Start, to release the native object and the handle.
      created.capture->Close();
    } else {
      base::Log("[{}] SCK system audio started", tag);
      auto cap = created.capture;
      stops->push_back([cap] {
        cap->Stop();
        cap->Close();
      });
      out.sys = cap->SystemFrames();
      if (started) started(out.sys, "system");
    }
  }
  return out;
}

// What the user is told when neither source opened: the sound server when it
// cannot be reached (the cause of both), else each source's own problem.
Error NoSourceError(const OpenedSources& src) {
  std::string why;
  // An unreachable sound server replaces both per-source texts, since it explains both failures.
  // Otherwise the text reads, for example, "no input device, and system audio is off".
  if (const std::string server = ca::SoundServerError(); !server.empty()) {
    why = "the sound server cannot be reached (" + Cause(server) + ")";
  } else {
    why = src.micProblem + ", and " + src.sysProblem;
  }
  // The whole message is bounded to 256 bytes plus the ellipsis.
  return Error(Shorten("No microphone or system audio could be opened: " + why, 256));
}

}  // namespace

Error SessionManager::startCapture(const base::ContextPtr& sessionCtx) {
  SessionConfig sc;
  {
    // The configuration is copied under a shared lock, so the rest of the method works on a
    // snapshot without holding mu_.
    std::shared_lock lock(mu_);
    sc = cfg_.session;
  }
  base::Log("[startCapture] Starting capture, MicDevice={}, SystemAudio={}",
            base::Quote(sc.mic_device), sc.system_audio_enabled);
  // The cancel of this child context is kept in captureCancel_, so the capture tasks can be ended
  // without ending the session context.
  base::CancelableContext cap = base::WithCancel(sessionCtx);
  captureCancel_ = cap.cancel;
  captureWG_ = std::make_unique<base::WaitGroup>();
  const int rate = sc.sample_rate == 0 ? 16000 : sc.sample_rate;

  // Each started source registers its stop in captureStops_; with askPermission set, the user may
  // be prompted for screen recording.
  OpenedSources src = OpenSources("startCapture", sc, rate, /*askPermission=*/true, &captureStops_);

  if (src.mic && src.sys) {
    base::Log("[startCapture] Both mic and system active — using audio mixer");
    // Shared, because both the close entry in captureStops_ and the mixing task hold it.
    std::shared_ptr<audioMixer> mixer = newAudioMixer(
        rate,
        [this](const base::ContextPtr& c, capture::Frame f) { return Send(c, std::move(f)); });
    if (sc.debug_audio) {
      std::string err;
      const std::string home = HomeDir(&err);
      if (home.empty()) {
        base::Log("[startCapture] Cannot create debug audio: failed to get home directory: {}",
                  err);
      } else {
        const std::string dir = (std::filesystem::path(home) / "Desktop").string();
        // A writer that fails to open is logged and left null, and the mixer writes only to
        // writers that are not null.
        auto make = [&](const char* file, const char* what) -> std::unique_ptr<wavDebugWriter> {
          auto w = newWavDebugWriter((std::filesystem::path(dir) / file).string(), rate);
          if (w.err) {
            base::Log("[startCapture] Failed to create {} debug writer: {}", what, w.err.text());
            return nullptr;
          }
          return std::move(w.writer);
        };
        mixer->debugMic = make("debug-audio-mic.wav", "mic");
        mixer->debugSys = make("debug-audio-system.wav", "system");
        mixer->debugMixed = make("debug-audio-mixed.wav", "mixed");
        base::Log("[startCapture] Debug audio recording enabled - writing to {}", dir);
      }
    }
    captureStops_.push_back([mixer] { mixer->close(); });
    // The task copies the child context and both queue pointers; run resets its own copies as
    // sources close.
    captureWG_->Go([mixer, c = cap.ctx, m = src.mic, s = src.sys] { mixer->run(c, m, s); });
  } else if (src.mic) {
    base::Log("[startCapture] Mic only — sending directly");
    // A single source needs no mixing, so its frames are sent one by one under its label.
    captureWG_->Go([this, c = cap.ctx, q = src.mic] { consumeFrames(c, q, "mic"); });
  } else if (src.sys) {
    base::Log("[startCapture] System only — sending directly");
    captureWG_->Go([this, c = cap.ctx, q = src.sys] { consumeFrames(c, q, "system"); });
  } else {
    // A session with nothing to send would look like a call that records.
    base::Log("[startCapture] Neither mic nor system audio — nothing to send");
    // No stop was registered on this path, since OpenSources adds one only for a source that
    // started.
    return NoSourceError(src);
  }
  base::Log("[startCapture] Capture started successfully");
  return {};
}

// Wakes once per tick and sends what the source queued since the last one,
// frame by frame.
void SessionManager::consumeFrames(const base::ContextPtr& ctx, capture::FrameQueuePtr frames,
                                   std::string label) {
  uint64_t n = 0;
  const bool closed =
      capture::ReadFramesByTick(ctx, *frames, capture::kFrameTick, [&](capture::Frame& f) {
        if (ctx->Done()) return;  // reported below as the context's end
        ++n;
        if (base::LogNth(n, 500)) {
          base::Log("[consumeFrames] Got frame {} from {}, samples={}", n, label, f.samples.size());
        }
        // The label replaces whatever source the frame carried, so sends are named "mic" or
        // "system".
        f.source = label;
        // Send errors are logged only on the same sparse schedule as the frame log.
        if (Error err = Send(ctx, std::move(f)); err && base::LogNth(n, 500)) {
          base::Log("[consumeFrames] Send error for frame {} from {}: {}", n, label, err.text());
        }
      });
  if (closed && !ctx->Done()) {
    base::Log("[consumeFrames] Channel closed for source={} after {} frames", label, n);
  } else {
    base::Log("[consumeFrames] Context done for source={} after {} frames", label, n);
  }
}

// ---------------------------------------------------------------------------
// Level monitoring

Error SessionManager::StartMonitoring(const base::ContextPtr& ctx) {
  // lifecycleMu_ serializes starting and stopping; mu_ is held only to test and set the flags.
  std::lock_guard life(lifecycleMu_);
  {
    std::unique_lock lock(mu_);
    // An active session or a running monitor is not an error: the call logs and returns success.
    if (active_ || monitoring_) {
      const bool a = active_, m = monitoring_;
      lock.unlock();
      base::Log("[StartMonitoring] Already active={} or monitoring={}, skipping", a, m);
      return {};
    }
    monitoring_ = true;
  }
  base::Log("[StartMonitoring] Starting monitoring...");
  // Each monitoring run starts from a reset telemetry state.
  telemetry_.Reset();
  base::CancelableContext mon = base::WithCancel(ctx);
  monitorCancel_ = mon.cancel;
  startMonitorCapture(mon.ctx);
  base::Log("[StartMonitoring] Monitoring started successfully");
  return {};
}

void SessionManager::StopMonitoring() {
  std::lock_guard life(lifecycleMu_);
  StopMonitoringLocked();
}

// The caller holds lifecycleMu_.
void SessionManager::StopMonitoringLocked() {
  {
    std::unique_lock lock(mu_);
    if (!monitoring_) {
      lock.unlock();
      base::Log("[StopMonitoring] Not monitoring, nothing to stop");
      return;
    }
    monitoring_ = false;
  }
  base::Log("[StopMonitoring] Stopping monitoring...");
  // Cancelling first ends the tick readers, then the stops close the sources, and only then is the
  // wait group joined. This way no task is still reading when the stops and the wait group are
  // discarded.
  if (monitorCancel_) {
    monitorCancel_();
    monitorCancel_ = nullptr;
  }
  for (size_t i = 0; i < monitorStops_.size(); ++i) {
    base::Log("[StopMonitoring] Calling stop function {}", i);
    monitorStops_[i]();
  }
  if (monitorWG_) monitorWG_->Wait();
  monitorWG_.reset();
  monitorStops_.clear();
  // Levels are cleared last, so none from the stopped sources remains.
  telemetry_.ClearLevels();
  base::Log("[StopMonitoring] Monitoring stopped");
}

void SessionManager::startMonitorCapture(const base::ContextPtr& ctx) {
  SessionConfig sc;
  {
    std::shared_lock lock(mu_);
    sc = cfg_.session;
  }
  base::Log("[startMonitorCapture] Starting capture (MicDevice={}, SystemAudio={})",
            base::Quote(sc.mic_device), sc.system_audio_enabled);
  const int rate = sc.sample_rate == 0 ? 16000 : sc.sample_rate;
  // The wait group must exist before OpenSources runs, because its callback starts a task on it as
  // soon as a source starts.
  monitorWG_ = std::make_unique<base::WaitGroup>();
  // Each source is measured from the moment it runs: the microphone's levels
  // must not wait for a system source that is slow to start.
  OpenSources("startMonitorCapture", sc, rate, /*askPermission=*/false, &monitorStops_,
              [this, ctx](capture::FrameQueuePtr q, const char* label) {
                // The label is copied into a string owned by the task.
                monitorWG_->Go([this, ctx, q = std::move(q), l = std::string(label)] {
                  monitorFrames(ctx, q, l);
                });
              });
}

void SessionManager::monitorFrames(const base::ContextPtr& ctx, capture::FrameQueuePtr frames,
                                   std::string label) {
  uint64_t n = 0;
  // The label alone chooses the telemetry slot: "system" sets the system level, and any other
  // label sets the microphone level.
  const bool system = label == "system";
  capture::ReadFramesByTick(ctx, *frames, capture::kFrameTick, [&](const capture::Frame& f) {
    ++n;
    // A level is computed for every frame and handed to telemetry; only the log is thinned.
    const double level = computeLevel(f.samples);
    if (base::LogNth(n, 100)) {
      base::Log("[monitorFrames] source={} frame={} samples={} level={:.2f} dB", label, n,
                f.samples.size(), level);
    }
    telemetry_.SetLevel(system, level);
  });
}

}  // namespace quendra::core
