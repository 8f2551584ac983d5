// What a page costs over the backend hop it is made from: /home with 100
// calls and /calls/{id} with a 200-segment transcript, each requested 1,000
// times from the program as a user runs it (signed in, headless, its request
// log and gzip on; asked the way the window asks: "Accept-Encoding: gzip,
// deflate", the answer inflated), in alternation with the hop alone: the same
// JSON fetched straight from the simulator with the program's own REST
// client. Not a race between two peers: the page side does the hop and then
// makes the page, so the difference between the two is what making and
// serving the page adds.
//
// Time: p50 and p99 of each side and their difference. CPU is counted alike
// on both sides, from the scheduler's clock (every thread's run time in
// /proc/<pid>/task/*/schedstat) of the same three processes: this one (the
// client: the page's HTTP connection or the REST client, and the threads
// that take the program's request log and the simulator's records), the
// program and the simulator. The sides alternate in blocks of 50 requests,
// so each block's CPU is that side's; the program idles through the hop's
// blocks, and what it spends there is counted on the hop's side. CPU is the
// steadier figure on a loaded machine. The page's renderer is not in it:
// the page is fetched, not drawn (bench/startup/window_start.py and
// bench/copilot time the window).

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "support/process.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "util/api_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using quendra::testing::ChildProcess;
using quendra::testing::SimProcess;
using quendra::testing::TempDir;
using namespace std::chrono_literals;

constexpr int kRounds = 1000;

// One keep-alive connection that asks as the window's web view does;
// answers the body of each GET (Content-Length or chunked framing),
// inflated when it came gzipped.
class Conn {
 public:
  explicit Conn(int port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::perror("connect");
  }
  ~Conn() { ::close(fd_); }

  std::string Get(const std::string& path) {
    const std::string req =
        "GET " + path +
        " HTTP/1.1\r\n"
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
        "Accept-Encoding: gzip, deflate\r\n"
        "Accept-Language: C\r\n"
        "Connection: Keep-Alive\r\n"
        "Host: localhost:" +
        std::to_string(port_) +
        "\r\n"
        "Sec-Fetch-Dest: document\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Site: none\r\n\r\n";
    (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) Fill();
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    head = quendra::base::AsciiLower(head);
    const bool gzipped = head.find("\r\ncontent-encoding: gzip") != std::string::npos;
    std::string body;
    if (size_t p = head.find("content-length: "); p != std::string::npos) {
      const size_t n = std::stoul(head.substr(p + 16));
      while (buf_.size() < n) Fill();
      body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else {
      for (;;) {  // chunked
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) Fill();
        const size_t n = std::stoul(buf_.substr(0, eol), nullptr, 16);
        while (buf_.size() < eol + 2 + n + 2) Fill();
        body.append(buf_, eol + 2, n);
        buf_.erase(0, eol + 2 + n + 2);
        if (n == 0) break;
      }
    }
    last_gzipped_ = gzipped;
    return gzipped ? quendra::testing::Gunzip(body) : body;
  }

  bool last_gzipped() const { return last_gzipped_; }

 private:
  void Fill() {
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      std::fprintf(stderr, "connection ended\n");
      std::exit(1);
    }
    buf_.append(tmp, static_cast<size_t>(n));
  }
  int port_;
  int fd_;
  std::string buf_;
  bool last_gzipped_ = false;
};

struct Stats {
  double p50_ms, p99_ms, mean_ms;
  // CPU per request, us: this process (the client), the program, the
  // simulator.
  double client_us, program_us, sim_us;
  double cpu_us() const { return client_us + program_us + sim_us; }
};

// CPU seconds that every thread of process `pid` has run, from the
// scheduler's own clock (exact, where utime+stime is sampled at the tick).
double ProcessRunSeconds(pid_t pid) {
  glob_t g{};
  const std::string pattern = "/proc/" + std::to_string(pid) + "/task/*/schedstat";
  double total = 0;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::ifstream in(g.gl_pathv[i]);
      unsigned long long ns = 0;
      if (in >> ns) total += static_cast<double>(ns) / 1e9;
    }
  }
  ::globfree(&g);
  return total;
}

// The processes whose CPU both sides count.
struct Processes {
  pid_t client, program, sim;
};

struct Cpu {
  double client = 0, program = 0, sim = 0;
};

Cpu Sample(const Processes& p) {
  return {ProcessRunSeconds(p.client), ProcessRunSeconds(p.program), ProcessRunSeconds(p.sim)};
}

// One side's requests and the CPU of its blocks.
struct Side {
  std::vector<double> ms;
  Cpu cpu;

  template <class F>
  void Block(const Processes& p, int n, F request) {
    const Cpu c0 = Sample(p);
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      request();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    const Cpu c1 = Sample(p);
    cpu.client += c1.client - c0.client;
    cpu.program += c1.program - c0.program;
    cpu.sim += c1.sim - c0.sim;
  }

  Stats Summarise() {
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) sum += v;
    const double n = static_cast<double>(ms.size());
    return {ms[ms.size() / 2],    ms[ms.size() * 99 / 100], sum / n,
            cpu.client * 1e6 / n, cpu.program * 1e6 / n,    cpu.sim * 1e6 / n};
  }
};

