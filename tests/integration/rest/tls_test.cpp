// The REST client over TLS: the peer is verified against the trust store
// (SSL_CERT_FILE, as for the rest of the program) and by host name.

#include "util/api_client.h"

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "unit/ws/test_server.h"

namespace quendra::util {
namespace {

using testing::RawConn;
using testing::RawServer;
using testing::TestCa;

void AnswerOk(RawConn& c) {
  if (!c.ReadRequest()) return;
  c.Write(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 12\r\n"
      "Connection: close\r\n\r\n{\"calls\":[]}");
  c.Shutdown();
}

TEST(RestTlsTest, VerifiedPeerAnswers) {
  TestCa ca;
  ca.Trust();
  RawServer server(AnswerOk, ca.Issue("localhost"));
  APIResult r = APIClient("https://localhost:" + std::to_string(server.port()))
                    .Request("GET", "/api/calls", std::nullopt, nullptr);
  ASSERT_FALSE(r.error) << r.error.text();
  EXPECT_EQ(r.response->status, 200);
  EXPECT_EQ(r.body, "{\"calls\":[]}");
}

TEST(RestTlsTest, UnverifiedPeersAreRefused) {
  // The test's peer writes its handshake into a connection the client has
  // dropped; like the program, the test process ignores SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  TestCa trusted;
  trusted.Trust();
  TestCa stranger;
  struct Case {
    const char* name;
    testing::ServerCert cert;
  } cases[] = {
      {"certificate of an unknown authority", stranger.Issue("localhost")},
      {"certificate for another host", trusted.Issue("other.example")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(AnswerOk, c.cert);
    APIResult r = APIClient("https://localhost:" + std::to_string(server.port()))
                      .Request("GET", "/api/calls", std::nullopt, nullptr);
    EXPECT_TRUE(r.error);
    EXPECT_FALSE(r.response);
  }
}

}  // namespace
}  // namespace quendra::util
