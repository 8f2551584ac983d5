#pragma once
// Renders a component for the tests, at a fixed wall-clock time.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "html/writer.h"
#include "pages/time.h"

namespace quendra::testing {

// 2026-03-10T12:00:00Z: "now" for every test render.
inline const pages::Time kNow = *pages::Time::ParseRFC3339("2026-03-10T12:00:00Z");

inline std::chrono::system_clock::time_point ToClock(const pages::Time& t) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(t.UnixSeconds()));
}

template <class F>
std::string Render(const F& body, const pages::Time& now = kNow) {
  std::string out;
  html::Error e =
      html::RenderToString(base::Context::Background(), &out, body, {.now = ToClock(now)});
  EXPECT_FALSE(e) << e.message();
  return out;
}

}  // namespace quendra::testing
