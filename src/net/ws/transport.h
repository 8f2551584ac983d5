#pragma once
// The byte stream under a WebSocket connection: a connected non-blocking TCP
// socket, optionally with a TLS session on it. Waits use poll() with an
// absolute deadline, so a reader and writers can wait at the same time; a
// blocked reader is woken by Shutdown(), never by closing the fd under it.
// The SSL* is only touched under ssl_mu_, never by two threads at once, and
// never while waiting.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include <openssl/ssl.h>

#include "base/error.h"
#include "base/unique_fd.h"

namespace quendra::net::ws::detail {

using base::Error;

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;  // Deadline::max() means none
inline constexpr Deadline kNoDeadline = Deadline::max();

// Wake source for a wait: when wake_fd (an eventfd) becomes readable the wait
// stops with a kCanceled error whose text is filled in by the caller.
struct Interrupt {
  int wake_fd = -1;
};

class Transport {
 public:
  // Takes ownership of the connected socket (made non-blocking here).
  explicit Transport(base::UniqueFd fd);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Runs the TLS client handshake with peer and host-name verification
  // (SNI for names, IP check for literals) against the default trust store,
  // which honours SSL_CERT_FILE.
  Error StartTls(const std::string& server_name, Deadline deadline, Interrupt intr);

  // Reads at least one byte (up to n) into buf. The end of the stream is Eof.
  Error ReadSome(char* buf, size_t n, size_t* got, Deadline deadline, Interrupt intr = {});
  // Writes all n bytes.
  Error WriteAll(const char* p, size_t n, Deadline deadline, Interrupt intr = {});

  // Sends a TLS close_notify when it fits without waiting, then shuts the
  // socket down both ways, which wakes any thread waiting on it.
  Error Shutdown();

  int fd() const { return fd_.Get(); }
  bool tls() const { return ssl_ != nullptr; }

 private:
  Error TlsError(int ret, int ssl_err, const char* what);

  base::UniqueFd fd_;  // closed after the TLS session is freed
  std::mutex ssl_mu_;
  SSL_CTX* ssl_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Waits until fd is ready for `events`, the deadline passes (Timeout) or the
// interrupt fires (kCanceled with empty text).
Error WaitReady(int fd, short events, Deadline deadline, Interrupt intr);

}  // namespace quendra::net::ws::detail
