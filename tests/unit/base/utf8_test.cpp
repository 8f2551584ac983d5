// The one UTF-8 decoder and the small text checks built beside it.

#include "base/utf8.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace quendra::base {
namespace {

TEST(DecodeRune, WellFormedAndMalformedSequences) {
  struct Case {
    std::string in;
    char32_t value;
    size_t width;
    bool valid;
  };
  const Case cases[] = {
      {"A", 'A', 1, true},
      {std::string(1, '\0'), 0, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},  // a real U+FFFD is valid
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\x80", 0xFFFD, 1, false},              // stray continuation byte
      {"\xC0\xAF", 0xFFFD, 1, false},          // over-long "/"
      {"\xC1\xBF", 0xFFFD, 1, false},          // over-long
      {"\xE0\x80\xAF", 0xFFFD, 1, false},      // over-long three-byte form
      {"\xF0\x80\x80\xAF", 0xFFFD, 1, false},  // over-long four-byte form
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xFF", 0xFFFD, 1, false},
      {"\xC3", 0xFFFD, 1, false},           // cut short at the end
      {"\xE2\x82", 0xFFFD, 1, false},       // cut short at the end
      {"\xE2\x82x", 0xFFFD, 1, false},      // interrupted
      {"\xF0\x9F\x98 ", 0xFFFD, 1, false},  // interrupted
  };
  for (const Case& c : cases) {
    const Rune r = DecodeRune(c.in, 0);
    EXPECT_EQ(r.value, c.value) << testing::PrintToString(c.in);
    EXPECT_EQ(r.width, c.width) << testing::PrintToString(c.in);
    EXPECT_EQ(r.valid, c.valid) << testing::PrintToString(c.in);
  }
}

TEST(DecodeRune, DecodesAtAnOffsetAndRoundTripsThroughAppendRune) {
  const std::string text = "a\u00e9\u20ac\U0001F600";
  std::string again;
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    const Rune r = DecodeRune(text, i);
    ASSERT_TRUE(r.valid) << "at byte " << i;
    AppendRune(&again, r.value);
    i += r.width;
  }
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(again, text);
  // A sequence cut by the end of the view is not read past it.
  EXPECT_FALSE(DecodeRune(std::string_view(text).substr(0, 2), 1).valid);
}

TEST(HeaderValue, LineBreaksAndNulAreFound) {
  EXPECT_FALSE(HasLineBreakOrNul(""));
  EXPECT_FALSE(HasLineBreakOrNul("session=abc; Path=/\t x"));
  EXPECT_TRUE(HasLineBreakOrNul("a\rb"));
  EXPECT_TRUE(HasLineBreakOrNul("a\nSet-Cookie: x=1"));
  EXPECT_TRUE(HasLineBreakOrNul(std::string("tail\0", 5)));
}

TEST(ErrnoText, TheSystemsMessage) {
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "Permission denied");
  EXPECT_FALSE(ErrnoText(9999).empty());
}

}  // namespace
}  // namespace quendra::base
