#include "core/config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/unique_fd.h"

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

// Decoding mirrors a strict typed decoder: a present key replaces the
// default (null leaves it alone), a value of the wrong type is an error.
class Decoder {
 public:
  std::string error;

  void Text(const json& obj, const char* path, const char* key, std::string& out) {
    const json* v = Find(obj, key);
    if (!v) return;
    if (v->is_string()) out = v->get<std::string>();
    else TypeError(*v, path, key, "string");
  }

  void Bool(const json& obj, const char* path, const char* key, bool& out) {
    const json* v = Find(obj, key);
    if (!v) return;
    if (v->is_boolean()) out = v->get<bool>();
    else TypeError(*v, path, key, "bool");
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

 private:
  static const json* Find(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }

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

std::string OsError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + base::ErrnoText(err);
}

// A configuration is a few hundred bytes; anything near this is not one.
constexpr size_t kMaxConfigBytes = 1 << 20;

// Reads the whole file, at most kMaxConfigBytes; answers an error text in the
// usual "op path: reason" form. Non-blocking, so that a FIFO named as the
// configuration cannot hold start-up.
std::string ReadWholeFile(const std::string& path, std::string& out) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return OsError("open", path, errno);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("read", path, errno);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > kMaxConfigBytes) {
      return "read " + path + ": config larger than " + std::to_string(kMaxConfigBytes) + " bytes";
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return {};
}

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
    if (auto pos = what.find("] "); what.rfind("[json.exception", 0) == 0 && pos != std::string::npos)
      what = what.substr(pos + 2);
    return {ZeroConfig(), what};
  }
  const json& doc = *parsed;

  Config cfg = DefaultConfig();
  Decoder d;
  if (doc.is_object()) {
    if (const json* s = d.Object(doc, "session")) {
      d.Text(*s, "session", "language", cfg.session.language);
      d.Text(*s, "session", "mic_device", cfg.session.mic_device);
      d.Bool(*s, "session", "system_audio_enabled", cfg.session.system_audio_enabled);
      d.Int(*s, "session", "sample_rate", cfg.session.sample_rate);
      d.Int(*s, "session", "channels", cfg.session.channels);
      d.Bool(*s, "session", "debug_audio", cfg.session.debug_audio);
    }
    if (const json* i = d.Object(doc, "ingest")) {
      d.Text(*i, "ingest", "websocket_url", cfg.ingest.websocket_url);
      d.Text(*i, "ingest", "realtime_websocket_url", cfg.ingest.realtime_url);
      d.Text(*i, "ingest", "auth_token", cfg.ingest.auth_token);
      d.Text(*i, "ingest", "project_id", cfg.ingest.project_id);
      d.Text(*i, "ingest", "results_url", cfg.ingest.results_url);
      d.Text(*i, "ingest", "api_base_url", cfg.ingest.api_base_url);
    }
  } else if (!doc.is_null()) {
    d.error = std::string("json: cannot unmarshal ") + KindName(doc) + " into a value of type Config";
  }
  if (!d.error.empty()) return {ZeroConfig(), d.error};

  if (cfg.session.sample_rate == 0) cfg.session.sample_rate = 16000;
  if (cfg.session.channels == 0) cfg.session.channels = 1;
  if (cfg.ingest.project_id.empty()) cfg.ingest.project_id = "default";
  return {cfg, {}};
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
    return {DefaultConfig(), {}};
  }

  path = base::CleanPath(path);
  std::string text;
  if (std::string err = ReadWholeFile(path, text); !err.empty()) return {ZeroConfig(), err};
  if (text.empty()) return {ZeroConfig(), "config is empty"};
  return DecodeConfig(text);
}

}  // namespace quendra::core
