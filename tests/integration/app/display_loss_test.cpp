// The program in its window on a private X server, with a call or a
// recording going to the backend simulator, when the X server goes away (a
// log-out ends it, a crash kills it): the session ends in order (the
// service gets its stop and a close with code 1000), the log says the
// display was lost, the program ends with the status that says so, and none
// of its processes (the web view's) stays behind.

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/unique_fd.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "support/virtual_audio.h"
#include "support/xvfb.h"

namespace quendra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::ChildProcess;
using testing::Is;
using testing::SimProcess;
using testing::TempDir;

// The exit status of a program whose display went away (the README's).
constexpr int kDisplayLostStatus = 3;
constexpr char kDisplayLostLine[] = "[window] display lost: ";

// The processes whose parent is this test process, but for `except`.
std::vector<pid_t> ChildrenOfThisProcess(const std::vector<pid_t>& except) {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream rest(stat.substr(end + 1));
    char state = 0;
    pid_t parent = 0;
    const pid_t pid = std::stoi(name);
    if (rest >> state >> parent && parent == self &&
        std::find(except.begin(), except.end(), pid) == except.end())
      children.push_back(pid);
  }
  return children;
}

std::string CommandOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

// Waits until the processes the program left behind (they come to this
// process, a subreaper) have ended, reaping them; answers those still there
// after 30 s (a guard against a hang, not a timing check). `ours` are this
// test's own children.
std::vector<std::string> Leftovers(const std::vector<pid_t>& ours) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    std::vector<std::string> alive;
    for (pid_t pid : ChildrenOfThisProcess(ours)) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) continue;
      alive.push_back(CommandOf(pid) + " (" + std::to_string(pid) + ")");
    }
    if (alive.empty() || std::chrono::steady_clock::now() > until) return alive;
    std::this_thread::sleep_for(50ms);
  }
}

// Whether the process behind `pid` ended within `timeout`, without reaping it.
bool Ended(pid_t pid, std::chrono::milliseconds timeout) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  ::close(fd);
  return ended;
}

// Reads the simulator's record to the end of `service`'s connection: whether
// the service got the session's stop and then a close with code 1000, or saw
// the connection drop.
::testing::AssertionResult EndedInOrder(SimProcess& sim, const std::string& service) {
  std::vector<json> seen;
  auto end = sim.Await(
      [&](const json& j) {
        const std::string event = j.value("event", "");
        return j.value("service", "") == service && (event == "close" || event == "disconnect");
      },
      &seen);
  if (!end) return ::testing::AssertionFailure() << "the connection never ended";
  const bool stopped = std::any_of(seen.begin(), seen.end(), [&](const json& j) {
    return j.value("service", "") == service && j.value("event", "") == "message" &&
           j["message"].value("type", "") == "stop";
  });
  if (stopped && (*end)["event"] == "close" && end->value("code", 0) == 1000)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the service saw " << end->dump() << (stopped ? " after the stop" : " and no stop");
}

struct Session {
  const char* name;
  const char* path;  // the route that starts it
  const char* form;
  const char* service;      // the simulator's service it streams to
  const char* audio_event;  // the record of its audio there
};
void PrintTo(const Session& s, std::ostream* os) { *os << s.name; }
constexpr Session kCall{"Call", "/api/copilot/start", "call_nature=x&call_id=c-1", "realtime",
                        "audio"};
constexpr Session kRecording{"Recording", "/api/recording/start", "mic_device=mic-1", "ingest",
                             "frame"};

// A rendering path: the variable's value and what the log says of it.
struct Path {
  const char* name;
  const char* acceleration;
  const char* logged;
};
void PrintTo(const Path& p, std::ostream* os) { *os << p.name; }
constexpr Path kOnTheCpu{"PaintedOnTheCpu", "off", "[window] rendering: painted on the CPU"};
constexpr Path kComposited{"Composited", "on", "[window] rendering: composited through OpenGL"};

class DisplayLoss : public ::testing::Test {
 protected:
  // The program's web view starts processes of its own; once the program
  // has ended, any left come to this process, where the test finds them.
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

