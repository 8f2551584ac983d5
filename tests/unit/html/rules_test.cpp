// The value rules: escaping, link targets, style values, JSON strings and
// script function names.
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "html/escape.h"

namespace quendra::html {
namespace {

// One row of a rule table: the input passed to the function under test and the exact output wanted
// back. Both are views over literals, so every row stays valid for the loop that reads it.
struct Case {
  std::string_view in;
  std::string_view want;
};

// Only &, ', <, > and " change, each to a fixed entity. The "&amp;" row shows that an existing
// entity is escaped again rather than kept. Non-ASCII text, other punctuation and an embedded NUL
// (the 3-byte view) pass through byte for byte.
TEST(Escape, ReplacesExactlyFiveCharacters) {
  const Case cases[] = {
      {"Tom & Jerry", "Tom &amp; Jerry"},
      {"O'Brien", "O&#39;Brien"},
      {"<script>", "&lt;script&gt;"},
      {R"(say "hi")", "say &#34;hi&#34;"},
      {"&amp;", "&amp;amp;"},
      {"Zoë — 日本 😀 / \\ ` = ;", "Zoë — 日本 😀 / \\ ` = ;"},
      {"", ""},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeString(c.in), c.want) << c.in;
}

// Text before the first colon counts as a scheme only when no slash comes before that colon. Known
// schemes (http, https, mailto, tel, ftp, ftps) match in any case. Any other scheme becomes kBad,
// including an empty one or one broken by a blank or a tab.
TEST(SanitizeURL, KeepsAllowedSchemesAndPathsReplacesOthers) {
  constexpr std::string_view kBad = "about:invalid#TemplFailedSanitizationURL";
  const Case cases[] = {
      {"/calls/abc", "/calls/abc"},
      {"/home", "/home"},
      {"", ""},
      {"relative/path", "relative/path"},
      {"/a:b", "/a:b"},  // slash before the first colon: no scheme
      {"./x:y", "./x:y"},
      {"http://x", "http://x"},
      {"HTTPS://example.com", "HTTPS://example.com"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"tel:+123", "tel:+123"},
      {"ftp://h", "ftp://h"},
      {"FtPs://h", "FtPs://h"},
      {"javascript:alert(1)", kBad},
      {"JavaScript:alert(1)", kBad},
      {" javascript:alert(1)", kBad},  // a blank makes the scheme unknown
      {"java\tscript:x", kBad},
      {"data:text/html,x", kBad},
      {"vbscript:x", kBad},
      {"httpx://h", kBad},
      {":nothing", kBad},  // empty scheme
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeURL(c.in), c.want) << c.in;
}

// Unsafe characters become a backslash and six uppercase hex digits of the code point, e.g. "<"
// (0x3C) gives "\00003C", and NUL becomes U+FFFD. Unicode spaces such as NBSP are trimmed from
// both ends. ";" is added only when the result does not already end in one. &, ' and > are
// HTML-escaped instead of hex-escaped.
TEST(Style, EscapesTrimsAndClosesWithSemicolon) {
  const Case cases[] = {
      {"width: 42%", "width: 42%;"},
      {"width: 42%;", "width: 42%;"},
      {"  width: 0%  ", "width: 0%;"},
      {"", ";"},
      {"   ", ";"},
      {"a<b", "a\\00003Cb;"},
      {"a\"b", "a\\000022b;"},
      {"a\\b", "a\\00005Cb;"},
      {"a\nb", "a\\00000Ab;"},
      {"\tx", "\\000009x;"},  // a replaced control is not trimmed
      {"a\x7f", "a\\00007F;"},
      {"a\xc2\x85", "a\\000085;"},      // U+0085
      {"a\xc2\x9f", "a\\00009F;"},      // U+009F
      {"a\xe2\x80\xa8", "a\\002028;"},  // U+2028
      {"a\xe2\x80\xa9", "a\\002029;"},  // U+2029
      {std::string_view("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b;"},
      {"\xc2\xa0x\xe3\x80\x80", "x;"},  // NBSP and ideographic space are trimmed
      {"a&", "a&amp;"},                 // the escaped text already ends in ";"
      {"a'", "a&#39;"},
      {"a>", "a&gt;"},
      {"color: red", "color: red;"},
  };
  for (const Case& c : cases) EXPECT_EQ(StyleAttribute(c.in), c.want) << c.in;
}

// The wanted value is whatever base::Marshal produces for the same string wrapped in
// nlohmann::json. The encoder must therefore agree with it on control escapes, on U+2028/U+2029,
// and on invalid UTF-8 such as stray bytes, encoded surrogates and overlong forms.
TEST(JSONString, MatchesTheSystemEncoder) {
  const std::string_view inputs[] = {
      "plain",
      "abc/123",
      R"(quote " backslash \ )",
      "<script>&</script>",
      "it's",
      "line\nfeed\rreturn\ttab",
      std::string_view("\x01\x08\x0c\x1f\0", 5),
      "\x7f",
      "Zoë 日本 😀",
      "sep\xe2\x80\xa8para\xe2\x80\xa9",
      "bad\xff\xfe utf8 \xc3",
      "\xed\xa0\x80",  // an encoded surrogate is invalid
      "\xc0\xaf",      // overlong
      "",
  };
  for (std::string_view in : inputs) {
    EXPECT_EQ(EncodeJSONString(in), base::Marshal(nlohmann::json(std::string(in)))) << in;
  }
}

// Each dot-separated part must be at least two characters long, drawn from letters, digits, "_"
// and "$", and must not start with a digit. An empty part fails, so a leading, trailing or doubled
// dot makes the whole name invalid.
TEST(JSFunctionName, PlainDottedNamesOnly) {
  struct NameCase {
    std::string_view name;
    bool valid;
  };
  const NameCase cases[] = {
      {"__templ_showDeleteModalDetail_6759", true},
      {"window.showDeleteModal", true},
      {"$x", true},
      {"ab.b1.$c", true},
      {"a", false},  // a part needs two characters
      {"ab.c", false},
      {"", false},
      {"1ab", false},
      {"ab..cd", false},
      {".ab", false},
      {"ab.", false},
      {"ab-cd", false},
      {"alert(1)", false},
      {"ab cd", false},
  };
  for (const NameCase& c : cases) EXPECT_EQ(IsValidJSFunctionName(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace quendra::html
