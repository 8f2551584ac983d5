// Version parsing and comparison, the update notice's decision, and where
// the account page sends the window back to.

#include "routes/links.h"

#include <string>

#include <gtest/gtest.h>

#include "routes/auth_state.h"

namespace quendra::routes {
namespace {

TEST(Semver, ParsesTheForms) {
  struct Case {
    const char* text;
    Semver want;
  } cases[] = {
      {"client-v1.4.2", {1, 4, 2}},  {"client-2.3.4", {2, 3, 4}},
      {"v2.0", {2, 0, 0}},           {"1.5.5-beta", {1, 5, 5}},
      {"1.2.3.4", {1, 2, 3}},        {"", {0, 0, 0}},
      {"beta", {0, 0, 0}},           {"1..3", {1, 0, 3}},
      {"client-vv1.2.3", {1, 2, 3}},  // "client-v", then "v"
      {"vv1.2.3", {0, 2, 3}},         // each prefix goes at most once
      {"1.x2.3", {1, 0, 3}},         {"99999999999999999999.1.1", {2147483647, 1, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSemver(c.text), c.want) << c.text;
}

TEST(Semver, NewerComparesNumbersPartByPart) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.9.9", true},  // numbers, not text
      {"2.0.0", "1.99.99", true},     {"client-v1.6.0", "1.5.5", true}, {"1.5.6", "v1.5.5", true},
      {"1.5.5", "1.5.5", false},      {"1.5.4", "1.5.5", false},        {"1.4.9", "1.5.0", false},
      {"1.5.5-beta", "1.5.5", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isNewerVersion(c.candidate, c.current), c.newer)
        << c.candidate << " vs " << c.current;
  }
}

TEST(UpdateNotice, AnnouncesOnlyANewerReleaseToAReleaseBuild) {
  struct Case {
    const char* app;
    const char* latest;
    const char* want;
  } cases[] = {
      {"1.5.5", "client-v1.6.0", "client-v1.6.0"},  // announced as the backend wrote it
      {"1.5.5", "1.5.5", ""},
      {"1.5.5", "1.5.4", ""},
      {"1.9.9", "1.10.0", "1.10.0"},
      {"1.5.5", "", ""},
      {"dev", "client-v9.0.0", ""},
  };
  for (const Case& c : cases) {
    SetAppVersion(c.app);
    SetLatestClientVersion(c.latest);
    EXPECT_EQ(GetUpdateAvailable(), c.want) << c.app << " / " << c.latest;
  }
  SetAppVersion("dev");
  SetLatestClientVersion("");
}

TEST(UpdateNotice, AppVersionIsDevUntilSet) { EXPECT_EQ(AppVersion(), "dev"); }

TEST(AccountReturn, OnlyPagesOfThisServer) {
  struct Case {
    std::string referer;
    std::string want;
  } cases[] = {
      {"", "/home"},
      {"/copilot", "/copilot"},
      {"/calls/a%2Fb?x=1", "/calls/a%2Fb?x=1"},
      {"http://localhost:4321/calls/abc?tab=1#top", "/calls/abc?tab=1"},
      {"http://127.0.0.1:4321/copilot", "/copilot"},
      {"http://[::1]:4321/home", "/home"},
      {"http://localhost:4321", "/"},
      {"http://localhost:43210/copilot", "/home"},  // another port
      {"http://localhost:1/copilot", "/home"},
      {"http://localhost:4321.evil.example/x", "/home"},
      {"https://localhost:4321/copilot", "/home"},
      {"https://evil.example/home", "/home"},
      {"//evil.example/x", "/home"},
      {"/\\evil.example/x", "/home"},
      {"http://localhost:4321//evil.example/x", "/home"},
      {"javascript:alert(1)", "/home"},
      {"copilot", "/home"},
      {"/a\rLocation: x", "/home"},
  };
  for (const Case& c : cases) EXPECT_EQ(LocalReturnPath(c.referer, 4321), c.want) << c.referer;
}

TEST(WebsitePrefix, IsTheOriginWithItsSlash) { EXPECT_EQ(WebsitePrefix(), "https://sorvane.com/"); }

}  // namespace
}  // namespace quendra::routes
