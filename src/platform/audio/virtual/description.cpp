/*
 * Turns the JSON text of a virtual audio description into a Description, or into nullopt with a
 * message in `error`. Syntax errors are detected without exceptions. Each field is then read with
 * its struct default as the fallback. A wrong JSON type, an unknown signal kind or a non-positive
 * block_ms throws, and the one catch turns that into the error text.
 */
#include "platform/audio/virtual/description.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace quendra::platform::audio::virt {
namespace {

using nlohmann::json;

// A missing "kind" means silence, and an unknown kind throws. Every numeric and path field is read
// whatever the kind, keeping Signal's defaults when absent.
Signal ParseSignal(const json& j) {
  Signal s;
  const std::string kind = j.value("kind", "silence");
  if (kind == "sine") {
    s.kind = Signal::Kind::kSine;
  } else if (kind == "constant") {
    s.kind = Signal::Kind::kConstant;
  } else if (kind == "wav") {
    s.kind = Signal::Kind::kWav;
  } else if (kind == "silence") {
    s.kind = Signal::Kind::kSilence;
  } else {
    throw std::invalid_argument("unknown signal kind " + base::Quote(kind));
  }
  s.frequency = j.value("frequency", s.frequency);
  s.amplitude = j.value("amplitude", s.amplitude);
  s.value = j.value("value", s.value);
  s.path = j.value("path", s.path);
  return s;
}

// An absent or null key gives nullopt. A value that is not a string throws, which ParseDescription
// reports.
std::optional<std::string> OptionalText(const json& j, const char* key) {
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  return j.at(key).get<std::string>();
}

}  // namespace

std::optional<Description> ParseDescription(std::string_view text, std::string* error) {
  // With exceptions off, bad syntax yields a discarded value instead of throwing.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *error = "virtual audio description: not a JSON object";
    return std::nullopt;
  }
  try {
    Description d;
    uint32_t next_id = 1;
    for (const json& dj : j.value("devices", json::array())) {
      Device dev;
      // Ids left out are numbered after the largest id so far. For example, no id, then 7, then no
      // id gives 1, 7, 8. Explicit ids are taken as they are, duplicates included.
      dev.id = dj.value("id", next_id);
      next_id = std::max(next_id, dev.id) + 1;
      dev.uid = OptionalText(dj, "uid");
      dev.name = OptionalText(dj, "name");
      dev.input_streams = dj.value("input", std::vector<uint32_t>{});
      dev.output_streams = dj.value("output", std::vector<uint32_t>{});
      // An explicit null makes the rate unreadable, while an absent key gives 48000.
      if (dj.contains("rate") && dj.at("rate").is_null()) {
        dev.nominal_rate = std::nullopt;
      } else {
        dev.nominal_rate = dj.value("rate", 48000.0);
      }
      if (dj.contains("signal")) dev.signal = ParseSignal(dj.at("signal"));
      dev.fail_start = dj.value("fail_start", false);
      d.devices.push_back(std::move(dev));
    }
    if (j.contains("system")) {
      const json& sj = j.at("system");
      StreamDescription& f = d.system.format;
      f.sample_rate = sj.value("rate", f.sample_rate);
      f.channels_per_frame = sj.value("channels", f.channels_per_frame);
      f.bits_per_channel = sj.value("bits", f.bits_per_channel);
      const bool is_float = sj.value("float", true);
      const bool interleaved = sj.value("interleaved", true);
      f.format_flags = (is_float ? kFormatFlagIsFloat : kFormatFlagIsSignedInteger) |
                       kFormatFlagIsPacked | (interleaved ? 0 : kFormatFlagIsNonInterleaved);
      // For example, 32 bits and 2 channels give 8 bytes per frame interleaved, and 4 (one plane)
      // when not interleaved.
      const uint32_t plane = f.bits_per_channel / 8;
      f.bytes_per_frame =
          sj.value("bytes_per_frame", interleaved ? plane * f.channels_per_frame : plane);
      if (sj.contains("signal")) d.system.signal = ParseSignal(sj.at("signal"));
    }
    d.displays = j.value("displays", d.displays);
    d.screen_permission = j.value("screen_permission", d.screen_permission);
    d.mic_permission = j.value("mic_permission", d.mic_permission);
    d.paced = j.value("paced", d.paced);
    d.block_ms = j.value("block_ms", d.block_ms);
    if (d.block_ms <= 0) throw std::invalid_argument("block_ms must be positive");
    return d;
  } catch (const std::exception& e) {
    *error = std::string("virtual audio description: ") + e.what();
    return std::nullopt;
  }
}

}  // namespace quendra::platform::audio::virt
