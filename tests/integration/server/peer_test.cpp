// Who may talk to the local server: the owner of the other end of a loopback
// connection, from the kernel and from the /proc/net tables, and a client of
// another OS user closed before it is answered.

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include "base/log_capture.h"
#include "harness.h"
#include "server/peer.h"

namespace quendra::server::testing {
namespace {

sockaddr_storage Endpoint(int family, uint16_t port) {
  sockaddr_storage ss{};
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
  }
  return ss;
}

// An endpoint as /proc/net/tcp{,6} prints it: each 32-bit word of the
// address as the number it is in memory, then the port.
std::string ProcText(const sockaddr_storage& ss) {
  const unsigned char* bytes;
  size_t words;
  uint16_t port;
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    bytes = a.sin6_addr.s6_addr;
    words = 4;
    port = ntohs(a.sin6_port);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    bytes = reinterpret_cast<const unsigned char*>(&a.sin_addr.s_addr);
    words = 1;
    port = ntohs(a.sin_port);
  }
  std::string out;
  char buf[16];
  for (size_t i = 0; i < words; ++i) {
    uint32_t w;
    std::memcpy(&w, bytes + 4 * i, 4);
    std::snprintf(buf, sizeof buf, "%08X", w);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, ":%04X", port);
  return out + buf;
}

std::string Line(int sl, const sockaddr_storage& local, const sockaddr_storage& remote,
                 const char* state, const char* uid, const char* inode) {
  return "  " + std::to_string(sl) + ": " + ProcText(local) + " " + ProcText(remote) + " " + state +
         " 00000000:00000000 00:00000000 00000000 " + uid + "        0 " + inode +
         " 1 0000000000000000 20 4 30 10 -1\n";
}

TEST(PeerTable, FindsTheOwnerOfTheClientEnd) {
  for (int family : {AF_INET, AF_INET6}) {
    const auto server = Endpoint(family, 52718);
    const auto client = Endpoint(family, 40000);
    const auto gone = Endpoint(family, 40001);
    const auto other = Endpoint(family, 40002);
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n" +
        Line(0, server, Endpoint(family, 0), "0A", "0", "1111") +  // the listener
        Line(1, server, client, "01", "0", "2222") +               // our own end of the connection
        Line(2, client, server, "01", "1000", "3333") +            // the client's end
        Line(3, gone, server, "06", "0", "0") +                    // closed by its process
        Line(4, other, Endpoint(family, 52719), "01", "1001", "4444");  // to another port
    struct Case {
      const sockaddr_storage* peer;
      std::optional<uid_t> uid;
    };
    for (const Case& c :
         {Case{&client, 1000u}, Case{&gone, std::nullopt}, Case{&other, std::nullopt}}) {
      EXPECT_EQ(PeerUidFromProcTable(table, *c.peer, server), c.uid)
          << family << " " << ProcText(*c.peer);
    }
    EXPECT_EQ(PeerUidFromProcTable("", client, server), std::nullopt);
    EXPECT_EQ(PeerUidFromProcTable("garbage\n  7: x y\n", client, server), std::nullopt);
  }
}

// A plain loopback listener, so the lookup is seen apart from the server.
class Listener {
 public:
  explicit Listener(int family) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto ss = Endpoint(family, 0);
    socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port
                                     : reinterpret_cast<sockaddr_in&>(ss).sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }
  int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PeerOwnerLookup, NamesOurOwnUserUntilTheClientClosesItsSocket) {
  for (int family : {AF_INET, AF_INET6}) {
    Listener listener(family);
    auto client = std::make_unique<RawClient>(listener.port(), family);
    ASSERT_TRUE(client->connected());
    const int accepted = listener.Accept();
    ASSERT_GE(accepted, 0);
    PeerOwner owner;
    EXPECT_EQ(owner.Lookup(accepted), ::geteuid()) << family;

    // The /proc tables, read the way the fallback reads them, agree.
    sockaddr_storage peer{}, local{};
    socklen_t plen = sizeof peer, llen = sizeof local;
    ASSERT_EQ(::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &plen), 0);
    ASSERT_EQ(::getsockname(accepted, reinterpret_cast<sockaddr*>(&local), &llen), 0);
    const std::string table =
        quendra::testing::ReadFileText(family == AF_INET6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    EXPECT_EQ(PeerUidFromProcTable(table, peer, local), ::geteuid()) << family;

    // A socket its process closed says nothing about who sent what is queued.
    client.reset();
    EXPECT_EQ(owner.Lookup(accepted), std::nullopt) << family;
    ::close(accepted);
  }
}

constexpr uid_t kStranger = 54321;

struct StrangerResult {
  bool became_stranger = false;
  bool connected = false;
  long received = 0;
  bool closed = false;  // the server ended the connection (rather than a time-out)
};

// Runs a client as another OS user in a child process: it connects, sends
// `request` and reads until the connection ends.
StrangerResult RunStranger(int family, int port, const std::string& request) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const sockaddr_storage to = Endpoint(family, static_cast<uint16_t>(port));
  const socklen_t to_len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on: the parent has other threads.
    StrangerResult r;
    r.became_stranger =
        ::setgroups(0, nullptr) == 0 && ::setresgid(kStranger, kStranger, kStranger) == 0 &&
        ::setresuid(kStranger, kStranger, kStranger) == 0 && ::geteuid() == kStranger;
    if (r.became_stranger) {
      int fd = ::socket(family, SOCK_STREAM, 0);
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      r.connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), to_len) == 0;
      if (r.connected) {
        ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        (void)sent;
        char buf[4096];
        for (;;) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n > 0) {
            r.received += n;
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          r.closed = n == 0 || errno == ECONNRESET;
          break;
        }
      }
    }
    ssize_t n = ::write(pipe_fds[1], &r, sizeof r);
    ::_exit(n == sizeof r ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  StrangerResult r;
  ssize_t n = ::read(pipe_fds[0], &r, sizeof r);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (n != sizeof r) return {};
  return r;
}

TEST(ServerPeers, ConnectionsFromAnotherUserAreClosedUnansweredOursAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  std::atomic<int> handled{0};
  base::LogCapture logs;
  TestServer srv([&](ResponseWriter& w, Request&) {
    ++handled;
    w.Write("transcript");
  });
  const std::string request = GetRequest(srv.host(), "/api/telemetry/stream");
  for (int family : {AF_INET, AF_INET6}) {
    StrangerResult r = RunStranger(family, srv.port(), request);
    ASSERT_TRUE(r.became_stranger) << "could not switch to uid " << kStranger;
    ASSERT_TRUE(r.connected) << family;
    EXPECT_EQ(r.received, 0) << family;
    EXPECT_TRUE(r.closed) << family;

    RawClient own(srv.port(), family);
    ASSERT_TRUE(own.Send(request));
    EXPECT_EQ(own.ReadResponse().body, "transcript") << family;
  }
  EXPECT_EQ(handled.load(), 2);
  EXPECT_TRUE(logs.Contains("not from this user"));
}

}  // namespace
}  // namespace quendra::server::testing
