#pragma once
// Test-side peers for the WebSocket client: a throwaway certificate authority
// made at test time, and a raw loopback server (plain or TLS) whose handler
// speaks bytes directly, so tests can send exactly the frames and handshake
// answers they need, including wrong ones.

#include <openssl/ssl.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace quendra::testing {

struct ServerCert {
  std::string cert_file;
  std::string key_file;
};

// A CA in a fresh temporary directory. Issue() makes a server certificate
// for one DNS name (plus 127.0.0.1), signed by the CA.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  const std::string& ca_file() const { return ca_file_; }
  ServerCert Issue(const std::string& dns_name);
  // Points the client's trust store at this CA (SSL_CERT_FILE).
  void Trust() const;

 private:
  std::filesystem::path dir_;
  std::string ca_file_;
  void* ca_key_ = nullptr;   // EVP_PKEY*
  void* ca_cert_ = nullptr;  // X509*
  int serial_ = 1;
};

// One frame as the server saw it.
struct WireFrame {
  uint8_t byte0 = 0;
  uint8_t byte1 = 0;
  int opcode = 0;
  bool fin = false;
  bool masked = false;
  uint64_t length = 0;
  std::string payload;  // unmasked
};

// The server side of one accepted connection; blocking calls.
class RawConn {
 public:
  RawConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ReadExact(char* p, size_t n);
  // The request head up to and including the blank line; nullopt on EOF.
  std::optional<std::string> ReadRequest();
  bool Write(std::string_view bytes);
  std::optional<WireFrame> ReadFrame();
  bool WriteFrame(int opcode, std::string_view payload, bool fin = true);
  // Reads until the client closes; answers whether it did.
  bool WaitForEof();
  void Shutdown();

 private:
  int fd_;
  SSL* ssl_;
  std::string pending_;  // bytes read past the request head
};

// The 101 answer for a request head (correct Sec-WebSocket-Accept).
std::string AcceptResponse(std::string_view request);
// Value of a request header (case-insensitive name), "" when absent.
std::string HeaderValue(std::string_view request, std::string_view name);
// The accept value for a key, computed here independently of the client.
std::string ExpectedAccept(std::string_view key);

// Listens on 127.0.0.1 and runs `handler` for each accepted connection, one
// after the other, on its own thread. With a certificate it speaks TLS.
class RawServer {
 public:
  using Handler = std::function<void(RawConn&)>;
  explicit RawServer(Handler handler, std::optional<ServerCert> tls = std::nullopt);
  ~RawServer();

  int port() const { return port_; }
  // "ws://127.0.0.1:<port><path>" or "wss://localhost:<port><path>".
  std::string Url(std::string_view path = "/") const;

 private:
  void Run();
  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace quendra::testing
