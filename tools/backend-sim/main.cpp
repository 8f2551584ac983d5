// quendra-backend-sim: the backend's REST API, sign-in pages and audio
// WebSocket services on loopback, for tests and for running the program
// without the real backend.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/json.h"
#include "base/log.h"
#include "options.h"
#include "script.h"
#include "server.h"

namespace {
// Handlers run after the stop signal, at most.
constexpr int kDrainLimit = 10000;
}  // namespace

int main(int argc, char** argv) {
  using namespace quendra::backendsim;
  std::signal(SIGPIPE, SIG_IGN);
  Options opts;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (std::string err = ParseOptions(args, &opts); !err.empty()) {
    std::fprintf(stderr, "quendra-backend-sim: %s (see --help)\n", err.c_str());
    return 2;
  }
  if (opts.help) {
    std::fputs(kHelpText, stdout);
    return 0;
  }
  SimState state;
  state.opts = opts;
  state.refuse_left = opts.ingest_refuse;
  if (!opts.script_path.empty()) {
    std::ifstream in(opts.script_path);
    if (!in) {
      std::fprintf(stderr, "quendra-backend-sim: cannot read script %s\n",
                   opts.script_path.c_str());
      return 2;
    }
    std::stringstream text;
    text << in.rdbuf();
    if (std::string err = ParseScript(text.str(), &state.script); !err.empty()) {
      std::fprintf(stderr, "quendra-backend-sim: script %s: %s\n", opts.script_path.c_str(),
                   err.c_str());
      return 2;
    }
  }
  FILE* record_file = stdout;
  if (!opts.record_path.empty() && opts.record_path != "-") {
    record_file = std::fopen(opts.record_path.c_str(), "w");
    if (!record_file) {
      std::fprintf(stderr, "quendra-backend-sim: cannot write %s\n", opts.record_path.c_str());
      return 2;
    }
  }
  if (opts.fixtures_dir.empty()) opts.fixtures_dir = BACKEND_SIM_FIXTURES;
  state.opts = opts;
  RestApi rest(state.opts);
  if (std::string err = rest.Load(); !err.empty()) {
    std::fprintf(stderr, "quendra-backend-sim: fixtures: %s\n", err.c_str());
    return 2;
  }
  state.rest = &rest;
  Recorder recorder(record_file);
  Recorder announce(stdout);
  state.rec = &recorder;

  boost::asio::io_context ioc(1);
  Server server(ioc, &state);
  if (std::string err = server.Listen(); !err.empty()) {
    std::fprintf(stderr, "quendra-backend-sim: %s\n", err.c_str());
    return 1;
  }
  const std::string addr = opts.host + ":" + std::to_string(server.port());
  nlohmann::ordered_json ready;
  ready["event"] = "listening";
  ready["address"] = addr;
  ready["realtime_url"] = "ws://" + addr + "/ws/realtime";
  ready["ingest_url"] = "ws://" + addr + "/ws/ingest";
  ready["api_base_url"] = "http://" + addr;
  announce.Write(ready);
  quendra::base::Log(
      "[backend-sim] Listening on {} (REST /api, sign-in /auth/client, realtime /ws/realtime, ingest /ws/ingest)",
      addr);

  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { ioc.stop(); });
  ioc.run();
  // What reached us before the signal is still recorded: the work it made
  // ready runs (a client's close that came just before, as when `make run`
  // stops us right after the program ended its call). Bounded, so that a
  // client that keeps sending cannot hold the end.
  ioc.restart();
  for (int i = 0; i < kDrainLimit && ioc.poll_one() > 0; ++i) {
  }
  quendra::base::Log("[backend-sim] Stopped");
  if (record_file != stdout) std::fclose(record_file);
  return 0;
}
