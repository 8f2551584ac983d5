// The program in the foreground of an interactive shell on a terminal, as a
// user runs it, with a call going to the backend simulator: when the
// terminal closes, the call ends in order (the service gets its stop and a
// close with code 1000), however many hang-up signals the closing sends.
// When its log stops going out (Ctrl+S on the terminal, a pipe nobody
// reads), the call, the pages and the end go on regardless.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/unique_fd.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "support/virtual_audio.h"

extern char** environ;

namespace quendra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::Is;
using testing::SimProcess;
using testing::TempDir;

// What a stream brings (a terminal's screen, a log), read on a task of its
// own so that the writer never waits for the test. Carriage returns are
// dropped, so a terminal's lines read as a pipe's.
class StreamText {
 public:
  explicit StreamText(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~StreamText() { Close(); }
  StreamText(const StreamText&) = delete;
  StreamText& operator=(const StreamText&) = delete;

  // Stops reading and closes the descriptor. The reading task closes it, so
  // it is never closed under a read, and only after taking the lock this
  // takes first: what the caller did with the descriptor before (a write to
  // a terminal) comes before the close for the thread sanitizer too, which
  // does not see the wake-up.
  void Close() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
  }

  // The first line (or the unfinished last one, as a prompt is) matching
  // `re`, with its groups, waiting up to `timeout`; gives up early once the
  // stream has ended without one.
  std::optional<std::vector<std::string>> WaitFor(const std::regex& re,
                                                  std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    size_t seen = 0;
    std::optional<std::vector<std::string>> found;
    auto match = [&](const std::string& line) {
      std::smatch m;
      if (std::regex_search(line, m, re)) found.emplace(m.begin(), m.end());
    };
    auto scan = [&] {
      for (; seen < lines_.size() && !found; ++seen) match(lines_[seen]);
      if (!found) match(partial_);
      return found.has_value();
    };
    cv_.wait_for(lock, timeout, [&] { return scan() || ended_; });
    scan();
    return found;
  }

  // Whether the stream ended (every writer closed it) within `timeout`.
  bool WaitEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> all = lines_;
    if (!partial_.empty()) all.push_back(partial_);
    return all;
  }

 private:
  void Run() {
    char buf[4096];
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents != 0) {
        std::lock_guard lock(mu_);
        if (closing_) break;
      }
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // The end of a pipe, or EIO once nobody holds a terminal's other side.
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == '\r') continue;
        if (buf[i] != '\n') {
          partial_.push_back(buf[i]);
          continue;
        }
        lines_.push_back(std::move(partial_));
        partial_.clear();
      }
      cv_.notify_all();
    }
    std::lock_guard lock(mu_);
    ::close(fd_);
    ended_ = true;
    cv_.notify_all();
  }

  const int fd_;
  const int wake_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string partial_;
  bool closing_ = false;
  bool ended_ = false;
};

// The first line of `lines` matching `re`, with its groups: the lines
// there, else those read from `fd` up to and including one, waiting up to
// `timeout` in all (appended to `lines`). Takes one byte at a time, so that
// nothing after that line is read.
std::optional<std::vector<std::string>> ReadUntil(int fd, const std::regex& re,
                                                  std::chrono::milliseconds timeout,
                                                  std::vector<std::string>* lines) {
  for (const std::string& earlier : *lines) {
    std::smatch m;
    if (std::regex_search(earlier, m, re)) return std::vector<std::string>(m.begin(), m.end());
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return std::nullopt;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c != '\n') {
      line.push_back(c);
      continue;
    }
    lines->push_back(line);
    std::smatch m;
    if (std::regex_search(line, m, re)) return std::vector<std::string>(m.begin(), m.end());
    line.clear();
  }
}

// The system calls themselves: Debian 12's C library declares its wrappers
// without C linkage.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSignal(int pidfd, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
}

