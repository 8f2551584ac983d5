// Word counting over Unicode white space, trimming and lower-casing for
// prompt matching, and outside values in log lines.

#include "routes/copilot_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "routes/copilot_state.h"

namespace quendra::routes {
namespace {

TEST(CountWords, RunsOfNonSpaceCharacters) {
  struct Case {
    std::string text;
    int64_t words;
  };
  const std::vector<Case> cases = {
      {"Hello there", 2},       {"one,  two\tthree", 3},   {"", 0},
      {" \t\r\n\v\f", 0},       {"  lead and trail  ", 3}, {"line\nbreak", 2},
      {"no\u00a0break", 2},                              // no-break space
      {"ideo\u3000graphic", 2},                          // ideographic space
      {"em\u2003space", 2},                              // inside U+2000..U+200A
      {"next\u0085line", 2},                             // NEL
      {"para\u2029graph", 2},   {"zero\u200bwidth", 1},  // U+200B is not white space
      {"café crème", 2},        {"bad\xff byte", 2},     // an invalid byte is a word character
      {"\xe2\x80", 1},                                   // a cut sequence is not a space
  };
  for (const Case& c : cases) EXPECT_EQ(countWords(c.text), c.words) << c.text;
}

TEST(TextHelpers, TrimAndLowerForPromptMatching) {
  EXPECT_EQ(trimSpace("\u00a0 BUDGET\t\u3000"), "BUDGET");
  EXPECT_EQ(trimSpace("  "), "");
  EXPECT_EQ(trimSpace("a b"), "a b");
  EXPECT_EQ(lowerText("Ask ABOUT Budget"), "ask about budget");
  EXPECT_EQ(lowerText("ÜBER ÀÉÎ ΣΩ ПРИВЕТ ŁÓDŹ Ÿ"), "über àéî σω привет łódź ÿ");
  EXPECT_EQ(lowerText("×"), "×");  // the sign among the Latin-1 capitals stays
  EXPECT_EQ(lowerText("A\xffZ"), "a\xffz");
}

TEST(TextHelpers, LogValuesAreEscapedAndCut) {
  EXPECT_EQ(quoteForLog("S1"), "\"S1\"");
  EXPECT_EQ(quoteForLog(""), "\"\"");
  EXPECT_EQ(quoteForLog("a\"b\\c\nd\x1b\xff\u2028é"), "\"a\\\"b\\\\c\\nd\\x1b\\xff\\u2028é\"");
  EXPECT_EQ(escapeForLog("line\r\nforged [CopilotWS] entry"), "line\\r\\nforged [CopilotWS] entry");
  EXPECT_EQ(escapeForLog("say \"hi\""), "say \"hi\"");

  const std::string longText(kLogValueLimit + 50, 'x');
  EXPECT_EQ(escapeForLog(longText), std::string(kLogValueLimit, 'x') + "...");
  EXPECT_EQ(quoteForLog(longText), "\"" + std::string(kLogValueLimit, 'x') + "\"...");
  // The cut never splits a character.
  const std::string accents = std::string(kLogValueLimit - 1, 'x') + "é";
  EXPECT_EQ(escapeForLog(accents + "tail"), std::string(kLogValueLimit - 1, 'x') + "...");
}

}  // namespace
}  // namespace quendra::routes
