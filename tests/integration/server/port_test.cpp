// The free-port search: the answer is a port we already hold.

#include <gtest/gtest.h>

#include "harness.h"
#include "util/port.h"

namespace quendra::util {
namespace {

// A port that was free a moment ago.
int FreshPort() {
  // Only the port number leaves this function, and the probe listener is not kept, so nothing else
  // holds the port while the caller uses the number.
  Listener probe = Listen(0);
  EXPECT_TRUE(probe.Bound()) << probe.Error();
  return probe.Port();
}

// A temporary RawClient reports whether its connect succeeded, and its socket is closed when the
// expression ends.
bool Connects(int port, int family = AF_INET) {
  return server::testing::RawClient(port, family).connected();
}

TEST(PortSearch, PreferredPortWhenFree) {
  const int preferred = FreshPort();
  EXPECT_TRUE(IsPortAvailable(preferred));
  Listener l = GetAvailablePort(preferred);
  ASSERT_TRUE(l.Bound()) << l.Error();
  EXPECT_EQ(l.Port(), preferred);
  // A successful search leaves Error() empty, not just Bound() true.
  EXPECT_EQ(l.Error(), "");
  // Already listening: a client can connect before anyone serves.
  EXPECT_TRUE(Connects(preferred));
  // The port is still held by l, so the same check that passed above now fails.
  EXPECT_FALSE(IsPortAvailable(preferred));
}

TEST(PortSearch, AnotherPortWhenThePreferredOneIsHeld) {
  Listener holder = Listen(0);
  ASSERT_TRUE(holder.Bound());
  EXPECT_FALSE(IsPortAvailable(holder.Port()));
  Listener l = GetAvailablePort(holder.Port());
  ASSERT_TRUE(l.Bound()) << l.Error();
  EXPECT_NE(l.Port(), holder.Port());
  EXPECT_TRUE(Connects(l.Port()));
}

TEST(PortSearch, HeldOnlyOnIpv6CountsAsTaken) {
  const int port = FreshPort();
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  int one = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Any failure of socket, bind or listen means no usable IPv6 loopback, so the test is skipped
  // rather than failed.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 1) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  EXPECT_FALSE(IsPortAvailable(port));
  Listener l = GetAvailablePort(port);
  EXPECT_TRUE(l.Bound());
  EXPECT_NE(l.Port(), port);
  ::close(fd);
}

TEST(PortSearch, BothFamiliesListenOnTheSamePort) {
  Listener l = GetAvailablePort(FreshPort());
  ASSERT_TRUE(l.Bound());
  EXPECT_TRUE(Connects(l.Port(), AF_INET));
  // Fds() has one descriptor per bound family; with fewer than two there is no IPv6 listener to
  // connect to.
  if (l.Fds().size() < 2) GTEST_SKIP() << "no IPv6 loopback on this machine";
  EXPECT_TRUE(Connects(l.Port(), AF_INET6));
}

TEST(PortSearch, ReleasedAndClosedListeners) {
  Listener l = Listen(0);
  ASSERT_TRUE(l.Bound());
  const int port = l.Port();
  Listener moved = std::move(l);
  EXPECT_FALSE(l.Bound());  // NOLINT: checking the moved-from state on purpose
  EXPECT_TRUE(moved.Bound());
  moved.Close();
  EXPECT_FALSE(moved.Bound());
  EXPECT_TRUE(IsPortAvailable(port));
}

TEST(PortSearch, InvalidPortIsNeverAvailable) {
  EXPECT_FALSE(IsPortAvailable(-1));
  // 70000 is above 65535, the largest TCP port, so it can be neither probed nor bound.
  EXPECT_FALSE(IsPortAvailable(70000));
  Listener l = Listen(70000);
  EXPECT_FALSE(l.Bound());
  EXPECT_FALSE(l.Error().empty());
}

}  // namespace
}  // namespace quendra::util