// Blocks long enough that a process's work spilling past the last answer of
// a block (a log line written late) is a small part of the next one, short
// enough that the sides still share whatever the machine does meanwhile.
constexpr int kBlock = 50;

// Runs `page` and `hop` in alternating blocks, each side first in turn.
template <class A, class B>
std::pair<Stats, Stats> MeasureSideBySide(const Processes& procs, A page, B hop) {
  for (int i = 0; i < 50; ++i) page(), hop();  // warm-up
  Side a, b;
  a.ms.reserve(kRounds);
  b.ms.reserve(kRounds);
  for (int i = 0; i < kRounds / kBlock; ++i) {
    if (i % 2 == 0) {
      a.Block(procs, kBlock, page);
      b.Block(procs, kBlock, hop);
    } else {
      b.Block(procs, kBlock, hop);
      a.Block(procs, kBlock, page);
    }
  }
  return {a.Summarise(), b.Summarise()};
}

// The simulator is a child of this process; SimProcess keeps its pid to
// itself, so it is found by its executable.
pid_t FindChild(const std::string& exe) {
  const std::string self = std::to_string(::getpid());
  glob_t g{};
  pid_t found = -1;
  if (::glob("/proc/[0-9]*/stat", 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc && found < 0; ++i) {
      std::ifstream in(g.gl_pathv[i]);
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      long ppid = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
      if (std::to_string(ppid) != self) continue;
      const std::string dir(g.gl_pathv[i], std::strlen(g.gl_pathv[i]) - 5);
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(dir + "/exe", ec);
      if (!ec && std::filesystem::equivalent(target, exe, ec)) found = std::stoi(dir.substr(6));
    }
  }
  ::globfree(&g);
  return found;
}

std::string LoadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "?";
  char buf[128] = {};
  const bool ok = std::fgets(buf, sizeof buf, f) != nullptr;
  std::fclose(f);
  if (!ok) return "?";
  // The 1, 5 and 15 minute averages only.
  std::string s = buf;
  size_t end = 0;
  for (int i = 0; i < 3 && end != std::string::npos; ++i) end = s.find(' ', end + (i > 0));
  return s.substr(0, end);
}

nlohmann::ordered_json Call(int i, int segments) {
  nlohmann::ordered_json c;
  c["id"] = "call-" + std::to_string(i);
  c["callType"] = i % 3 == 0 ? "discovery" : i % 3 == 1 ? "demo" : "pricing";
  c["outcomeTag"] = "next_step";
  c["title"] = "Call number " + std::to_string(i);
  c["summaryText"] = "## Summary\n\nA *short* summary of call " + std::to_string(i) + ".";
  c["startedAt"] = "2026-12-10T15:00:00Z";
  c["endedAt"] = "2026-12-10T15:32:10Z";
  c["talkRatioUser"] = 0.42;
  c["processingStatus"] = "completed";
  c["transcriptionStatus"] = "completed";
  c["analysisStatus"] = "completed";
  c["confidenceScore"] = 72;
  c["confidenceLabel"] = "warm";
  c["analysisJson"] = {
      {"summary", {{"overview", "o"}, {"keyPoints", {"one", "two", "three"}}, {"outcome", "x"}}},
      {"actionItems", {{{"description", "Send the deck"}, {"owner", "you"}}}}};
  c["confidenceJson"] = {{"score", 72},
                         {"label", "warm"},
                         {"buyingSignals", {"budget"}},
                         {"stallingSignals", {"timing"}},
                         {"nextStepAgreed", true},
                         {"recommendation", "Book the demo"}};
  nlohmann::ordered_json segs = nlohmann::ordered_json::array();
  for (int s = 0; s < segments; ++s) {
    segs.push_back(
        {{"speakerLabel", s % 2 ? "spk_1" : "you"},
         {"textRaw", "segment text number " + std::to_string(s) + " with a few more words"},
         {"textClean", "Segment text number " + std::to_string(s) + " with a few more words."},
         {"startMs", s * 4000},
         {"endMs", s * 4000 + 3500}});
  }
  c["segments"] = std::move(segs);
  return c;
}

}  // namespace

