// Starts build/bin/quendra as a user would and talks to it over loopback.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "headless.h"
#include "integration/server/harness.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quendra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Get;
using testing::Headless;
using testing::HttpRequest;
using testing::TempDir;

TEST_F(Headless, LogsBannerServesAndEndsOnSigterm) {
  Start();
  auto lines = proc_->StderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_search(
      lines[0], std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Sorvane \d+\.\d+\.\d+ )"
                           R"(\(commit: [0-9a-f]{40}, built: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)$)")))
      << lines[0];
  EXPECT_TRUE(proc_->WaitForLine(std::regex("No config found, using defaults"), 1s));
  EXPECT_TRUE(proc_->WaitForLine(std::regex("Serving static files from: .*Resources/static$"), 1s))
      << Dump();

  proc_->Signal(SIGTERM);
  auto status = proc_->Wait(5s);
  ASSERT_TRUE(status) << "did not exit within 5 s\n" << Dump();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(proc_->WaitForLine(std::regex("Application closed$"), 0s)) << Dump();
}

// Ctrl+C, and the closing of the terminal that runs it, end it the same way.
TEST_F(Headless, SigintAndSighupEndItToo) {
  for (int signo : {SIGINT, SIGHUP}) {
    SCOPED_TRACE(signo);
    Start();
    proc_->Signal(signo);
    auto status = proc_->Wait(5s);
    ASSERT_TRUE(status) << Dump();
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(proc_->WaitForLine(std::regex("Application closed$"), 0s));
  }
}

TEST_F(Headless, ListensOnLoopbackOnly) {
  Start();
  // Every listening socket on our port is bound to a loopback address.
  char hexport[8];
  snprintf(hexport, sizeof hexport, "%04X", port_);
  int listeners = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state;
      f >> sl >> local >> remote >> state;
      if (state != "0A" || local.substr(local.find(':') + 1) != hexport) continue;
      ++listeners;
      std::string addr = local.substr(0, local.find(':'));
      bool loop4 = addr == "0100007F";
      bool loop6 = addr == "00000000000000000000000001000000";
      EXPECT_TRUE(loop4 || loop6) << table << " " << addr;
    }
  }
  EXPECT_GE(listeners, 1);
}

TEST_F(Headless, ServesStaticFilesCompressedWhenAsked) {
  Start();
  std::string want =
      quendra::testing::ReadFileText(std::string(QUENDRA_STATIC_DIR) + "/htmx.min.js");
  ASSERT_FALSE(want.empty());

  auto plain = HttpRequest(port_, Get("/static/htmx.min.js", port_));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, want);
  EXPECT_EQ(plain->headers.count("content-encoding"), 0u);
  EXPECT_NE(plain->headers["content-type"].find("javascript"), std::string::npos);

  auto gz = HttpRequest(port_, Get("/static/htmx.min.js", port_, "Accept-Encoding: gzip\r\n"));
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->status, 200);
  EXPECT_EQ(gz->headers["content-encoding"], "gzip");
  EXPECT_LT(gz->body.size(), want.size());
  EXPECT_EQ(testing::Gunzip(gz->body), want);

  // The request log on stdout names the path but never the query.
  ASSERT_TRUE(HttpRequest(port_, Get("/static/htmx.min.js?token=secret", port_)));
  auto logged = proc_->WaitForLine(std::regex(R"(GET http://localhost:\d+/static/htmx.min.js)"), 5s,
                                   /*from_stdout=*/true);
  EXPECT_TRUE(logged) << Dump();
  for (auto& l : proc_->StdoutLines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST_F(Headless, AnswersForeignHostsUnknownPathsAndWrongMethods) {
  Start();
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /static/htmx.min.js HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 403},
      {"GET /static/htmx.min.js HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) +
           "\r\nConnection: close\r\n\r\n",
       403},
      {Get("/no/such/page", port_), 404},
      {Get("/static/../../../../etc/passwd", port_), 404},
      {Get("/static/%2e%2e/%2e%2e/etc/passwd", port_), 404},
      {"POST /static/htmx.min.js HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       405},
      {"BROKEN\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto r = HttpRequest(port_, c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
  }
  // Still serving after all that.
  auto ok = HttpRequest(port_, Get("/static/htmx.min.js", port_));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

// Without a window there is no chooser to show: the answer comes at once.
TEST_F(Headless, FilePickerAnswersWithoutAWindow) {
  Start();
  auto r = HttpRequest(
      port_, "POST /api/file-picker HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r) << Dump();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers["content-type"], "application/json");
  EXPECT_EQ(r->body,
            "{\"success\":false,\"error\":\"no window is open to show the file chooser\"}\n");
}

TEST_F(Headless, ExitsPromptlyWithARequestInFlight) {
  Start();
  // A client that sent half a request keeps its connection's task waiting.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string half = "GET /static/htmx.min.js HTTP/1.1\r\nHost: localhost:";
  ASSERT_GT(send(fd, half.data(), half.size(), MSG_NOSIGNAL), 0);

  proc_->Signal(SIGTERM);
  auto status = proc_->Wait(5s);
  close(fd);
  ASSERT_TRUE(status) << Dump();
  EXPECT_EQ(*status, 0);
}

// A copilot page's live channel stays open for as long as the page. Hundreds
// of idle ones, as a local program may open, leave the pages, the sign-in
// status, the event stream and one more page's channel served. The program
// starts as a desktop session starts it, with a soft limit of 1024 open files.
TEST_F(Headless, IdleCopilotSocketsLeavePagesAnswering) {
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 4096) GTEST_SKIP() << "a hard limit of " << files.rlim_max << " open files";
  Start({}, {"/bin/sh", "-c", "ulimit -Sn 1024 && exec \"$0\"", QUENDRA_BIN});
  namespace st = server::testing;
  const std::string host = "localhost:" + std::to_string(port_);
  auto upgrade = [&](st::RawClient& c) {
    if (!c.Send(st::UpgradeRequest(host))) return 0;
    auto head = c.ReadHead();
    return head ? head->status : 0;
  };

  constexpr int kIdle = 300;
  std::vector<std::unique_ptr<st::RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<st::RawClient>(port_));
    ASSERT_EQ(upgrade(*idle.back()), 101) << "socket " << i << "\n" << Dump();
  }

  for (const char* path : {"/login", "/auth/status", "/static/htmx.min.js"}) {
    auto r = HttpRequest(port_, Get(path, port_));
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
  }
  st::RawClient events(port_);
  ASSERT_TRUE(events.Send(st::GetRequest(host, "/api/telemetry/stream")));
  auto head = events.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(events.ReadChunk(), "data: {\"connected\": true}\n\n");
  auto telemetry = events.ReadChunk();
  ASSERT_TRUE(telemetry);
  EXPECT_EQ(telemetry->rfind("data: {\"active\":false,", 0), 0u) << *telemetry;
  st::RawClient page(port_);
  EXPECT_EQ(upgrade(page), 101);
}

