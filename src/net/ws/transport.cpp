/*
 * Implements the non-blocking byte stream: each I/O call tries the socket or SSL operation and, on
 * would-block, waits in WaitReady until the fd is ready, the deadline passes or the wake fd fires,
 * then retries. Under TLS every SSL call runs under ssl_mu_ and the lock is released before
 * waiting, so a reader parked in poll does not hold up a writer. An SSL call can need the other
 * direction, so the event waited on follows the error it returned. Shutdown shuts the socket both
 * ways, which ends any poll on it.
 */
#include "net/ws/transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "base/strings.h"

namespace quendra::net::ws::detail {
namespace {

// Maps the absolute deadline to poll's timeout: -1 waits forever, 0 once passed, else milliseconds
// capped at INT_MAX; 1.2 ms left gives 2.
int TimeoutMs(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Round up so a wait never ends just before its deadline and spins.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Only the oldest queued error is reported; the rest are cleared so the next call starts empty.
std::string OpensslErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// True for either a dotted IPv4 or an IPv6 literal, without brackets.
bool IsIpLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

Error WaitReady(int fd, short events, Deadline deadline, Interrupt intr) {
  for (;;) {
    if (deadline != kNoDeadline && Clock::now() >= deadline) return Error::Timeout();
    // With no wake fd only the first entry is handed to poll.
    pollfd p[2] = {{fd, events, 0}, {intr.wake_fd, POLLIN, 0}};
    int n = ::poll(p, intr.wake_fd >= 0 ? 2 : 1, TimeoutMs(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(base::ErrnoText(errno));
    }
    // Rounding up in TimeoutMs means a zero return normally finds the deadline passed on the next
    // loop.
    if (n == 0) continue;  // the loop head decides whether the deadline passed
    // The wake fd is checked first, so cancellation wins when both are ready.
    if (intr.wake_fd >= 0 && p[1].revents != 0) return Error("", Error::Kind::kCanceled);
    return {};  // ready, or hung up: the next I/O call reports which
  }
}

// Non-blocking is needed because every I/O loop here relies on EAGAIN and WaitReady for its
// waiting.
Transport::Transport(base::UniqueFd fd) : fd_(std::move(fd)) {
  int flags = ::fcntl(fd_.Get(), F_GETFL, 0);
  ::fcntl(fd_.Get(), F_SETFL, flags | O_NONBLOCK);
  // Audio goes as many small frames; Nagle would hold them back.
  int one = 1;
  ::setsockopt(fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The session is freed before its context; fd_ is closed afterwards as a member.
Transport::~Transport() {
  if (ssl_) SSL_free(ssl_);
  if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
}

// SYSCALL with nothing queued and a zero return or zero errno means the peer just closed the
// connection, treated as Eof.
Error Transport::TlsError(int ret, int ssl_err, const char* what) {
  if (ssl_err == SSL_ERROR_ZERO_RETURN) return Error::Eof();
  if (ssl_err == SSL_ERROR_SYSCALL) {
    int e = errno;
    if (ERR_peek_error() != 0) return Error(std::string(what) + OpensslErrorText());
    if (ret == 0 || e == 0) return Error::Eof();
    return Error(base::ErrnoText(e));
  }
  return Error(std::string(what) + OpensslErrorText());
}

Error Transport::StartTls(const std::string& server_name, Deadline deadline, Interrupt intr) {
  ssl_ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ssl_ctx_) return Error("tls: " + OpensslErrorText());
  SSL_CTX_set_min_proto_version(ssl_ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(ssl_ctx_, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ssl_ctx_) != 1) {
    return Error("tls: trust store: " + OpensslErrorText());
  }
  // Renegotiation would let a write need a read, which the reader owns.
  SSL_CTX_set_options(ssl_ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let SSL_write return what it sent, which WriteAll's loop expects; a moving
  // buffer allows the retry pointer to differ.
  SSL_CTX_set_mode(ssl_ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  ssl_ = SSL_new(ssl_ctx_);
  if (!ssl_) return Error("tls: " + OpensslErrorText());
  // IP literals get an IP check and no SNI, which carries names only.
  if (IsIpLiteral(server_name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, server_name.c_str());
    if (SSL_set1_host(ssl_, server_name.c_str()) != 1) {
      return Error("tls: bad server name: " + OpensslErrorText());
    }
  }
  SSL_set_fd(ssl_, fd_.Get());
  // Clearing before each attempt keeps SSL_get_error reading only this call's errors.
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(ssl_);
    if (r == 1) return {};
    int e = SSL_get_error(ssl_, r);
    Error w;
    if (e == SSL_ERROR_WANT_READ) {
      w = WaitReady(fd_.Get(), POLLIN, deadline, intr);
    } else if (e == SSL_ERROR_WANT_WRITE) {
      w = WaitReady(fd_.Get(), POLLOUT, deadline, intr);
    } else {
      // A failed certificate check is reported by its reason rather than as a generic handshake
      // error.
      long v = SSL_get_verify_result(ssl_);
      if (v != X509_V_OK) {
        ERR_clear_error();
        return Error(std::string("tls: certificate verify failed: ") +
                     X509_verify_cert_error_string(v));
      }
      return TlsError(r, e, "tls: ");
    }
    if (w) return w;
  }
}

Error Transport::ReadSome(char* buf, size_t n, size_t* got, Deadline deadline, Interrupt intr) {
  *got = 0;
  // A zero-byte request returns success with got 0 without touching the socket.
  if (n == 0) return {};
  for (;;) {
    short wait_for = POLLIN;
    if (!ssl_) {
      ssize_t r = ::recv(fd_.Get(), buf, n, 0);
      if (r > 0) {
        *got = static_cast<size_t>(r);
        return {};
      }
      if (r == 0) return Error::Eof();
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(base::ErrnoText(errno));
    } else {
      int r, e;
      {
        std::lock_guard lock(ssl_mu_);
        ERR_clear_error();
        // SSL_read takes an int, so larger requests are capped at INT_MAX; a short read is fine
        // here.
        r = SSL_read(ssl_, buf, n > INT_MAX ? INT_MAX : static_cast<int>(n));
        // The error is fetched while still locked because it depends on the session state.
        e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        if (r <= 0 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          return TlsError(r, e, "tls: ");
        }
      }
      if (r > 0) {
        *got = static_cast<size_t>(r);
        return {};
      }
      if (e == SSL_ERROR_WANT_WRITE) wait_for = POLLOUT;
    }
    if (Error w = WaitReady(fd_.Get(), wait_for, deadline, intr)) return w;
  }
}

Error Transport::WriteAll(const char* p, size_t n, Deadline deadline, Interrupt intr) {
  while (n > 0) {
    short wait_for = POLLOUT;
    if (!ssl_) {
      // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE.
      ssize_t r = ::send(fd_.Get(), p, n, MSG_NOSIGNAL);
      if (r > 0) {
        p += r;
        n -= static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      // A zero return, or EAGAIN, falls through to waiting for POLLOUT.
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error(base::ErrnoText(errno));
    } else {
      int r, e;
      {
        std::lock_guard lock(ssl_mu_);
        ERR_clear_error();
        r = SSL_write(ssl_, p, n > INT_MAX ? INT_MAX : static_cast<int>(n));
        e = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        if (r <= 0 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          Error err = TlsError(r, e, "tls: ");
          // A write to a closed peer is a broken pipe, not an end of stream.
          return err.IsEof() ? Error(base::ErrnoText(EPIPE)) : err;
        }
      }
      if (r > 0) {
        p += r;
        n -= static_cast<size_t>(r);
        continue;
      }
      // A TLS write that needs incoming data waits for POLLIN instead.
      if (e == SSL_ERROR_WANT_READ) wait_for = POLLIN;
    }
    if (Error w = WaitReady(fd_.Get(), wait_for, deadline, intr)) return w;
  }
  return {};
}

Error Transport::Shutdown() {
  if (ssl_) {
    std::lock_guard lock(ssl_mu_);
    ERR_clear_error();
    // On a non-blocking socket the close_notify may not complete; the result is ignored.
    SSL_shutdown(ssl_);  // best effort: the close frame already said goodbye
    ERR_clear_error();
  }
  // ENOTCONN, from a peer already gone, is not reported as a failure.
  if (::shutdown(fd_.Get(), SHUT_RDWR) != 0 && errno != ENOTCONN)
    return Error(base::ErrnoText(errno));
  return {};
}

}  // namespace quendra::net::ws::detail
