#pragma once
// Runs a program of ours as a child process for integration tests: its
// standard output and error are collected line by line, lines can be awaited,
// and it can be signalled and reaped with a bound on the wait.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace quendra::testing {

class ChildProcess {
 public:
  // argv[0] is the program path; env entries replace or add to the test's
  // own environment ("NAME=value"; "NAME" alone removes it).
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~ChildProcess();  // kills and reaps the child if it still runs

  pid_t pid() const { return pid_; }

  // Waits for a line of stdout or stderr matching `re`; answers the match
  // and its groups (copies, so they outlive later calls). Gives up early once
  // the stream has ended without one.
  std::optional<std::vector<std::string>> WaitForLine(const std::regex& re,
                                                      std::chrono::milliseconds timeout,
                                                      bool from_stdout = false);
  // Whether `count` lines of its log (stderr) contain `text`. The log reaches
  // us through a pipe, so a line written before an answer the test already
  // holds may still be on its way: this waits for it, until the log ends or
  // 30 s pass (a guard against a hung test, not a timing check). A check that
  // a line is absent must first wait here for a line the program writes
  // after the moment in question.
  bool WaitForLog(const std::string& text, size_t count = 1);
  // The next line of stdout (or stderr) not yet taken by this call, waiting
  // up to `timeout`; nullopt on time-out or when the stream ended.
  std::optional<std::string> NextLine(std::chrono::milliseconds timeout, bool from_stdout = true);
  std::vector<std::string> StderrLines();
  std::vector<std::string> StdoutLines();

  void Signal(int signo);
  // The exit status (or 128 + signal) once the child ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

 private:
  void Reader(int fd, bool is_stdout);

  pid_t pid_ = -1;
  std::thread out_reader_, err_reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_lines_, err_lines_;
  size_t out_taken_ = 0, err_taken_ = 0;
  bool out_ended_ = false, err_ended_ = false;
  std::optional<int> status_;
};

// What the program without a display logs once its signal watch runs: from
// then on SIGTERM or SIGINT ends it cleanly (status 0). Before, as during any
// start-up, they end it at once.
inline constexpr char kSignalWatchLine[] = "No display available: ";

// A minimal HTTP/1.1 client over a fresh loopback connection per request.
struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};
std::optional<HttpResponse> HttpRequest(
    int port, const std::string& raw_request,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));
std::string Gunzip(const std::string& data);

}  // namespace quendra::testing
