#pragma once
// Command line of the backend simulator.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quendra::backendsim {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;                   // 0: any free port
  std::string record_path;        // "" or "-": standard output
  std::string script_path;        // realtime script (JSON lines); "" = none
  int64_t ingest_drop_after = 0;  // drop the first ingest connection after this many frames
  int64_t ingest_refuse = 0;      // refuse this many ingest upgrades (see --help)
  int64_t ingest_stall = 0;       // stall the 101 of this ingest connection (1-based)
  // REST half.
  std::string fixtures_dir;            // calls.json, playbooks.json, user.json
  std::string calls_path;              // "" = fixtures_dir/calls.json
  std::string api_key;                 // a key accepted from the start, beside issued ones
  std::string key_file;                // issued keys kept across runs; "" = in memory only
  int64_t complete_after = 3;          // GETs of a processing call before it completes
  std::map<std::string, int> answers;  // path -> canned status
  std::map<std::string, std::string> answer_bodies;  // path -> body of that answer
  std::set<std::string> slow;                        // paths whose answer body is trickled
  int64_t trickle_ms = 1000;                         // pause between two trickled bytes
  bool auth_deny = false;                            // the authorisation page answers access_denied
  bool token_empty_key = false;                      // the token exchange answers an empty api_key
  bool help = false;
};

// Answers "" or the reason the arguments are wrong.
std::string ParseOptions(const std::vector<std::string>& args, Options* out);

extern const char* const kHelpText;

}  // namespace quendra::backendsim