// Waits up to `timeout` for the process behind `pidfd` to end.
bool WaitEnded(int pidfd, std::chrono::milliseconds timeout) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// An interactive bash on a pseudo-terminal, as a terminal emulator starts
// one: the shell leads a session of its own with the terminal as its
// controlling terminal, and runs what is typed as foreground jobs.
class Terminal {
 public:
  // `env` changes the test's environment for the shell and what it runs
  // ("NAME=value"; "NAME" alone removes it). `log_fd`, when not -1, is
  // passed on as descriptor 3.
  Terminal(const std::vector<std::string>& env, int log_fd) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name, sizeof name) != 0) {
      if (master >= 0) ::close(master);
      return;
    }
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (const auto& kv : env) {
      const std::string key = kv.substr(0, kv.find('=')) + "=";
      std::erase_if(envs, [&](const std::string& s) { return s.rfind(key, 0) == 0; });
      if (kv.find('=') != std::string::npos) envs.push_back(kv);
    }
    std::vector<std::string> argv = {"/bin/bash", "--norc", "--noprofile", "-i"};
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    // A session of its own first: the terminal it then opens becomes its
    // controlling terminal. The signals a shell expects to find at their
    // defaults are set so, whatever the test runner left.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, name, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
    if (log_fd >= 0) posix_spawn_file_actions_adddup2(&fa, log_fd, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU})
      sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = ::posix_spawn(&shell_, cargv[0], &fa, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      shell_ = -1;
      ::close(master);
      return;
    }
    shell_fd_ = PidfdOpen(shell_);
    // The shell holds the other side by now, so reading starts with it open.
    master_ = master;
    screen_ = std::make_unique<StreamText>(master);
  }

  ~Terminal() {
    if (screen_) screen_->Close();
    if (shell_ > 0 && !reaped_) {
      ::kill(shell_, SIGKILL);
      ::waitpid(shell_, nullptr, 0);
    }
    if (shell_fd_ >= 0) ::close(shell_fd_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool ok() const { return screen_ != nullptr && shell_fd_ >= 0; }
  StreamText& screen() { return *screen_; }

  void Type(const std::string& text) {
    ASSERT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Closes the terminal as an emulator does when its window closes: the
  // master side goes and the terminal hangs up.
  void Close() { screen_->Close(); }

  // Waits up to `timeout` for the shell to end, and reaps it.
  bool WaitShellEnded(std::chrono::milliseconds timeout) {
    if (!WaitEnded(shell_fd_, timeout)) return false;
    reaped_ = ::waitpid(shell_, nullptr, 0) == shell_;
    return reaped_;
  }

 private:
  int master_ = -1;  // read and closed by screen_
  pid_t shell_ = -1;
  int shell_fd_ = -1;
  bool reaped_ = false;
  std::unique_ptr<StreamText> screen_;
};

// The program's status when the shell had ended before it: an orphan comes
// to us, as the test process takes in its orphaned descendants.
constexpr int kReapedByTheShell = -1;

// Where the program's output goes.
enum class Output {
  kTerminal,    // stays on the terminal, as a user's does
  kLogPipe,     // its log (standard error) to a pipe of ours, read all along
  kUnreadPipe,  // standard output and error to one pipe of ours, read only
                // up to the start, then left unread until ReadLogAgain()
};

class OnATerminal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  // Starts the program from an interactive shell on a new terminal.
  // `program_env` adds "NAME=value" to the program's environment alone.
  void Start(const SimProcess& sim, Output output,
             const std::vector<std::string>& program_env = {}) {
    const bool log_on_terminal = output == Output::kTerminal;
    const json cfg = {
        {"session", {{"mic_device", ""}, {"system_audio_enabled", false}, {"sample_rate", 16000}}},
        {"ingest",
         {{"websocket_url", sim.ingest_url()}, {"realtime_websocket_url", sim.realtime_url()}}}};
    const fs::path config = home_.Write("config.json", cfg.dump());
    const std::string audio =
        json({{"devices", json::array({testing::VirtualMic(testing::ConstantSignal(0.25))})},
              {"paced", true},
              {"block_ms", 10}})
            .dump();
    // What the user types, in a script so that the test learns the pid: the
    // script becomes the program.
    std::string script = "#!/bin/sh\necho \"program pid $$\"\n";
    for (const auto& kv : program_env)
      script += "export " + kv.substr(0, kv.find('=')) + "='" + kv.substr(kv.find('=') + 1) + "'\n";
    const char* redirect = output == Output::kTerminal  ? ""
                           : output == Output::kLogPipe ? " 2>&3 3>&-"
                                                        : " >&3 2>&3 3>&-";
    script += std::string("exec '") + QUENDRA_BIN + "'" + redirect + "\n";
    const fs::path start = home_.Write("start-quendra", script);
    fs::permissions(start, fs::perms::owner_all);

    int log[2] = {-1, -1};
    if (!log_on_terminal) {
      ASSERT_EQ(::pipe2(log, O_CLOEXEC), 0);
    }
    terminal_ = std::make_unique<Terminal>(
        std::vector<std::string>{
            "HOME=" + home_.str(), "TERM=dumb", "PS1=ready$ ", "DISPLAY", "WAYLAND_DISPLAY",
            "XDG_RUNTIME_DIR", "QUENDRA_CONFIG=" + config.string(), "QUENDRA_AUDIO_BACKEND=virtual",
            "QUENDRA_VIRTUAL_AUDIO=" + audio, "TMPDIR=" + home_.str()},
        log[1]);
    if (output == Output::kLogPipe) log_ = std::make_unique<StreamText>(log[0]);
    if (output == Output::kUnreadPipe) unread_.Reset(log[0]);
    if (!log_on_terminal) ::close(log[1]);
    ASSERT_TRUE(terminal_->ok());
    StreamText& screen = terminal_->screen();
    ASSERT_TRUE(screen.WaitFor(std::regex(R"(^ready\$ $)"), 20s)) << Screen();
    EXPECT_FALSE(screen.WaitFor(std::regex("no job control"), 0s)) << Screen();
    ASSERT_NO_FATAL_FAILURE(terminal_->Type(start.string() + "\n"));
    auto pid = screen.WaitFor(std::regex(R"(^program pid (\d+)$)"), 20s);
    ASSERT_TRUE(pid) << Screen();
    program_fd_ = PidfdOpen(std::stoi((*pid)[1]));
    ASSERT_GE(program_fd_, 0);

    const std::regex serving(R"(Starting server on http://localhost:(\d+)$)");
    const std::regex watching(testing::kSignalWatchLine);
    if (unread_) {
      auto m = ReadUntil(unread_.Get(), serving, 20s, &early_);
      ASSERT_TRUE(m) << Log();
      port_ = std::stoi((*m)[1]);
      ASSERT_TRUE(ReadUntil(unread_.Get(), watching, 20s, &early_)) << Log();
      return;
    }
    StreamText& out = log_ ? *log_ : screen;
    auto m = out.WaitFor(serving, 20s);
    ASSERT_TRUE(m) << Log();
    port_ = std::stoi((*m)[1]);
    ASSERT_TRUE(out.WaitFor(watching, 20s)) << Log();
  }

  // Reads the pipe left unread again, from where it was left.
  void ReadLogAgain() { log_ = std::make_unique<StreamText>(unread_.Release()); }

  // A request to the program; nullopt when no answer came within the
  // guard.
  std::optional<testing::HttpResponse> Request(const std::string& path) {
    return testing::HttpRequest(port_,
                                "GET " + path + " HTTP/1.1\r\nHost: localhost:" +
                                    std::to_string(port_) + "\r\nConnection: close\r\n\r\n",
                                20s);
  }

  // A call whose audio reaches the service.
  void StartCall(SimProcess& sim) {
    const std::string form = "call_nature=x&call_id=c-1";
    auto r = testing::HttpRequest(
        port_,
        "POST /api/copilot/start HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
            "\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: " +
            std::to_string(form.size()) + "\r\n\r\n" + form,
        30s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(sim.Await(Is("realtime", "message")));  // the call's start
    ASSERT_TRUE(sim.Await(Is("realtime", "audio")));
  }

  // Waits up to `timeout` for the program to end (call once the shell has
  // ended): its exit status, or 128 + the signal that ended it, when it came
  // to us; kReapedByTheShell when it ended before the shell did. nullopt
  // while it runs.
  std::optional<int> WaitProgram(std::chrono::milliseconds timeout) {
    if (!WaitEnded(program_fd_, timeout)) return std::nullopt;
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(program_fd_), &info, WEXITED) != 0)
      return kReapedByTheShell;
    return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  }

  // Ends whatever is left of a run: the program, the shell and the terminal.
  void EndRun() {
    if (program_fd_ >= 0) {
      if (!WaitEnded(program_fd_, 0ms)) PidfdSignal(program_fd_, SIGKILL);
      terminal_.reset();  // the shell is gone: the program, if it ran on, is ours
      siginfo_t info{};
      (void)::waitid(P_PIDFD, static_cast<id_t>(program_fd_), &info, WEXITED);
      ::close(program_fd_);
      program_fd_ = -1;
    }
    terminal_.reset();
    log_.reset();
    unread_.Reset();
    early_.clear();
  }
  void TearDown() override { EndRun(); }

  std::string Screen() { return Joined("screen", terminal_->screen().Lines()); }
  std::string Log() {
    if (unread_ || !early_.empty())
      return Joined("log", early_) + (log_ ? Joined("log, read again", log_->Lines()) : "");
    return log_ ? Joined("log", log_->Lines()) : Joined("screen", terminal_->screen().Lines());
  }
  static std::string Joined(const std::string& what, const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += what + ": " + l + "\n";
    return s;
  }

  TempDir home_{"quendra-terminal"};
  std::unique_ptr<Terminal> terminal_;
  std::unique_ptr<StreamText> log_;
  base::UniqueFd unread_;           // Output::kUnreadPipe, while left unread
  std::vector<std::string> early_;  // what was read of it before
  int program_fd_ = -1;             // the program's pidfd
  int port_ = 0;
};

