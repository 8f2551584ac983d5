/*
 * Runs the simulator binary, whose path is the BACKEND_SIM_PATH build definition, through
 * ChildProcess. Each stdout line is one JSON record taken with NextLine, so a record read by Next,
 * Until or Await is consumed and never read again. The constructor requires the first record to be
 * a "listening" event and keeps the two URLs it carries. The destructor sends SIGTERM and waits up
 * to 30 s, after which the ChildProcess destructor kills what remains.
 */
#include "support/sim_process.h"

#include <csignal>
#include <cstring>
#include <stdexcept>

#include "base/base64.h"

namespace quendra::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> SimArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BACKEND_SIM_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& args) : proc_(SimArgv(args)) {
  auto first = Next();
  // If this throws, the already-built proc_ is destroyed, which kills and reaps the child.
  if (!first || (*first)["event"] != "listening")
    throw std::runtime_error("simulator did not start");
  realtime_url_ = (*first)["realtime_url"];
  ingest_url_ = (*first)["ingest_url"];
}

SimProcess::~SimProcess() {
  proc_.Signal(SIGTERM);
  proc_.Wait(30s);
}

std::optional<nlohmann::json> SimProcess::Next() {
  auto line = proc_.NextLine(30s);
  if (!line) return std::nullopt;
  // Parsing without exceptions turns a non-JSON line into a discarded value, which ends Await and
  // Until just as the stream's end does.
  auto j = nlohmann::json::parse(*line, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::vector<nlohmann::json> SimProcess::Until(
    const std::function<bool(const nlohmann::json&)>& pred) {
  std::vector<nlohmann::json> out;
  Await(pred, &out);
  return out;
}

std::optional<nlohmann::json> SimProcess::Await(
    const std::function<bool(const nlohmann::json&)>& pred, std::vector<nlohmann::json>* seen) {
  while (auto j = Next()) {
    if (seen) seen->push_back(*j);
    if (pred(*j)) return j;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> SimProcess::WaitForLog(const std::regex& re) {
  return proc_.WaitForLine(re, 30s, /*from_stdout=*/false);
}

RunResult RunSim(const std::vector<std::string>& args) {
  ChildProcess proc(SimArgv(args));
  RunResult r;
  auto status = proc.Wait(60s);
  // -1 means it did not end within 60 s; the lines are then whatever had arrived, and proc's
  // destructor kills it.
  r.status = status ? *status : -1;
  r.out = Joined(proc.StdoutLines());
  r.err = Joined(proc.StderrLines());
  return r;
}

std::function<bool(const nlohmann::json&)> Is(const std::string& service, const std::string& event,
                                              int conn) {
  return [=](const nlohmann::json& j) {
    return j.value("service", "") == service && j.value("event", "") == event &&
           (conn == 0 || j.value("conn", 0) == conn);
  };
}

std::vector<int16_t> RecordPcm(const nlohmann::json& record) {
  std::string raw;
  if (!base::DecodeBase64(record.value("pcm_base64", std::string()), &raw)) raw.clear();
  // An odd last byte is dropped, and samples keep the host's byte order.
  std::vector<int16_t> s(raw.size() / 2);
  std::memcpy(s.data(), raw.data(), s.size() * 2);
  return s;
}

}  // namespace quendra::testing