TEST(ConfigFailure, ExitsWithStatusOneAndOpensNoListener) {
  TempDir home("quendra-home");
  ChildProcess proc({QUENDRA_BIN},
                    {"HOME=" + home.str(), "DISPLAY", "QUENDRA_CONFIG=/nonexistent"});
  auto status = proc.Wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  auto lines = proc.StderrLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Sorvane "), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      lines[1], std::regex(R"(load config: open /nonexistent: No such file or directory$)")))
      << lines[1];
}

TEST(ConfigFailure, BadFileContents) {
  TempDir home("quendra-home");
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "load config: config is empty$"},
      // A decoding error names the file.
      {"{", "load config: PATH: parse error "},
      {R"({"session":{"sample_rate":"fast"}})", "load config: PATH: json: cannot unmarshal string"},
  };
  for (const auto& c : cases) {
    std::string path = home.str() + "/config.json";
    std::ofstream(path) << c.text;
    ChildProcess proc({QUENDRA_BIN}, {"HOME=" + home.str(), "DISPLAY", "QUENDRA_CONFIG=" + path});
    auto status = proc.Wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1) << c.text;
    const std::string error = std::regex_replace(c.error, std::regex("PATH"), path);
    EXPECT_TRUE(proc.WaitForLine(std::regex(error), 0s)) << c.text;
  }
}

// A misspelt key is named in the log before anything else happens, and the
// program runs on with the default in its place.
TEST(ConfigWarning, UnknownKeyIsNamedAndTheProgramRuns) {
  TempDir home("quendra-home");
  const auto config =
      home.Write("config.json", R"({"ingest": {"api_base_ur": "http://127.0.0.1:9"}})");
  ChildProcess proc({QUENDRA_BIN}, {"HOME=" + home.str(), "DISPLAY", "WAYLAND_DISPLAY",
                                    "QUENDRA_CONFIG=" + config.string()});
  ASSERT_TRUE(proc.WaitForLine(std::regex("Starting server on"), 20s));
  const auto lines = proc.StderrLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[1].find("Ignoring unknown config key ingest.api_base_ur in " + config.string()),
            std::string::npos)
      << lines[1];
}

// SIGINT, SIGTERM or SIGHUP during start-up ends the program at once, as it
// would any program, instead of being held until the server serves. Start-up
// is held (by a preloaded stand-in) where the configuration is looked up.
TEST(EarlySignal, EndsTheProgramDuringStartUp) {
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signo);
    TempDir home("quendra-home");
    const char* asan = std::getenv("ASAN_OPTIONS");
    ChildProcess proc(
        {QUENDRA_BIN},
        {"HOME=" + home.str(), "DISPLAY", "WAYLAND_DISPLAY", "QUENDRA_CONFIG",
         std::string("LD_PRELOAD=") + STARTUP_HOLD_SHIM,
         std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"});
    ASSERT_TRUE(proc.WaitForLine(std::regex("^start-up held$"), 20s));
    proc.Signal(signo);
    // The bound guards against the hang of a held signal; it is no timing check.
    auto status = proc.Wait(10s);
    ASSERT_TRUE(status) << "the signal did not end the program";
    EXPECT_EQ(*status, 128 + signo);
  }
}

}  // namespace
}  // namespace quendra