class ClosingTheTerminal : public OnATerminal {
 protected:
  void EndsInOrderEveryTime(bool log_on_terminal);
};

// Reads the simulator's record up to the end of the realtime connection:
// whether the service got the call's stop and then a close with code 1000,
// or saw the connection drop.
::testing::AssertionResult EndedInOrder(SimProcess& sim) {
  std::vector<json> seen;
  auto end = sim.Await(
      [](const json& j) {
        const std::string event = j.value("event", "");
        return j.value("service", "") == "realtime" && (event == "close" || event == "disconnect");
      },
      &seen);
  if (!end) return ::testing::AssertionFailure() << "the realtime connection never ended";
  const bool stopped = std::any_of(seen.begin(), seen.end(), [](const json& j) {
    return j.value("event", "") == "message" && j["message"].value("type", "") == "stop";
  });
  if (stopped && (*end)["event"] == "close" && end->value("code", 0) == 1000 &&
      end->value("reason", "") == "client shutdown")
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the service saw " << end->dump() << (stopped ? " after the stop" : " and no stop");
}

// Closing the terminal sends the program SIGHUP twice (the shell passes its
// own on to its jobs, and the kernel sends one to the foreground group as
// the shell exits): the call ends in order every time. With the log on the
// terminal, as users run it, every write to it fails (EIO) once the terminal
// is gone, and the end goes on regardless; the log is then not to be read.
void ClosingTheTerminal::EndsInOrderEveryTime(bool log_on_terminal) {
  constexpr int kRuns = 10;
  int in_order = 0;
  for (int run = 1; run <= kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    SimProcess sim;
    ASSERT_NO_FATAL_FAILURE(Start(sim, log_on_terminal ? Output::kTerminal : Output::kLogPipe));
    ASSERT_NO_FATAL_FAILURE(StartCall(sim));

    terminal_->Close();
    const auto ended = EndedInOrder(sim);
    EXPECT_TRUE(ended);
    // The bounds below guard against a hang; they are no timing checks.
    ASSERT_TRUE(terminal_->WaitShellEnded(20s)) << "the shell outlived its terminal";
    const auto status = WaitProgram(20s);
    ASSERT_TRUE(status) << "the program outlived its terminal\n" << Log();
    const bool exited = *status == 0 || *status == kReapedByTheShell;
    EXPECT_TRUE(exited) << "status " << *status << "\n" << Log();
    bool ended_in_log = true;
    if (!log_on_terminal) {
      // The log ends with the orderly end: the program closes, then the
      // call's capture ends.
      ASSERT_TRUE(log_->WaitEnd(20s));
      const auto lines = log_->Lines();
      const auto closed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.ends_with(" Application closed");
      });
      ended_in_log =
          closed != lines.end() && std::any_of(closed, lines.end(), [](const std::string& l) {
            return l.find("[consumeFrames] Context done for source=mic") != std::string::npos;
          });
      EXPECT_TRUE(ended_in_log) << Log();
    }
    in_order += ended && ended_in_log && exited;
    EndRun();
  }
  EXPECT_EQ(in_order, kRuns) << "calls ended in order: " << in_order << " of " << kRuns;
}

