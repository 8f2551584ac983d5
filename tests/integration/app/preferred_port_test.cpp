// The program takes its preferred port when it is free and another one when
// a program holds it. Each case runs in a network namespace of its own
// (quendra_test's OWN_NETWORK), so the port is free there unless the case
// holds it, whatever else runs on the machine.

#include <gtest/gtest.h>

#include "headless.h"
#include "support/port_holder.h"

namespace quendra {
namespace {

using testing::Get;
using testing::Headless;
using testing::HttpRequest;
using testing::PortHolder;

constexpr int kPreferredPort = 52718;

TEST_F(Headless, PreferredPortWhenFree) {
  ASSERT_TRUE(PortHolder(kPreferredPort).bound())
      << "port 52718 is taken: the test runs in a network of its own through own_network";
  Start();
  EXPECT_EQ(port_, kPreferredPort);
}

TEST_F(Headless, AnotherPortWhenThePreferredOneIsHeld) {
  PortHolder holder(kPreferredPort);  // held by us or by someone else: either way taken
  Start();
  EXPECT_NE(port_, kPreferredPort);
  auto r = HttpRequest(port_, Get("/static/htmx.min.js", port_));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace quendra