int main() {
  using namespace quendra;
  TempDir dir("quendra-bench");
  nlohmann::ordered_json fixture;
  fixture["calls"] = nlohmann::ordered_json::array();
  fixture["calls"].push_back(Call(0, 200));
  for (int i = 1; i < 100; ++i) fixture["calls"].push_back(Call(i, 2));
  const auto calls_path = dir.Write("calls.json", fixture.dump());

  SimProcess sim({"--api-key", "bench", "--calls", calls_path.string(), "--record",
                  (dir.path() / "rec.jsonl").string()});
  std::string base = sim.realtime_url();
  base = "http://" + base.substr(5, base.find("/ws/") - 5);

  // The program as a user starts it after signing in once: start-up restores
  // the sign-in from its home folder; no display, so it only serves.
  dir.Write(
      ".config/sorvane/.sorvane-session.json",
      R"({"api_key": "bench", "user": {"id": "u", "email": "sam@example.com", "name": "Sam"}})");
  const auto config =
      dir.Write("config.json", nlohmann::json{{"ingest", {{"api_base_url", base}}}}.dump());
  ChildProcess program({QUENDRA_BIN},
                       {"HOME=" + dir.str(), "QUENDRA_CONFIG=" + config.string(), "DISPLAY",
                        "WAYLAND_DISPLAY", "QUENDRA_AUDIO_BACKEND=virtual"});
  auto started =
      program.WaitForLine(std::regex(R"(Starting server on http://localhost:(\d+)$)"), 20s);
  if (!started) {
    std::fprintf(stderr, "the program did not start\n");
    return 1;
  }
  if (!program.WaitForLine(std::regex("Restored session for sam@example.com"), 0s)) {
    std::fprintf(stderr, "the program did not restore the sign-in\n");
    return 1;
  }

  Conn ours(std::stoi((*started)[1]));
  util::APIClient direct(base);
  util::SetGlobalAPIKey("bench");
  // Each page must show what was asked for (the last card, the last
  // segment), gzipped as the window gets it, or the run would time an error
  // page or a path the window never takes.
  struct Case {
    const char* name;
    std::string local;
    std::string backend;
    std::string expect;
  } cases[] = {{"/home (100 calls)", "/home", "/api/calls", "id=\"call-card-call-99\""},
               {"/calls/{id} (200 segments)", "/calls/call-0", "/api/calls/call-0",
                "Segment text number 199 with a few more words."}};
  const Processes procs{::getpid(), program.pid(), FindChild(BACKEND_SIM_PATH)};
  if (procs.sim < 0) {
    std::fprintf(stderr, "the simulator's process was not found\n");
    return 1;
  }
  std::vector<std::pair<Stats, Stats>> results;
  const std::string load_before = LoadAverage();
  for (const Case& c : cases) {
    if (ours.Get(c.local).find(c.expect) == std::string::npos || !ours.last_gzipped()) {
      std::fprintf(stderr, "%s did not answer the page with %s, gzipped\n", c.local.c_str(),
                   c.expect.c_str());
      return 1;
    }
    if (const auto r = direct.Request("GET", c.backend, std::nullopt, nullptr);
        !r.response || r.response->status != 200) {
      std::fprintf(stderr, "the simulator did not answer %s\n", c.backend.c_str());
      return 1;
    }
    // The REST client logs a line per request, as it does in the program;
    // here it goes nowhere, so that the figures below stay readable.
    const int saved_stderr = ::dup(2);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devnull, 2);
    results.push_back(MeasureSideBySide(
        procs, [&] { (void)ours.Get(c.local); },
        [&] { (void)direct.Request("GET", c.backend, std::nullopt, nullptr); }));
    ::dup2(saved_stderr, 2);
    ::close(saved_stderr);
    ::close(devnull);
  }
  std::printf("load average before: %s\n", load_before.c_str());
  std::printf("load average after: %s\n", LoadAverage().c_str());
  std::printf(
      "%d requests of each side, in alternating blocks of %d; times in ms\n"
      "page: the page from the program, which fetches its JSON from the simulator\n"
      "hop:  the same JSON straight from the simulator with the program's REST client\n",
      kRounds, kBlock);
  std::printf("%-28s %10s %10s %10s %10s %10s %10s\n", "page", "page p50", "page p99", "hop p50",
              "hop p99", "added p50", "added p99");
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& [o, d] = results[i];
    std::printf("%-28s %10.3f %10.3f %10.3f %10.3f %10.3f %10.3f\n", cases[i].name, o.p50_ms,
                o.p99_ms, d.p50_ms, d.p99_ms, o.p50_ms - d.p50_ms, o.p99_ms - d.p99_ms);
  }
  std::printf(
      "\nreq/s: one client, one request at a time. cpu: us per request, each side counting the\n"
      "same processes from the scheduler's clock: client (this process) + program + simulator\n");
  std::printf("%-28s %10s %10s %7s %10s %10s %7s %10s\n", "page", "page req/s", "hop req/s",
              "ratio", "page cpu", "hop cpu", "ratio", "added cpu");
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& [o, d] = results[i];
    std::printf("%-28s %10.0f %10.0f %7.2f %10.0f %10.0f %7.2f %10.0f\n", cases[i].name,
                1000 / o.mean_ms, 1000 / d.mean_ms, d.mean_ms / o.mean_ms, o.cpu_us(), d.cpu_us(),
                o.cpu_us() / d.cpu_us(), o.cpu_us() - d.cpu_us());
  }
  std::printf("\ncpu by process, us per request (client / program / simulator)\n");
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& [o, d] = results[i];
    std::printf("%-28s page %6.0f / %6.0f / %6.0f   hop %6.0f / %6.0f / %6.0f\n", cases[i].name,
                o.client_us, o.program_us, o.sim_us, d.client_us, d.program_us, d.sim_us);
  }
  return 0;
}
