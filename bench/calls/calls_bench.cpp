// /home with 100 calls and /calls/{id} with a 200-segment transcript, each
// requested 1,000 times through our server (local hop, REST client, decode,
// render) and, in the same run, the same JSON fetched straight from the
// simulator with the same REST client. Prints p50 and p99 of both and the
// difference (our added time).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "routes/auth_state.h"
#include "routes/routes.h"
#include "server/router.h"
#include "server/server.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "util/api_client.h"
#include "util/port.h"

namespace {

using Clock = std::chrono::steady_clock;
using quendra::testing::SimProcess;
using quendra::testing::TempDir;

constexpr int kRounds = 1000;

// One keep-alive connection; answers the body of each GET (Content-Length
// or chunked framing).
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
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n";
    (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) Fill();
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string body;
    if (size_t p = head.find("content-length: "); p != std::string::npos) {
      const size_t n = std::stoul(head.substr(p + 16));
      while (buf_.size() < n) Fill();
      body = buf_.substr(0, n);
      buf_.erase(0, n);
      return body;
    }
    for (;;) {  // chunked
      size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) Fill();
      const size_t n = std::stoul(buf_.substr(0, eol), nullptr, 16);
      while (buf_.size() < eol + 2 + n + 2) Fill();
      body.append(buf_, eol + 2, n);
      buf_.erase(0, eol + 2 + n + 2);
      if (n == 0) return body;
    }
  }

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
};

struct Stats {
  double p50_ms, p99_ms;
};

Stats Percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100]};
}

// Times `a` and `b` in alternation, so that whatever else the machine is
// doing meanwhile weighs on both alike.
template <class A, class B>
std::pair<Stats, Stats> MeasureSideBySide(A a, B b) {
  for (int i = 0; i < 50; ++i) a(), b();  // warm-up
  std::vector<double> ms_a, ms_b;
  ms_a.reserve(kRounds);
  ms_b.reserve(kRounds);
  auto time = [](auto& f, std::vector<double>& into) {
    const auto t0 = Clock::now();
    f();
    into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  };
  for (int i = 0; i < kRounds; ++i) {
    time(a, ms_a);
    time(b, ms_b);
  }
  return {Percentiles(std::move(ms_a)), Percentiles(std::move(ms_b))};
}

std::string LoadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (!f) return "?";
  char buf[128] = {};
  const bool ok = std::fgets(buf, sizeof buf, f) != nullptr;
  std::fclose(f);
  std::string s = ok ? buf : "?";
  while (!s.empty() && (s.back() == '\n')) s.pop_back();
  return s;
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
  c["analysisJson"] = {{"summary", {{"overview", "o"}, {"keyPoints", {"one", "two", "three"}}, {"outcome", "x"}}},
                       {"actionItems", {{{"description", "Send the deck"}, {"owner", "you"}}}}};
  c["confidenceJson"] = {{"score", 72}, {"label", "warm"}, {"buyingSignals", {"budget"}},
                         {"stallingSignals", {"timing"}}, {"nextStepAgreed", true},
                         {"recommendation", "Book the demo"}};
  nlohmann::ordered_json segs = nlohmann::ordered_json::array();
  for (int s = 0; s < segments; ++s) {
    segs.push_back({{"speakerLabel", s % 2 ? "spk_1" : "you"},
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

  SimProcess sim({"--api-key", "bench", "--calls", calls_path.string(), "--record", (dir.path() / "rec.jsonl").string()});
  std::string base = sim.realtime_url();
  base = "http://" + base.substr(5, base.find("/ws/") - 5);
  routes::SetAPIBaseURL(base);
  routes::SetAPIKey("bench");
  routes::SetCurrentUser(std::make_shared<const routes::AuthUser>(routes::AuthUser{"u", "sam@example.com", "Sam"}));
  util::SetGlobalAPIKey("bench");

  server::Router router;
  routes::LoadRoutes(router, nullptr);
  server::Server srv(router.AsHandler());
  util::Listener listener = util::Listen(0);
  const int port = listener.Port();
  std::thread serving([&srv, l = std::move(listener)]() mutable { (void)srv.Serve(std::move(l)); });

  Conn ours(port);
  util::APIClient direct(base);
  // Each page must show what was asked for (the last card, the last
  // segment), or the run would time an error page.
  struct Case {
    const char* name;
    std::string local;
    std::string backend;
    std::string expect;
  } cases[] = {{"/home (100 calls)", "/home", "/api/calls", "id=\"call-card-call-99\""},
               {"/calls/{id} (200 segments)", "/calls/call-0", "/api/calls/call-0",
                "Segment text number 199 with a few more words."}};
  std::printf("load average before: %s\n", LoadAverage().c_str());
  std::printf("%-28s %12s %12s %12s %12s %12s %12s\n", "page", "ours p50", "ours p99", "direct p50",
              "direct p99", "added p50", "added p99");
  for (const Case& c : cases) {
    if (ours.Get(c.local).find(c.expect) == std::string::npos) {
      std::fprintf(stderr, "%s did not answer the page with %s\n", c.local.c_str(), c.expect.c_str());
      return 1;
    }
    const auto [o, d] = MeasureSideBySide([&] { (void)ours.Get(c.local); },
                                          [&] { (void)direct.Request("GET", c.backend, std::nullopt, nullptr); });
    std::printf("%-28s %10.3fms %10.3fms %10.3fms %10.3fms %10.3fms %10.3fms\n", c.name, o.p50_ms,
                o.p99_ms, d.p50_ms, d.p99_ms, o.p50_ms - d.p50_ms, o.p99_ms - d.p99_ms);
  }
  std::printf("load average after: %s\n", LoadAverage().c_str());
  srv.Stop();
  serving.join();
  return 0;
}