TEST_F(ClosingTheTerminal, EndsTheCallInOrderEveryTime) {
  EndsInOrderEveryTime(/*log_on_terminal=*/false);
}

TEST_F(ClosingTheTerminal, EndsTheCallInOrderWithTheLogOnTheTerminal) {
  EndsInOrderEveryTime(/*log_on_terminal=*/true);
}

// Once the terminal has closed, an end that does not come (here held where
// the program shuts its connection to the service) still gives way to
// Ctrl+C or SIGTERM at once, while the terminal's further hang-up did not
// end it.
TEST_F(ClosingTheTerminal, CtrlCOrSigtermStillEndAHeldUpEndAtOnce) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signo));
    SimProcess sim;
    const std::string sim_port =
        std::regex_replace(sim.realtime_url(), std::regex(R"(^ws://[^/]*:(\d+)/.*$)"), "$1");
    const char* asan = std::getenv("ASAN_OPTIONS");
    ASSERT_NO_FATAL_FAILURE(
        Start(sim, Output::kLogPipe,
              {std::string("LD_PRELOAD=") + SHUTDOWN_HOLD_SHIM,
               "QUENDRA_TEST_HOLD_SHUTDOWN_PORT=" + sim_port,
               // The shim is loaded ahead of the sanitizer runtime in those builds.
               std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"}));
    ASSERT_NO_FATAL_FAILURE(StartCall(sim));

    terminal_->Close();
    ASSERT_TRUE(log_->WaitFor(std::regex("^shutdown held$"), 20s)) << Log();
    // Once the shell has ended, both hang-ups were sent: the shell's own,
    // and the kernel's as the shell exited.
    ASSERT_TRUE(terminal_->WaitShellEnded(20s)) << "the shell outlived its terminal";
    ASSERT_EQ(PidfdSignal(program_fd_, signo), 0);
    // The bound guards against a hang; it is no timing check.
    const auto status = WaitProgram(10s);
    ASSERT_TRUE(status) << strsignal(signo) << " did not end the held-up end\n" << Log();
    EXPECT_EQ(*status, 128 + signo) << Log();
    EndRun();
  }
}

// A line of the request log for each of these, over a kilobyte with its
// path: together more than the program keeps while its output takes nothing.
constexpr int kFillRequests = 1000;
std::string FillPath(int i) { return "/fill-" + std::to_string(i) + "-" + std::string(1000, 'x'); }

// Audio frames of the call while the output is blocked: more than the call
// sends between two of its progress lines (one every 500 frames on each
// path), so that the audio path logs meanwhile.
constexpr int kFramesWhileBlocked = 600;

const std::regex kDroppedNote(
    R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[log\] (\d+) lines dropped while the output was blocked$)");

class BlockedOutput : public OnATerminal {
 protected:
  // What must go on while the output takes nothing: requests, each of them
  // logged, get their answers, the page's sign-in check too, and the call's
  // audio keeps reaching the service.
  void GoesOnWhileTheOutputIsBlocked(SimProcess& sim) {
    for (int i = 0; i < kFillRequests; ++i) {
      auto r = Request(FillPath(i));
      ASSERT_TRUE(r) << "request " << i << " got no answer\n" << Log();
      ASSERT_EQ(r->status, 404);
    }
    auto status = Request("/auth/status");
    ASSERT_TRUE(status) << "/auth/status got no answer";
    EXPECT_EQ(status->status, 200);

    // A mark in the service's record: the audio recorded after it came
    // while the output was blocked.
    const std::string sim_port =
        std::regex_replace(sim.realtime_url(), std::regex(R"(^ws://[^/]*:(\d+)/.*$)"), "$1");
    ASSERT_TRUE(testing::HttpRequest(
        std::stoi(sim_port), "GET /api/calls?mark=blocked HTTP/1.1\r\nHost: 127.0.0.1:" + sim_port +
                                 "\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(sim.Await([](const json& j) {
      return j.value("service", "") == "rest" &&
             j.value("path", "").find("mark=blocked") != std::string::npos;
    }));
    for (int n = 0; n < kFramesWhileBlocked; ++n)
      ASSERT_TRUE(sim.Await(Is("realtime", "audio"))) << "the audio stopped after " << n;
  }

  // The program's exit status, as the shell that ran it tells it.
  std::optional<std::string> ExitStatus() {
    terminal_->Type("echo \"exit status $?\"\n");
    auto m = terminal_->screen().WaitFor(std::regex(R"(^exit status (\d+)$)"), 20s);
    if (!m) return std::nullopt;
    return (*m)[1];
  }
};

