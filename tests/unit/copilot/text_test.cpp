// Word counting over Unicode white space, and trimming and lower-casing for
// prompt matching.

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
  for (const Case& c : cases) EXPECT_EQ(CountWords(c.text), c.words) << c.text;
}

// Unicode's own lower-case mapping, for every script that has case, the
// same whatever the locale; bytes that are not UTF-8 stay as they are.
TEST(TextHelpers, LowerCaseIsUnicodes) {
  struct Case {
    const char* text;
    const char* lower;
  };
  const std::vector<Case> cases = {
      {"Ask ABOUT Budget", "ask about budget"},
      {"ÜBER ÀÉÎ ΣΩ ПРИВЕТ ŁÓDŹ Ÿ", "über àéî σω привет łódź ÿ"},
      {"Hỏi VỀ NGÂN SÁCH", "hỏi về ngân sách"},  // Vietnamese: Latin Extended Additional
      {"ԲԱՐԵՎ ᲒᲐᲛᲐᲠᲯᲝᲑᲐ", "բարեվ გამარჯობა"},  // Armenian, Georgian Mtavruli
      {"ǄEMAL ǅEMAL", "ǆemal ǆemal"},                    // a capital and a title-case digraph
      {"\U00010400\U00010401", "\U00010428\U00010429"},  // Deseret, beyond the first plane
      {"ⒶⒷ Ⅻ \u212a", "ⓐⓑ ⅻ k"},             // circled letters, numerals, the Kelvin sign
      {"ΟΔΟΣ ΚΑΙ ΣΟΦΙΑ", "οδος και σοφια"},  // a final sigma is written as one
      {"İSTANBUL", "i\u0307stanbul"},        // the full mapping keeps the dot
      {"I", "i"},                            // not the Turkish dotless one
      {"× ÷ 123 ✓", "× ÷ 123 ✓"},            // no case: unchanged
      {"A\xffZ", "a\xffz"},
      {"\xC3\x80\xC3", "\xC3\xA0\xC3"},  // a cut sequence stays as it is
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LowerText(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace quendra::routes
