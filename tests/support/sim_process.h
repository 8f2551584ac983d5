#pragma once
// Runs quendra-backend-sim as a child process and reads its JSON-lines
// record from a pipe.

#include <cstdint>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"

namespace quendra::testing {

class SimProcess {
 public:
  // Starts the simulator with `args` and waits for its "listening" line.
  explicit SimProcess(const std::vector<std::string>& args = {});
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  pid_t pid() const { return proc_.pid(); }
  const std::string& realtime_url() const { return realtime_url_; }
  const std::string& ingest_url() const { return ingest_url_; }

  // The next record; nullopt when the simulator ended or stayed silent for
  // 30 s (a guard against a hung test, not a timing check).
  std::optional<nlohmann::json> Next();
  // Reads records up to and including the first that `pred` accepts; answers
  // all read (the last one failing `pred` means it never came).
  std::vector<nlohmann::json> Until(const std::function<bool(const nlohmann::json&)>& pred);
  // Reads records up to and including the first that `pred` accepts and
  // answers it (nullopt: it never came); every record read is appended to
  // `seen` when given.
  std::optional<nlohmann::json> Await(const std::function<bool(const nlohmann::json&)>& pred,
                                      std::vector<nlohmann::json>* seen = nullptr);
  // The first line of its log (standard error) matching `re`, waiting up to
  // 30 s for it: the match and its groups.
  std::optional<std::vector<std::string>> WaitForLog(const std::regex& re);

 private:
  ChildProcess proc_;
  std::string realtime_url_;
  std::string ingest_url_;
};

// Runs the simulator to completion with `args`; answers exit status and output.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult RunSim(const std::vector<std::string>& args);

// A predicate for one event of one service (and connection, when > 0).
std::function<bool(const nlohmann::json&)> Is(const std::string& service, const std::string& event,
                                              int conn = 0);

// The samples of a recorded audio frame (its "pcm_base64"); empty when the
// record has none.
std::vector<int16_t> RecordPcm(const nlohmann::json& record);

}  // namespace quendra::testing
