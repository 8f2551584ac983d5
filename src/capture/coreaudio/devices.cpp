/*
 * Reads the device list of one scope from the current platform audio backend. It keeps only
 * devices that have at least one channel in that scope and a non-empty UID. ListDevices matches
 * scope text exactly, while normaliseScopeList ignores letter case. FindDeviceByUIDScope uses
 * normaliseScopeList to choose which listings to search, and failures come back as error text in
 * the result.
 */
#include "capture/coreaudio/devices.h"

#include <cmath>

#include <fmt/format.h>

#include "base/log.h"

namespace quendra::capture::coreaudio {
namespace audio = platform::audio;

namespace {

// A platform string reference as text; a missing one is "".
std::string StringFromRef(const std::optional<std::string>& ref) { return ref ? *ref : ""; }

// Folds only ASCII letters; every other byte, UTF-8 included, passes through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

int32_t quendra_device_channels(uint32_t deviceID, audio::Scope scope) {
  std::vector<uint32_t> streams;
  if (audio::CurrentBackend()->GetStreamConfiguration(deviceID, scope, &streams) != audio::kNoErr) {
    return 0;
  }
  int32_t total = 0;
  // The channels of all streams in the scope add up. No streams, or a failed query, gives 0, which
  // ListDevices takes to mean the device is not in this scope.
  for (uint32_t c : streams) total += int32_t(c);
  return total;
}

std::optional<std::string> quendra_device_copy_name(uint32_t deviceID) {
  return audio::CurrentBackend()->CopyDeviceName(deviceID);
}

std::optional<std::string> quendra_device_copy_uid(uint32_t deviceID) {
  return audio::CurrentBackend()->CopyDeviceUID(deviceID);
}

double quendra_device_nominal_sample_rate(uint32_t deviceID) {
  double rate = 0;
  if (audio::CurrentBackend()->GetNominalSampleRate(deviceID, &rate) != audio::kNoErr) return 0;
  return rate;
}

ListDevicesResult ListDevices(std::string_view scope) {
  audio::Scope code;
  if (scope == kScopeInput) {
    code = audio::Scope::kInput;
  } else if (scope == kScopeOutput) {
    code = audio::Scope::kOutput;
  } else {
    return {{}, "unknown scope " + base::Quote(scope)};
  }

  const auto backend = audio::CurrentBackend();
  uint32_t size = 0;
  if (audio::Status st = backend->GetDeviceListSize(&size); st != audio::kNoErr) {
    return {{}, fmt::format("list devices size: osstatus={}", st)};
  }
  // The size is in bytes, so 12 bytes give 3 device IDs. An empty list is a success with no
  // devices and no error.
  const uint32_t count = size / sizeof(uint32_t);
  if (count == 0) return {};

  std::vector<uint32_t> ids;
  if (audio::Status st = backend->GetDeviceList(count, &ids); st != audio::kNoErr) {
    return {{}, fmt::format("list devices: osstatus={}", st)};
  }

  ListDevicesResult result;
  for (uint32_t id : ids) {
    const int32_t channels = quendra_device_channels(id, code);
    if (channels == 0) continue;
    const std::string name = StringFromRef(quendra_device_copy_name(id));
    const std::string uid = StringFromRef(quendra_device_copy_uid(id));
    if (uid.empty()) continue;
    // Truncates, so 44100.9 becomes 44100; a failed read gives 0.
    const int rate = int(std::trunc(quendra_device_nominal_sample_rate(id)));
    result.devices.push_back(Device{id, uid, name, channels, rate, Scope(scope)});
  }
  return result;
}

ListDevicesResult ListInputDevices() { return ListDevices(kScopeInput); }

std::string SoundServerError() { return audio::CurrentBackend()->ServerError(); }

std::vector<Scope> normaliseScopeList(std::string_view scope) {
  const std::string s = Lower(scope);
  if (s == kScopeInput) return {Scope(kScopeInput)};
  if (s == kScopeOutput) return {Scope(kScopeOutput)};
  // An unrecognised or empty scope searches output first, so a UID listed in both scopes finds its
  // output entry.
  return {Scope(kScopeOutput), Scope(kScopeInput)};
}

FindDeviceResult FindDeviceByUIDScope(std::string_view uid, std::string_view scope) {
  for (const Scope& s : normaliseScopeList(scope)) {
    ListDevicesResult list = ListDevices(s);
    if (!list.error.empty()) return {{}, false, std::move(list.error)};
    for (Device& d : list.devices) {
      if (d.uid == uid) return {std::move(d), true, {}};
    }
  }
  // Not finding the UID yields found false with an empty error, which tells it apart from a
  // listing failure.
  return {};
}

FindDeviceResult FindDeviceByUID(std::string_view uid) {
  return FindDeviceByUIDScope(uid, kScopeInput);
}

}  // namespace quendra::capture::coreaudio
