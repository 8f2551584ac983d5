// Sending binary 640-byte messages (a 20 ms frame at 16 kHz) over loopback
// with our WebSocket client and with Boost.Beast's client, in the same run;
// and replaying a spool of N frames (linear in N is the aim).

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/context.h"
#include "core/spool.h"
#include "net/ws/conn.h"

namespace {

// Accepts one connection, answers the upgrade and discards everything after.
class Sink {
 public:
  // Binding to port 0 on loopback lets the kernel choose a free port, which getsockname then reads
  // back. The serving thread starts only after port_ is known.
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // Shutting down the listening socket wakes an accept that is still waiting, so the join cannot
  // hang when no client ever connected.
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  // Serves exactly one connection. It reads the request one byte at a time so that nothing past
  // the blank line, such as the first frame, is consumed into head.
  void Run() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string head;
    char ch;
    // The terminator is checked after each byte; fewer than four bytes can never match.
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      if (::recv(c, &ch, 1, 0) != 1) return;
      head += ch;
    }
    const std::string tag = "Sec-WebSocket-Key: ";
    size_t p = head.find(tag);
    // Falls back to the lower-case header name, which has the same length, so tag.size() still
    // gives the right offset.
    if (p == std::string::npos) p = head.find("sec-websocket-key: ");
    std::string key = head.substr(p + tag.size(), head.find("\r\n", p) - p - tag.size());
    // Appends the fixed GUID from the WebSocket standard; the SHA-1 of the result, base64-encoded,
    // is the Sec-WebSocket-Accept value.
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d);
    // The 20-byte digest encodes to 28 characters plus the NUL that EVP_EncodeBlock writes, well
    // within 64.
    char b64[64];
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64), d, sizeof d);
    std::string resp = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
                       "Connection: Upgrade\r\nSec-WebSocket-Accept: " + b64 + "\r\n\r\n";
    ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    // Discards everything until the client closes or an error occurs.
    std::vector<char> buf(1 << 16);
    while (::recv(c, buf.data(), buf.size(), 0) > 0) {
    }
    ::close(c);
  }
  int fd_;
  int port_;
  std::thread thread_;
};

// 640 bytes is 320 16-bit samples, matching the frame described above; the byte value itself
// carries no meaning.
const std::string kPayload(640, '\x11');

// The dial happens once before the loop, so each iteration times only one binary message write.
void BM_OurClientSend640(benchmark::State& state) {
  Sink sink;
  auto [conn, err] = quendra::net::ws::Dial(quendra::base::Context::Background(),
                                            "ws://127.0.0.1:" + std::to_string(sink.port()) + "/");
  if (err) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  const auto ctx = quendra::base::Context::Background();
  for (auto _ : state) {
    if (auto e = conn->WriteBinary(ctx, kPayload)) {
      state.SkipWithError(e.text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // For example, 1000 iterations report 640000 bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayload.size()));
  conn->Close(1000, "done");
}
BENCHMARK(BM_OurClientSend640);

void BM_BeastClientSend640(benchmark::State& state) {
  namespace beast = boost::beast;
  using tcp = boost::asio::ip::tcp;
  Sink sink;
  boost::asio::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::websocket::stream<tcp::socket> ws(ioc);
  boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(sink.port())));
  ws.next_layer().set_option(tcp::no_delay(true));  // as our client does
  ws.handshake("127.0.0.1", "/");
  ws.binary(true);
  for (auto _ : state) {
    beast::error_code ec;
    ws.write(boost::asio::buffer(kPayload), ec);
    if (ec) {
      state.SkipWithError(ec.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kPayload.size()));
  beast::error_code ec;
  // Closes the TCP connection without a WebSocket close handshake; the Sink's read loop then ends.
  ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
}
BENCHMARK(BM_BeastClientSend640);

// Each round appends n frames untimed, then times only Flush replaying them through a callback
// that counts them, and resets untimed.
void BM_SpoolReplay(benchmark::State& state) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/quendra-spool-bench-XXXXXX";
  const fs::path tmp = ::mkdtemp(tmpl);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const int64_t n = state.range(0);
  int64_t sent = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new name each round, so no round reuses an earlier round's buffer.
    auto [fb, err] = quendra::core::newFrameBuffer("bench-" + std::to_string(round++));
    quendra::capture::Frame f{std::vector<int16_t>(320, 3), {}, "mic"};
    for (int64_t i = 0; i < n; ++i) {
      // Frame i is stamped 20*i ms, so frames are 20 ms apart as real capture would be.
      f.timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(20 * i));
      fb->Append(f);
    }
    state.ResumeTiming();
    auto e = fb->Flush(quendra::base::Context::Background(),
                       [&](const quendra::base::ContextPtr&, const quendra::capture::Frame&) {
                         ++sent;
                         return quendra::base::Error();
                       });
    if (e) state.SkipWithError(e.text().c_str());
    state.PauseTiming();
    fb->Reset();
    state.ResumeTiming();
  }
  // With Iterations(1), this equals n when Flush delivers every frame.
  state.SetItemsProcessed(sent);
  fs::remove_all(tmp);
}
BENCHMARK(BM_SpoolReplay)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
