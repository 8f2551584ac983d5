/*
 * Lists microphones from the current platform backend and answers screen-recording and microphone
 * permission queries by forwarding to it; the public names wrap the sck-prefixed functions.
 */
#include "capture/screencapturekit/microphones.h"

#include <cmath>

#include "base/log.h"
#include "platform/audio/audio.h"

namespace quendra::capture::screencapturekit {
namespace audio = platform::audio;

std::vector<MicrophoneEntry> sckCaptureListMicrophones() {
  std::vector<MicrophoneEntry> entries;
  for (audio::MicrophoneEntry& m : audio::CurrentBackend()->DiscoverMicrophones()) {
    // Every entry gets 1 channel and 48000 Hz whatever the device is; uid and name are moved out
    // of the backend's list, which is a temporary.
    entries.push_back(MicrophoneEntry{std::move(m.uid), std::move(m.name), 1, 48000.0});
  }
  return entries;
}

ListMicrophonesResult ListMicrophones() {
  ListMicrophonesResult result;
  for (const MicrophoneEntry& e : sckCaptureListMicrophones()) {
    result.microphones.push_back(
        Microphone{e.uid, e.name, e.channels, int(std::trunc(e.sampleRate))});
  }
  return result;
}

int32_t sckCapturePermissionStatus() {
  return audio::CurrentBackend()->PreflightScreenCaptureAccess() ? 1 : 0;
}

void sckCaptureRequestPermission() { audio::CurrentBackend()->RequestScreenCaptureAccess(); }

int PermissionStatus() { return sckCapturePermissionStatus(); }

bool HasPermission() { return PermissionStatus() == 1; }

void RequestPermission() { sckCaptureRequestPermission(); }

int32_t sckCaptureMicPermissionStatus() {
  return audio::CurrentBackend()->MicrophoneAuthorizationStatus();
}

void sckCaptureRequestMicPermission() {
  const bool granted = audio::CurrentBackend()->RequestMicrophoneAccess();
  // The answer is only logged; callers learn the state afterwards through
  // sckCaptureMicPermissionStatus.
  base::Log("[SCKCapture] Microphone permission {}", granted ? "granted" : "denied");
}

}  // namespace quendra::capture::screencapturekit