// Ctrl+S stops the terminal taking output, and with it the log; Ctrl+Q lets
// it go on: first what was kept, in order, then how many lines were
// dropped meanwhile, then what comes after.
TEST_F(BlockedOutput, CtrlSOnTheTerminalHoldsUpNothingAndCtrlQBringsTheLogBack) {
  SimProcess sim;
  ASSERT_NO_FATAL_FAILURE(Start(sim, Output::kTerminal));
  ASSERT_NO_FATAL_FAILURE(StartCall(sim));
  ASSERT_NO_FATAL_FAILURE(terminal_->Type("\x13"));  // Ctrl+S
  ASSERT_NO_FATAL_FAILURE(GoesOnWhileTheOutputIsBlocked(sim));

  ASSERT_NO_FATAL_FAILURE(terminal_->Type("\x11"));  // Ctrl+Q
  StreamText& screen = terminal_->screen();
  auto note = screen.WaitFor(kDroppedNote, 20s);
  ASSERT_TRUE(note) << Screen();
  ASSERT_TRUE(Request("/after-the-stop"));
  ASSERT_TRUE(screen.WaitFor(std::regex("/after-the-stop HTTP/1.1\" from "), 20s)) << Screen();

  const std::regex fill_line(R"( "GET http://localhost:\d+/fill-(\d+)-x+ HTTP/1.1" from )");
  const std::regex frame_line(R"( \[RealtimeStreamer.Send\] Sending frame (\d+),)");
  const auto lines = screen.Lines();
  int fills = 0;
  int frame = 0;
  std::optional<size_t> note_at, after_at;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_search(lines[i], m, fill_line)) {
      // Those kept are the first ones, in order; none comes after the note.
      ASSERT_EQ(std::stoi(m[1]), fills) << Screen();
      ASSERT_FALSE(note_at) << Screen();
      ++fills;
    } else if (std::regex_search(lines[i], m, frame_line)) {
      EXPECT_GT(std::stoi(m[1]), frame) << Screen();
      frame = std::stoi(m[1]);
    } else if (std::regex_search(lines[i], kDroppedNote)) {
      EXPECT_FALSE(note_at) << "a second note\n" << Screen();
      note_at = i;
    } else if (lines[i].find("/after-the-stop ") != std::string::npos) {
      after_at = i;
    }
  }
  EXPECT_LT(fills, kFillRequests);
  EXPECT_GE(std::stoi((*note)[1]), kFillRequests - fills);
  ASSERT_TRUE(note_at && after_at);
  EXPECT_LT(*note_at, *after_at);

  // Ctrl+C ends it as ever.
  ASSERT_NO_FATAL_FAILURE(terminal_->Type("\x03"));
  EXPECT_TRUE(EndedInOrder(sim));
  ASSERT_TRUE(WaitEnded(program_fd_, 20s)) << Screen();
  EXPECT_EQ(ExitStatus(), "0") << Screen();
  EXPECT_TRUE(screen.WaitFor(std::regex(" Application closed$"), 0s)) << Screen();
}

