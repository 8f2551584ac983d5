// The window's stand-in for the pages' background is the colour the built
// stylesheet gives them, so the two cannot drift apart unnoticed.

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "platform/window/window.h"
#include "support/temp_dir.h"

namespace quendra::platform::window {
namespace {

TEST(PageBackground, IsTheColourTheStylesheetGivesThePages) {
  const std::string css = testing::ReadFileText(QUENDRA_STATIC_DIR "/tailwind.css");
  ASSERT_FALSE(css.empty()) << "no stylesheet at " QUENDRA_STATIC_DIR;
  // html, body { background-color: var(--color-...) } of the base layer.
  std::smatch rule, value;
  ASSERT_TRUE(std::regex_search(
      css, rule, std::regex(R"(html,\s*body\s*\{[^}]*background-color:\s*var\((--[\w-]+)\))")));
  ASSERT_TRUE(std::regex_search(css, value, std::regex(rule.str(1) + R"(:\s*(#[0-9a-fA-F]{6})\b)")))
      << rule.str(1);
  EXPECT_EQ(value.str(1), kPageBackground) << rule.str(1);
}

}  // namespace
}  // namespace quendra::platform::window
