// Which requests count as coming from the program's own pages: what the
// browser says in Sec-Fetch-Site, Origin and Referer, every line of each.

#include "server/guard.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quendra::server {
namespace {

constexpr int kPort = 4321;

TEST(OwnPages, WhatTheBrowserSaysDecides) {
  using Lines = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    Lines headers;
    std::string foreign;  // "" when the request counts as our own
  } cases[] = {
      // What the window sends when the user presses Sign In, Account
      // Settings or a website link, and when an address is typed or given
      // by another program.
      {"link in the window",
       {{"Sec-Fetch-Site", "same-origin"}, {"Referer", "http://localhost:4321/login"}},
       ""},
      {"fetch in the window",
       {{"Sec-Fetch-Site", "same-origin"}, {"Referer", "http://localhost:4321/home"}},
       ""},
      {"typed address", {{"Sec-Fetch-Site", "none"}}, ""},
      {"no browser at all", {}, ""},
      {"own origin", {{"Origin", "http://127.0.0.1:4321"}}, ""},
      {"own page as a path", {{"Referer", "/copilot"}}, ""},
      {"empty referer", {{"Referer", ""}}, ""},

      {"another site", {{"Sec-Fetch-Site", "cross-site"}}, "Sec-Fetch-Site: cross-site"},
      {"another port of localhost", {{"Sec-Fetch-Site", "same-site"}}, "Sec-Fetch-Site: same-site"},
      {"two in one line",
       {{"Sec-Fetch-Site", "same-origin, cross-site"}},
       "Sec-Fetch-Site: same-origin, cross-site"},
      {"a second line",
       {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}},
       "Sec-Fetch-Site: cross-site"},
      {"older browser, foreign origin",
       {{"Origin", "http://127.0.0.2:8000"}},
       "Origin: http://127.0.0.2:8000"},
      {"opaque origin", {{"Origin", "null"}}, "Origin: null"},
      {"second origin foreign",
       {{"Origin", "http://localhost:4321"}, {"Origin", "http://evil.example"}},
       "Origin: http://evil.example"},
      {"older browser, foreign page",
       {{"Referer", "http://127.0.0.2:8000/"}},
       "Referer: http://127.0.0.2:8000/"},
      {"same site, other port",
       {{"Referer", "http://localhost:43210/"}},
       "Referer: http://localhost:43210/"},
      {"user info",
       {{"Referer", "http://localhost:4321@evil.example/"}},
       "Referer: http://localhost:4321@evil.example/"},
      {"https", {{"Referer", "https://localhost:4321/"}}, "Referer: https://localhost:4321/"},
      {"another host as a path", {{"Referer", "//evil.example/x"}}, "Referer: //evil.example/x"},
      {"own site but a foreign page",
       {{"Sec-Fetch-Site", "same-origin"}, {"Referer", "http://evil.example/"}},
       "Referer: http://evil.example/"},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = "GET";
    for (const auto& [name, value] : c.headers) r.headers.Add(name, value);
    EXPECT_EQ(ForeignSource(r, kPort), c.foreign) << c.what;
  }
}

TEST(OwnPages, ReferencesThatStayOnThisServer) {
  struct Case {
    std::string ref;
    std::optional<std::string> rest;
  } cases[] = {
      {"/calls/a?x=1", "/calls/a?x=1"},
      {"http://localhost:4321/calls/a?x=1#t", "/calls/a?x=1#t"},
      {"HTTP://LocalHost:4321/Copilot", "/Copilot"},
      {"http://[::1]:4321", "/"},
      {"http://127.0.0.1:4321?x", "?x"},
      {"http://localhost:432/", std::nullopt},
      {"http://localhost:43210/", std::nullopt},
      {"http://localhost:4321.evil.example/", std::nullopt},
      {"http://localhost/", std::nullopt},
      {"http://localhost:4321//evil.example/", std::nullopt},
      {"/\\evil.example/", std::nullopt},
      {"copilot", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = OwnReference(c.ref, kPort);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.rest) << c.ref;
  }
}

}  // namespace
}  // namespace quendra::server
