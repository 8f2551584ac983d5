#include "util/port.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <utility>

namespace quendra::util {
namespace {

struct Bound {
  int fd = -1;
  int err = 0;
};

// One listening socket on the loopback address of `family`.
Bound BindLoopback(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {-1, errno};
  int one = 1;
  // Lets a restarted program bind while old connections sit in TIME_WAIT;
  // on Linux it never allows two listeners on one port.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    // Keeps the IPv6 socket from claiming the IPv4 side of the port too.
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return {-1, err};
  }
  return {fd, 0};
}

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// The machine has no IPv6 loopback: serve on IPv4 alone.
bool NoIpv6(int err) {
  return err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == EPROTONOSUPPORT;
}

std::string BindError(const char* host, int port, int err) {
  std::string text = std::system_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return "listen tcp " + std::string(host) + ":" + std::to_string(port) + ": bind: " + text;
}

}  // namespace

Listener::Listener(int port, std::vector<int> fds, std::string error)
    : port_(port), fds_(std::move(fds)), error_(std::move(error)) {}

Listener::Listener(Listener&& other) noexcept
    : port_(other.port_), fds_(std::exchange(other.fds_, {})), error_(std::move(other.error_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    port_ = other.port_;
    fds_ = std::exchange(other.fds_, {});
    error_ = std::move(other.error_);
  }
  return *this;
}

Listener::~Listener() { Close(); }

std::vector<int> Listener::Release() { return std::exchange(fds_, {}); }

void Listener::Close() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

Listener Listen(int port) {
  if (port < 0 || port > 65535)
    return Listener(port, {}, "listen tcp: invalid port " + std::to_string(port));
  // With port 0 the system picks a port for IPv4; IPv6 must get the same
  // one, which another program may hold, so a few ports are tried.
  const int attempts = port == 0 ? 32 : 1;
  std::string error;
  for (int i = 0; i < attempts; ++i) {
    Bound v4 = BindLoopback(AF_INET, port);
    if (v4.fd < 0) return Listener(port, {}, BindError("127.0.0.1", port, v4.err));
    const int chosen = LocalPort(v4.fd);
    Bound v6 = BindLoopback(AF_INET6, chosen);
    if (v6.fd >= 0) return Listener(chosen, {v4.fd, v6.fd}, "");
    if (NoIpv6(v6.err)) return Listener(chosen, {v4.fd}, "");
    ::close(v4.fd);
    error = BindError("[::1]", chosen, v6.err);
  }
  return Listener(port, {}, error);
}

Listener GetAvailablePort(int preferred) {
  Listener first = Listen(preferred);
  if (first.Bound()) return first;
  Listener any = Listen(0);
  if (any.Bound()) return any;
  return Listener(preferred, {}, first.Error());
}

bool IsPortAvailable(int port) { return Listen(port).Bound(); }

}  // namespace quendra::util
