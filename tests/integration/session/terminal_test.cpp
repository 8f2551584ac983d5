// The program in the foreground of an interactive shell on a terminal, as a
// user runs it, with a call going to the backend simulator: when the
// terminal closes, the call ends in order (the service gets its stop and a
// close with code 1000), however many hang-up signals the closing sends.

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
  // it is never closed under a read.
  void Close() {
    if (!thread_.joinable()) return;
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
      if (p[1].revents != 0) break;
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
    ::close(fd_);
    std::lock_guard lock(mu_);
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
  bool ended_ = false;
};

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

class ClosingTheTerminal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  // Starts the program from an interactive shell on a new terminal. Its log
  // goes to a pipe of ours, or stays on the terminal as a user's does.
  // `program_env` adds "NAME=value" to the program's environment alone.
  void Start(const SimProcess& sim, bool log_on_terminal,
             const std::vector<std::string>& program_env = {}) {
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
    script +=
        std::string("exec '") + QUENDRA_BIN + "'" + (log_on_terminal ? "" : " 2>&3 3>&-") + "\n";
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
    if (!log_on_terminal) {
      ::close(log[1]);
      log_ = std::make_unique<StreamText>(log[0]);
    }
    ASSERT_TRUE(terminal_->ok());
    StreamText& screen = terminal_->screen();
    ASSERT_TRUE(screen.WaitFor(std::regex(R"(^ready\$ $)"), 20s)) << Screen();
    EXPECT_FALSE(screen.WaitFor(std::regex("no job control"), 0s)) << Screen();
    ASSERT_NO_FATAL_FAILURE(terminal_->Type(start.string() + "\n"));
    auto pid = screen.WaitFor(std::regex(R"(^program pid (\d+)$)"), 20s);
    ASSERT_TRUE(pid) << Screen();
    program_fd_ = PidfdOpen(std::stoi((*pid)[1]));
    ASSERT_GE(program_fd_, 0);

    StreamText& out = log_ ? *log_ : screen;
    auto m = out.WaitFor(std::regex(R"(Starting server on http://localhost:(\d+)$)"), 20s);
    ASSERT_TRUE(m) << Log();
    port_ = std::stoi((*m)[1]);
    ASSERT_TRUE(out.WaitFor(std::regex(testing::kSignalWatchLine), 20s)) << Log();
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
  }
  void TearDown() override { EndRun(); }

  void EndsInOrderEveryTime(bool log_on_terminal);

  std::string Screen() { return Joined("screen", terminal_->screen().Lines()); }
  std::string Log() {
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
  int program_fd_ = -1;  // the program's pidfd
  int port_ = 0;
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
    ASSERT_NO_FATAL_FAILURE(Start(sim, log_on_terminal));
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
        Start(sim, /*log_on_terminal=*/false,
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

}  // namespace
}  // namespace quendra
