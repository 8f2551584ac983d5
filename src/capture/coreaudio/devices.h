#pragma once
// The machine's audio devices: the list of one scope, with each device's
// channel count, name, UID and nominal rate, and the lookup of a device by
// its UID. Read-only: nothing here changes a device.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio.h"

namespace quendra::capture::coreaudio {

// "input" or "output".
using Scope = std::string;
inline constexpr std::string_view kScopeInput = "input";
inline constexpr std::string_view kScopeOutput = "output";

struct Device {
  uint32_t id = 0;
  std::string uid;      // never empty in a listed device
  std::string name;     // may be empty
  int channels = 0;     // in the listed scope; never 0 in a listed device
  int sample_rate = 0;  // nominal, truncated; 0 when unreadable
  Scope scope;

  bool operator==(const Device&) const = default;
};

struct ListDevicesResult {
  std::vector<Device> devices;
  std::string error;  // empty on success
};

struct FindDeviceResult {
  Device device;
  bool found = false;
  std::string error;  // empty on success
};

// Errors: "unknown scope %q", "list devices size: osstatus=%d",
// "list devices: osstatus=%d". Never logged here.
ListDevicesResult ListDevices(std::string_view scope);
ListDevicesResult ListInputDevices();

// The first device whose UID equals `uid` exactly, searching the scopes of
// normaliseScopeList(scope) in order; a listing error ends the search.
FindDeviceResult FindDeviceByUIDScope(std::string_view uid, std::string_view scope);
FindDeviceResult FindDeviceByUID(std::string_view uid);

// Why the sound server cannot be reached now, in the connection's own words;
// empty when it can (or the platform has no server).
std::string SoundServerError();

// "input" -> [input], "output" -> [output], in any letter case; anything
// else, the empty text included -> [output, input].
std::vector<Scope> normaliseScopeList(std::string_view scope);

// Device queries on the platform (0, nullopt or 0 when they fail).
int32_t quendra_device_channels(uint32_t deviceID, platform::audio::Scope scope);
std::optional<std::string> quendra_device_copy_name(uint32_t deviceID);
std::optional<std::string> quendra_device_copy_uid(uint32_t deviceID);
double quendra_device_nominal_sample_rate(uint32_t deviceID);

}  // namespace quendra::capture::coreaudio
