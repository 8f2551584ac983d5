#pragma once
// The simulator's loopback server: the REST API and both audio WebSocket
// services on one port, all connections served by one Asio thread.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "options.h"
#include "rest.h"
#include "script.h"

namespace quendra::backendsim {

// One JSON object per line, flushed at once so a reader sees each event as
// it happens.
class Recorder {
 public:
  explicit Recorder(FILE* f) : f_(f) {}
  void Write(const nlohmann::ordered_json& j);

 private:
  std::mutex mu_;
  FILE* f_;
};

struct SimState {
  Options opts;
  std::vector<Step> script;
  Recorder* rec = nullptr;
  int64_t realtime_conns = 0;
  int64_t ingest_conns = 0;
  int64_t rest_conns = 0;
  RestApi* rest = nullptr;
  int64_t refuse_left = 0;
  bool dropped = false;
};

class Server {
 public:
  Server(boost::asio::io_context& ioc, SimState* state);
  // Binds and listens; answers "" or the error.
  std::string Listen();
  int port() const { return port_; }

 private:
  void Accept();
  struct Impl;
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace quendra::backendsim
