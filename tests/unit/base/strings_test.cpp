// The shared text helpers: ASCII ones for protocol text, Unicode white space
// for text people type.

#include "base/strings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quendra::base {
namespace {

TEST(AsciiLower, LowersOnlyAsciiLetters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"GZIP, Deflate;Q=0.5", "gzip, deflate;q=0.5"},
      {".MP3", ".mp3"},
      {"@[`{", "@[`{"},                  // the bytes beside A-Z and a-z stay
      {"ÄÖÜ É", "ÄÖÜ É"},                // not ASCII: kept byte for byte
      {"\xC0\xDE\xFF", "\xC0\xDE\xFF"},  // ... even where a Latin-1 locale would lower
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(AsciiLower(c.in), c.out) << c.in;
}

// The two trims differ only in what counts as white space.
TEST(Trim, AsciiForProtocolValuesUnicodeForTypedText) {
  struct Case {
    std::string in;
    std::string ascii;
    std::string unicode;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"  ", "", ""},
      {"a b", "a b", "a b"},
      {" \t\r\n\v\fvalue \t\r\n\v\f", "value", "value"},
      {"\u00a0 BUDGET\t\u3000", "\u00a0 BUDGET\t\u3000", "BUDGET"},
      {"\u2003x\u2028\u0085", "\u2003x\u2028\u0085", "x"},
      {"\u200bx\u200b", "\u200bx\u200b", "\u200bx\u200b"},  // U+200B is not white space
      {" a\u00a0b ", "a\u00a0b", "a\u00a0b"},               // inner blanks stay
      {" \xC2 ", "\xC2", "\xC2"},                           // a cut sequence is no blank
      {"\u00a0", "\u00a0", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimAsciiSpace(c.in), c.ascii) << c.in;
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.unicode) << c.in;
  }
}

TEST(IsToken, HttpTokenCharactersOnly) {
  for (const char* ok : {"GET", "Content-Type", "a", "!#$%&'*+-.^_`|~09AZaz"}) {
    EXPECT_TRUE(IsToken(ok)) << ok;
  }
  for (const char* bad :
       {"", "a b", "a\tb", "a:b", "a,b", "a;b", "a=b", "\"a\"", "(a)", "<a>", "a@b", "a/b", "[a]",
        "a?b", "{a}", "a\\b", "a\x7f", "\xC3\xA9", "a\r\n"}) {
    EXPECT_FALSE(IsToken(bad)) << bad;
  }
  EXPECT_FALSE(IsToken(std::string("a\0b", 3)));
}

TEST(HasToken, FindsAListElementAnyCase) {
  struct Case {
    const char* list;
    const char* token;
    bool has;
  };
  const std::vector<Case> cases = {
      {"close", "close", true},
      {"keep-alive, Upgrade", "upgrade", true},
      {"  UPGRADE\t", "upgrade", true},
      {"a,,b", "b", true},
      {"", "close", false},
      {"closed", "close", false},             // whole elements only
      {"keep-alive; close", "close", false},  // ";" separates no elements
      {"Accept-Encoding,Origin", "accept-encoding", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HasToken(c.list, c.token), c.has) << c.list << " / " << c.token;
}

}  // namespace
}  // namespace quendra::base