// Standard output and error into a pipe whose reader stopped reading (a
// pager left waiting): nothing waits for it, and the end, with the pipe
// still full, comes in order regardless. The pipe then holds whole lines.
TEST_F(BlockedOutput, AFullPipeNobodyReadsHoldsUpNeitherTheCallNorTheEnd) {
  SimProcess sim;
  ASSERT_NO_FATAL_FAILURE(Start(sim, Output::kUnreadPipe));
  ASSERT_NO_FATAL_FAILURE(StartCall(sim));
  ASSERT_NO_FATAL_FAILURE(GoesOnWhileTheOutputIsBlocked(sim));

  ASSERT_EQ(PidfdSignal(program_fd_, SIGTERM), 0);
  EXPECT_TRUE(EndedInOrder(sim));
  ASSERT_TRUE(WaitEnded(program_fd_, 20s)) << "the program did not end";
  EXPECT_EQ(ExitStatus(), "0") << Screen();

  // The shell holds the pipe too: once it has gone, the pipe ends after
  // what it holds.
  terminal_->Close();
  ASSERT_TRUE(terminal_->WaitShellEnded(20s));
  ReadLogAgain();
  ASSERT_TRUE(log_->WaitEnd(20s));
  const std::regex whole(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S)");
  for (const auto& line : log_->Lines())
    EXPECT_TRUE(std::regex_search(line, whole)) << "not a whole line: " << line.substr(0, 200);
}

}  // namespace
}  // namespace quendra
