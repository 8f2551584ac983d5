/*
 * Runs the simulator binary at BACKEND_SIM_PATH with its stdout, and optionally its stderr,
 * captured through pipes. SimProcess keeps a simulator alive for a test. Its constructor waits for
 * a first JSON line whose event is "listening" and takes the two URLs from that line. Later reads
 * come through ReadLine, which buffers in pending_, then through Next and Until. RunSim instead
 * runs the simulator to completion and returns both streams and the exit code, and Is builds the
 * predicates that Until takes.
 */
#include "integration/protocols/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace quendra::testing {
namespace {

pid_t Spawn(const std::vector<std::string>& args, int* out_fd, int* err_fd) {
  int out[2], err[2] = {-1, -1};
  // With O_CLOEXEC the pipe ends do not leak into the child; only the ends that dup2 places on fds
  // 1 and 2 survive the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (err_fd && ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  if (err_fd) posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // argv[0] is the binary path, followed by the caller's arguments in order.
  std::vector<std::string> argv_s = {BACKEND_SIM_PATH};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, BACKEND_SIM_PATH, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (err_fd) ::close(err[1]);
  if (rc != 0) throw std::runtime_error("spawn " BACKEND_SIM_PATH);
  *out_fd = out[0];
  if (err_fd) *err_fd = err[0];
  return pid;
}

// Blocks until every writer has closed the pipe, then closes the read end itself.
std::string ReadToEnd(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& args) {
  pid_ = Spawn(args, &out_fd_, nullptr);
  auto first = Next();
  if (!first || (*first)["event"] != "listening") throw std::runtime_error("simulator did not start");
  realtime_url_ = (*first)["realtime_url"];
  ingest_url_ = (*first)["ingest_url"];
}

SimProcess::~SimProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

// Returns one line without its newline, and bytes after the newline stay in pending_ for the next
// call. Returns nullopt after 30 seconds with no data, or on end of file or a read error; an
// unterminated tail is never returned.
std::optional<std::string> SimProcess::ReadLine() {
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

std::optional<nlohmann::json> SimProcess::Next() {
  auto line = ReadLine();
  if (!line) return std::nullopt;
  // The parse does not throw, so a malformed line becomes a discarded value, which is reported as
  // nullopt.
  auto j = nlohmann::json::parse(*line, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The line that matches is kept as the last element. If the stream ends first, every line read so
// far is returned.
std::vector<nlohmann::json> SimProcess::Until(const std::function<bool(const nlohmann::json&)>& pred) {
  std::vector<nlohmann::json> out;
  while (auto j = Next()) {
    out.push_back(*j);
    if (pred(*j)) break;
  }
  return out;
}

RunResult RunSim(const std::vector<std::string>& args) {
  RunResult r;
  int out_fd = -1, err_fd = -1;
  pid_t pid = Spawn(args, &out_fd, &err_fd);
  r.out = ReadToEnd(out_fd);
  r.err = ReadToEnd(err_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal reports status -1.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// conn 0 matches any connection. A missing "conn" field reads as 0, and missing service or event
// fields read as empty strings.
std::function<bool(const nlohmann::json&)> Is(const std::string& service, const std::string& event, int conn) {
  return [=](const nlohmann::json& j) {
    return j.value("service", "") == service && j.value("event", "") == event &&
           (conn == 0 || j.value("conn", 0) == conn);
  };
}

}  // namespace quendra::testing
