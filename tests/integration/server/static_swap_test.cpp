// A folder of the served one swapped, again and again, with a link that leads
// out of it while its file is asked for: nothing from outside is ever served,
// whichever step of a request the swap falls on.

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "server/middleware.h"
#include "server/router.h"
#include "server/static.h"

namespace quendra::server::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInside = "inside the folder";
constexpr std::string_view kMarker = "MARKER from outside";

// <top>/static/d is a folder holding page.js; <top>/outside holds a page.js
// of its own. A thread swaps static/d, in one step each time, with a link to
// <top>/outside written absolute (d-abs) or relative (d-rel), and back.
class StaticSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quendra-static-swap-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    dir_ = top_ / "static";
    fs::create_directories(dir_ / "d");
    fs::create_directories(top_ / "outside");
    std::ofstream(dir_ / "d" / "page.js") << kInside;
    std::ofstream(top_ / "outside" / "page.js") << kMarker;
    fs::create_symlink(top_ / "outside", dir_ / "d-abs");
    fs::create_symlink("../outside", dir_ / "d-rel");
  }
  void TearDown() override {
    StopSwapping();
    fs::remove_all(top_);
  }

  void StartSwapping() {
    swapper_ = std::thread([this] {
      const std::string d = (dir_ / "d").string();
      const std::string links[] = {(dir_ / "d-abs").string(), (dir_ / "d-rel").string()};
      for (unsigned i = 0; !stop_; ++i) {
        // Two exchanges with the same link put the folder back.
        const std::string& link = links[(i / 2) % 2];
        if (::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
          ++swaps_;
      }
    });
  }
  void StopSwapping() {
    stop_ = true;
    if (swapper_.joinable()) swapper_.join();
  }

  fs::path top_;
  fs::path dir_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread swapper_;
};

TEST_F(StaticSwapTest, RequestsNeverServeWhatALinkSwappedInLeadsTo) {
  Router router;
  router.Use(Compress(5));
  router.Handle("*", "/static/*", StaticHandler(dir_.string()));
  TestServer srv(router.AsHandler());
  ASSERT_EQ(Fetch(srv.port(), GetRequest(srv.host(), "/static/d/page.js")).body, kInside);

  StartSwapping();
  constexpr int kClients = 4;
  constexpr int kRequests = 2500;
  std::atomic<int> outside{0};
  std::atomic<int> inside{0};
  std::atomic<int> other{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      RawClient c(srv.port());
      // Half of them ask for gzip, which a kept file answers from its copy.
      const std::string request =
          GetRequest(srv.host(), "/static/d/page.js", t % 2 ? "Accept-Encoding: gzip\r\n" : "");
      for (int i = 0; i < kRequests; ++i) {
        if (!c.Send(request)) {
          ++other;
          return;
        }
        const Response r = c.ReadResponse();
        const std::string body =
            r.headers.Get("Content-Encoding") == "gzip" ? Gunzip(r.body).value_or("") : r.body;
        if (body.find(kMarker) != std::string::npos) {
          ++outside;
        } else if (r.status == 200 && body == kInside) {
          ++inside;
        } else if (r.status != 404) {
          ++other;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  StopSwapping();
  EXPECT_EQ(outside, 0) << "of " << kClients * kRequests << " requests, with " << swaps_
                        << " swaps";
  EXPECT_EQ(other, 0);
  // The race was run: the folder was swapped while requests found it in
  // place.
  EXPECT_GT(swaps_, 0);
  EXPECT_GT(inside, 0);
}

// The same race on the slower walk alone, which kernels without openat2
// take for every name and others for a name with a link inside.
TEST_F(StaticSwapTest, TheWalkNeverOpensWhatALinkSwappedInLeadsTo) {
  auto folder = OpenStaticFolder(dir_.string());
  ASSERT_NE(folder, nullptr);
  StartSwapping();
  int outside = 0;
  int inside = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string resolved;
    base::UniqueFd fd = OpenBeneath(*folder, "d/page.js", resolved, /*kernel_first=*/false);
    if (!fd) continue;
    char buf[64] = {};
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    const std::string_view got(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (got == kMarker) ++outside;
    if (got == kInside) ++inside;
  }
  StopSwapping();
  EXPECT_EQ(outside, 0) << "with " << swaps_ << " swaps";
  EXPECT_GT(swaps_, 0);
  EXPECT_GT(inside, 0);
}

}  // namespace
}  // namespace quendra::server::testing
