// Per-connection costs of the local server: finding the owner of a peer
// (kernel socket diagnostics, and the /proc table fallback), and a whole
// connection with one request, which pays that lookup once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "server/peer.h"
#include "server/server.h"
#include "util/port.h"

namespace {

using namespace quendra;

// A connected loopback pair: `accepted` is the server's end.
struct Pair {
  int listener = -1, client = -1, accepted = -1;
  // The loopback connect completes against the listen backlog before accept runs, so the
  // constructor needs no second thread; accepted is the end whose peer is client.
  Pair() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(listener, 8);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), len);
    accepted = ::accept(listener, nullptr, nullptr);
  }
  ~Pair() {
    ::close(accepted);
    ::close(client);
    ::close(listener);
  }
};

// Times the owner lookup on the server-side socket; DoNotOptimize keeps the result from being
// discarded.
void BM_PeerLookupKernel(benchmark::State& state) {
  Pair p;
  server::PeerOwner owner;
  for (auto _ : state) benchmark::DoNotOptimize(owner.Lookup(p.accepted));
}
BENCHMARK(BM_PeerLookupKernel);

// The addresses are read once; each iteration rereads the whole /proc/net/tcp text before parsing
// it, so the file read is part of the timed cost.
void BM_PeerLookupProcTable(benchmark::State& state) {
  Pair p;
  sockaddr_storage peer{}, local{};
  socklen_t plen = sizeof peer, llen = sizeof local;
  ::getpeername(p.accepted, reinterpret_cast<sockaddr*>(&peer), &plen);
  ::getsockname(p.accepted, reinterpret_cast<sockaddr*>(&local), &llen);
  for (auto _ : state) {
    std::ifstream in("/proc/net/tcp");
    std::ostringstream text;
    text << in.rdbuf();
    benchmark::DoNotOptimize(server::PeerUidFromProcTable(text.str(), peer, local));
  }
}
BENCHMARK(BM_PeerLookupProcTable);

// Connect, one GET, read the answer, close.
void BM_ConnectionWithOneRequest(benchmark::State& state) {
  server::Server srv([](server::ResponseWriter& w, server::Request&) { w.Write("ok"); });
  util::Listener listener = util::Listen(0);
  const int port = listener.Port();
  // Serve blocks on its own thread until Stop; the listener is moved in, so only that thread uses
  // it.
  std::thread serving([&] { srv.Serve(std::move(listener)); });
  // Connection: close makes the server close after answering, so the recv loop ends at end of
  // stream.
  const std::string request =
      "GET / HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  char buf[4096];
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    benchmark::DoNotOptimize(sent);
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }
  // Stop has to come before join because Serve does not return on its own.
  srv.Stop();
  serving.join();
}
// Real time is used because much of the work runs on the serving thread, which the benchmark
// thread's CPU time would not include.
BENCHMARK(BM_ConnectionWithOneRequest)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
