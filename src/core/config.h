#pragma once
// The one configuration of the process: an audio part and a backend-endpoint
// part, read once at start-up from a JSON file.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quendra::core {

struct SessionConfig {
  std::string language = "en";
  std::string mic_device;
  bool system_audio_enabled = false;
  int sample_rate = 16000;
  int channels = 1;
  bool debug_audio = false;

  bool operator==(const SessionConfig&) const = default;
};

struct IngestConfig {
  std::string websocket_url;
  std::string realtime_url;
  std::string auth_token;
  std::string project_id = "default";
  std::string results_url;
  std::string api_base_url;
  // Exists only while the process runs; never read from or written to the file.
  std::string session_cookie;

  bool operator==(const IngestConfig&) const = default;
};

struct Config {
  SessionConfig session;
  IngestConfig ingest;

  bool operator==(const Config&) const = default;
};

// The all-zero record (what a failed load answers).
Config ZeroConfig();

// The built-in defaults.
Config DefaultConfig();

struct LoadConfigResult {
  Config config;
  std::string error;  // empty on success
  // Keys of the file that nothing reads, by path as the log shows them:
  // ingest.api_base_ur, with a part that is not a plain name quoted and
  // escaped ("ingest.api_base_url" for a top-level key of that name,
  // session."a b"). They are ignored.
  std::vector<std::string> unknown_keys;
  bool ok() const { return error.empty(); }
};

// Looks up the file (QUENDRA_CONFIG, else the bundled production.json next to
// the executable's resources), reads and decodes it over the defaults. Logs a
// warning for each unknown key; a decoding error names the file.
LoadConfigResult LoadConfig();

// LoadConfig with its two inputs given: the value of QUENDRA_CONFIG (nullptr
// when unset) and the executable's path (nullopt when it cannot be found).
LoadConfigResult LoadConfigFrom(const char* env_value,
                                const std::optional<std::filesystem::path>& executable);

// Decodes a document over the defaults; the file-reading half of LoadConfig
// answers through this. `error` is set on a syntax or type error.
LoadConfigResult DecodeConfig(const std::string& text);

}  // namespace quendra::core
