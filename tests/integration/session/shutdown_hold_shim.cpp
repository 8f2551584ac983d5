// Preloaded into the program by a test: shutting down a socket whose peer is
// on the port named by QUENDRA_TEST_HOLD_SHUTDOWN_PORT (the backend
// simulator's) stops for good, after saying so on standard error, as an end
// held up by a service that does not answer would. Other sockets shut down
// as usual.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

extern "C" int shutdown(int fd, int how) {
  static const int port = [] {
    const char* text = std::getenv("QUENDRA_TEST_HOLD_SHUTDOWN_PORT");
    return text ? std::atoi(text) : 0;
  }();
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (port > 0 && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
    int peer_port = 0;
    if (peer.ss_family == AF_INET)
      peer_port = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    if (peer.ss_family == AF_INET6)
      peer_port = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
    if (peer_port == port) {
      static const char kHeld[] = "shutdown held\n";
      (void)!::write(2, kHeld, sizeof kHeld - 1);
      for (;;) ::pause();  // a caught signal returns from pause(); the end stays held
    }
  }
  return static_cast<int>(::syscall(SYS_shutdown, fd, how));
}
