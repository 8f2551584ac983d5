#pragma once
// Command line of the backend simulator.

#include <cstdint>
#include <string>
#include <vector>

namespace quendra::backendsim {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;              // 0: any free port
  std::string record_path;   // "" or "-": standard output
  std::string script_path;   // realtime script (JSON lines); "" = none
  int64_t ingest_drop_after = 0;  // drop the first ingest connection after this many frames
  int64_t ingest_refuse = 0;      // refuse this many ingest upgrades (see --help)
  int64_t ingest_stall = 0;       // stall the 101 of this ingest connection (1-based)
  bool help = false;
};

// Answers "" or the reason the arguments are wrong.
std::string ParseOptions(const std::vector<std::string>& args, Options* out);

extern const char* const kHelpText;

}  // namespace quendra::backendsim
