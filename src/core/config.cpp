#include "core/config.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"

namespace quendra::core {
namespace {

using nlohmann::json;

const char* KindName(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return "null";
  }
}

// A key as one part of a path: a plain name as it is, anything else (a dot,
// a space, a quote, a control character, no name at all) quoted and escaped,
// so that a top-level key named "ingest.api_base_url" never reads as the
// nested setting, and no key can forge or garble a log line.
std::string PathPart(std::string_view key) {
  const bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  return plain ? std::string(key) : base::Quote(key);
}

// Decoding mirrors a strict typed decoder: a present key replaces the
// default (null leaves it alone), a value of the wrong type is an error.
class Decoder {
 public:
  std::string error;

  void Text(const json& obj, const char* path, const char* key, std::string& out) {
    const json* v = Find(obj, key);
    if (!v) return;
    if (v->is_string())
      out = v->get<std::string>();
    else
      TypeError(*v, path, key, "string");
  }

  void Bool(const json& obj, const char* path, const char* key, bool& out) {
    const json* v = Find(obj, key);
    if (!v) return;
    if (v->is_boolean())
      out = v->get<bool>();
    else
      TypeError(*v, path, key, "bool");
  }

  void Int(const json& obj, const char* path, const char* key, int& out) {
    const json* v = Find(obj, key);
    if (!v) return;
    if (v->is_number_integer()) {
      int64_t n = v->get<int64_t>();
      if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        NumberError(v->dump(), path, key);
      } else if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
        NumberError(v->dump(), path, key);
      } else {
        out = static_cast<int>(n);
      }
    } else if (v->is_number_float()) {
      NumberError(v->dump(), path, key);
    } else {
      TypeError(*v, path, key, "int");
    }
  }

  // Answers the object to decode into, or nullptr when the value is absent,
  // null, or (with an error recorded) not an object.
  const json* Object(const json& obj, const char* key) {
    const json* v = Find(obj, key);
    if (!v) return nullptr;
    if (!v->is_object()) {
      TypeError(*v, "", key, "object");
      return nullptr;
    }
    return v;
  }

  // Appends the paths ("ingest.api_base_ur") of the keys of `obj` that no
  // call above asked for, in key order.
  void UnknownKeys(const json& obj, const char* path, std::vector<std::string>* out) const {
    auto asked = asked_.find(&obj);
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (asked != asked_.end() && asked->second.count(it.key())) continue;
      out->push_back(*path ? std::string(path) + "." + PathPart(it.key()) : PathPart(it.key()));
    }
  }

 private:
  const json* Find(const json& obj, const char* key) {
    asked_[&obj].insert(key);
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }

  // The keys asked for, per object: what the record knows.
  std::map<const json*, std::set<std::string, std::less<>>> asked_;

  void TypeError(const json& v, const char* path, const char* key, const char* want) {
    if (!error.empty()) return;  // the first error is the one reported
    std::string field = *path ? std::string(path) + "." + key : key;
    error = std::string("json: cannot unmarshal ") + KindName(v) + " into field " + field +
            " of type " + want;
  }

  void NumberError(const std::string& number, const char* path, const char* key) {
    if (!error.empty()) return;
    error = "json: cannot unmarshal number " + number + " into field " + path + "." + key +
            " of type int";
  }
};

// A configuration is a few hundred bytes; anything near this is not one.
constexpr size_t kMaxConfigBytes = 1 << 20;

// One warning a key is plenty for a misspelling; a file of thousands of
// unknown keys gets a count instead of a flood.
constexpr size_t kMaxUnknownKeyWarnings = 20;

}  // namespace

Config ZeroConfig() {
  Config c;
  c.session = SessionConfig{"", "", false, 0, 0, false};
  c.ingest = IngestConfig{};
  c.ingest.project_id.clear();
  return c;
}

Config DefaultConfig() { return Config{}; }

