#pragma once
// A microphone that opens and says nothing, for tests of the session engine
// in-process: a session start needs a source that opens, and these tests want
// no frames in the send path but their own. Its audio is never pumped.

#include <memory>

#include "platform/audio/audio.h"
#include "platform/audio/virtual/virtual_backend.h"

namespace quendra::testing {

inline constexpr const char* kQuietMicUid = "quiet-mic";

// Installs the virtual platform with that one microphone; the test resets
// the backend (SetBackend(nullptr)) when it ends.
inline std::shared_ptr<platform::audio::virt::VirtualBackend> InstallQuietMic() {
  namespace virt = platform::audio::virt;
  virt::Description d;
  virt::Device mic;
  mic.id = 1;
  mic.uid = kQuietMicUid;
  mic.name = "Quiet Mic";
  mic.input_streams = {1};
  mic.nominal_rate = 16000;
  d.devices.push_back(mic);
  d.paced = false;
  auto backend = virt::VirtualBackend::Create(d);
  platform::audio::SetBackend(backend);
  return backend;
}

}  // namespace quendra::testing