  // Starts the simulator, the X server and the program in its window on
  // `path`; `env` adds "NAME=value" to the program's environment.
  void Start(const Path& path, const std::vector<std::string>& env = {}) {
    sim_ = std::make_unique<SimProcess>();
    std::string error;
    ASSERT_TRUE(display_.Start(&error)) << error;
    const json config = {
        {"session", {{"mic_device", ""}, {"system_audio_enabled", false}, {"sample_rate", 16000}}},
        {"ingest",
         {{"websocket_url", sim_->ingest_url()},
          {"realtime_websocket_url", sim_->realtime_url()}}}};
    const std::string audio =
        json({{"devices", json::array({testing::VirtualMic(testing::ConstantSignal(0.25))})},
              {"paced", true}})
            .dump();
    std::vector<std::string> program_env = {
        "HOME=" + home_.str(),
        "TMPDIR=" + home_.str(),
        "XDG_RUNTIME_DIR",
        "WAYLAND_DISPLAY",
        "DISPLAY=" + display_.Display(),
        "QUENDRA_CONFIG=" + home_.Write("config.json", config.dump()).string(),
        "QUENDRA_AUDIO_BACKEND=virtual",
        "QUENDRA_VIRTUAL_AUDIO=" + audio,
        std::string("QUENDRA_HARDWARE_ACCELERATION=") + path.acceleration};
    program_env.insert(program_env.end(), env.begin(), env.end());
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{QUENDRA_BIN}, program_env);
    auto started =
        app_->WaitForLine(std::regex(R"(Starting server on http://localhost:(\d+)$)"), 20s);
    ASSERT_TRUE(started) << Log();
    port_ = std::stoi((*started)[1]);
  }

  // Waits until the window has the first page's stylesheet: the page is
  // being drawn.
  void AwaitPage() {
    ASSERT_TRUE(app_->WaitForLine(std::regex("\"GET http://localhost:" + std::to_string(port_) +
                                             R"(/static/tailwind\.css HTTP/1\.1" from )"),
                                  60s, /*from_stdout=*/true))
        << "the window never loaded the page\n"
        << Log();
  }

  void StartSession(const Session& session) {
    const std::string form = session.form;
    auto r = testing::HttpRequest(
        port_,
        std::string("POST ") + session.path +
            " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
            "\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: " +
            std::to_string(form.size()) + "\r\n\r\n" + form,
        30s);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    ASSERT_TRUE(sim_->Await(Is(session.service, session.audio_event)));
  }

  // Once the program has ended: none of its processes is left, then its
  // exit status (or 128 + the signal that ended it).
  std::optional<int> AwaitEnd() {
    // The bound guards against a hang; it is no timing check.
    if (!Ended(app_->pid(), 30s)) {
      ADD_FAILURE() << "the program outlived its display\n" << Log();
      return std::nullopt;
    }
    const auto left = Leftovers({sim_->pid(), app_->pid()});
    EXPECT_TRUE(left.empty()) << "left behind: " << ::testing::PrintToString(left);
    return app_->Wait(30s);
  }

  // Whether the log says the display was lost, then closes as on Quit.
  ::testing::AssertionResult LoggedTheLoss() {
    const auto lines = app_->StderrLines();
    const auto lost = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find(kDisplayLostLine) != std::string::npos;
    });
    if (lost == lines.end()) return ::testing::AssertionFailure() << "no line of the loss";
    if (std::none_of(lost, lines.end(),
                     [](const std::string& l) { return l.ends_with(" Application closed"); }))
      return ::testing::AssertionFailure() << "not closed after the loss";
    return ::testing::AssertionSuccess();
  }

  std::string Log() {
    std::string s;
    for (const auto& l : app_->StderrLines()) s += "log: " + l + "\n";
    return s;
  }

  TempDir home_{"quendra-display-loss"};
  testing::Xvfb display_;
  std::unique_ptr<SimProcess> sim_;
  std::unique_ptr<ChildProcess> app_;
  int port_ = 0;
};

class DuringASession : public DisplayLoss,
                       public ::testing::WithParamInterface<std::tuple<Session, Path, int>> {};

// The X server ends (SIGTERM, as at a log-out) or dies (SIGKILL) while the
// window shows the page and a session streams: the session ends as on Quit.
TEST_P(DuringASession, EndsTheSessionInOrder) {
  const auto& [session, path, signo] = GetParam();
  ASSERT_NO_FATAL_FAILURE(Start(path));
  ASSERT_TRUE(app_->WaitForLog(path.logged)) << Log();
  ASSERT_NO_FATAL_FAILURE(AwaitPage());
  ASSERT_NO_FATAL_FAILURE(StartSession(session));

  display_.Stop(signo);
  EXPECT_TRUE(EndedInOrder(*sim_, session.service));
  const auto status = AwaitEnd();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, kDisplayLostStatus) << Log();
  EXPECT_TRUE(LoggedTheLoss()) << Log();
}

INSTANTIATE_TEST_SUITE_P(XServerGone, DuringASession,
                         ::testing::Combine(::testing::Values(kCall, kRecording),
                                            ::testing::Values(kOnTheCpu, kComposited),
                                            ::testing::Values(SIGTERM, SIGKILL)),
                         [](const auto& p) {
                           return std::string(std::get<0>(p.param).name) + "_" +
                                  std::get<1>(p.param).name + "_" +
                                  (std::get<2>(p.param) == SIGKILL ? "Killed" : "Terminated");
                         });

class BeforeTheWindow : public DisplayLoss, public ::testing::WithParamInterface<Path> {};

// The X server dies after the program connected to it and before the window
// is made: the window is made on the dead connection without a crash, and
// the program ends at once with the same status and line.
TEST_P(BeforeTheWindow, EndsWithoutACrash) {
  const fs::path fifo = home_.path() / "window-hold";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Open at both ends here first, so that neither side waits for the other
  // to open it.
  base::UniqueFd hold(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(hold);
  const char* asan = std::getenv("ASAN_OPTIONS");
  ASSERT_NO_FATAL_FAILURE(Start(
      GetParam(),
      {std::string("LD_PRELOAD=") + WINDOW_HOLD_SHIM, "QUENDRA_TEST_WINDOW_HOLD=" + fifo.string(),
       // The shim is loaded ahead of the sanitizer runtime in those builds.
       std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"}));
  ASSERT_TRUE(app_->WaitForLine(std::regex("^window held$"), 20s)) << Log();

  display_.Stop(SIGKILL);
  EXPECT_EQ(::write(hold.Get(), "g", 1), 1);  // lets the program go on
  hold.Reset();
  const auto status = AwaitEnd();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, kDisplayLostStatus) << Log();
  EXPECT_TRUE(LoggedTheLoss()) << Log();
}

INSTANTIATE_TEST_SUITE_P(XServerGone, BeforeTheWindow, ::testing::Values(kOnTheCpu, kComposited),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quendra