LoadConfigResult DecodeConfig(const std::string& text) {
  std::string what;
  std::optional<json> parsed = base::Parse(text, &what);
  if (!parsed) {
    // nlohmann prefixes its messages with an internal tag; keep the readable part.
    if (auto pos = what.find("] ");
        what.rfind("[json.exception", 0) == 0 && pos != std::string::npos)
      what = what.substr(pos + 2);
    return {ZeroConfig(), what, {}};
  }
  const json& doc = *parsed;

  Config cfg = DefaultConfig();
  Decoder d;
  std::vector<std::string> unknown;
  if (doc.is_object()) {
    if (const json* s = d.Object(doc, "session")) {
      d.Text(*s, "session", "language", cfg.session.language);
      d.Text(*s, "session", "mic_device", cfg.session.mic_device);
      d.Bool(*s, "session", "system_audio_enabled", cfg.session.system_audio_enabled);
      d.Int(*s, "session", "sample_rate", cfg.session.sample_rate);
      d.Int(*s, "session", "channels", cfg.session.channels);
      d.Bool(*s, "session", "debug_audio", cfg.session.debug_audio);
      d.UnknownKeys(*s, "session", &unknown);
    }
    if (const json* i = d.Object(doc, "ingest")) {
      d.Text(*i, "ingest", "websocket_url", cfg.ingest.websocket_url);
      d.Text(*i, "ingest", "realtime_websocket_url", cfg.ingest.realtime_url);
      d.Text(*i, "ingest", "auth_token", cfg.ingest.auth_token);
      d.Text(*i, "ingest", "project_id", cfg.ingest.project_id);
      d.Text(*i, "ingest", "results_url", cfg.ingest.results_url);
      d.Text(*i, "ingest", "api_base_url", cfg.ingest.api_base_url);
      d.UnknownKeys(*i, "ingest", &unknown);
    }
    d.UnknownKeys(doc, "", &unknown);
  } else if (!doc.is_null()) {
    d.error =
        std::string("json: cannot unmarshal ") + KindName(doc) + " into a value of type Config";
  }
  if (!d.error.empty()) return {ZeroConfig(), d.error, std::move(unknown)};

  if (cfg.session.sample_rate == 0) cfg.session.sample_rate = 16000;
  if (cfg.session.channels == 0) cfg.session.channels = 1;
  if (cfg.ingest.project_id.empty()) cfg.ingest.project_id = "default";
  return {cfg, {}, std::move(unknown)};
}

LoadConfigResult LoadConfig() {
  return LoadConfigFrom(std::getenv("QUENDRA_CONFIG"), base::ExecutablePath());
}

LoadConfigResult LoadConfigFrom(const char* env, const std::optional<std::filesystem::path>& exe) {
  std::string path;
  if (env && *env) {
    path = env;
  } else if (exe) {
    std::string candidate =
        base::CleanPath(exe->parent_path() / ".." / "Resources" / "configs" / "production.json");
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0) {
      base::Log("Using bundled config: {}", candidate);
      path = candidate;
    }
  }
  if (path.empty()) {
    base::Log("No config found, using defaults");
    return {DefaultConfig(), {}, {}};
  }

  path = base::CleanPath(path);
  std::string text;
  // Non-blocking and regular files only: a FIFO or a device named as the
  // configuration cannot hold start-up. A link is followed: the file is the
  // user's (or the package's) own choice.
  if (base::Error err = base::ReadRegularFile(path, kMaxConfigBytes, &text)) {
    return {ZeroConfig(), err.text(), {}};
  }
  if (text.empty()) return {ZeroConfig(), "config is empty", {}};
  LoadConfigResult r = DecodeConfig(text);
  // A misspelt key is otherwise silent: the default stands in for it.
  for (size_t i = 0; i < r.unknown_keys.size() && i < kMaxUnknownKeyWarnings; ++i) {
    base::Log("Ignoring unknown config key {} in {}", r.unknown_keys[i], base::LogText(path));
  }
  if (r.unknown_keys.size() > kMaxUnknownKeyWarnings) {
    base::Log("Ignoring {} more unknown config keys in {}",
              r.unknown_keys.size() - kMaxUnknownKeyWarnings, base::LogText(path));
  }
  if (!r.ok()) r.error = path + ": " + r.error;
  return r;
}

}  // namespace quendra::core
