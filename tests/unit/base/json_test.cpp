#include "base/json.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace quendra::base {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

struct StringCase {
  std::string in;
  std::string want;  // without the surrounding quotes
};

TEST(JsonMarshal, EscapesStrings) {
  const StringCase cases[] = {
      {"plain", "plain"},
      {"<script>&</script>", "\\u003cscript\\u003e\\u0026\\u003c/script\\u003e"},
      {"quote\" backslash\\ slash/", "quote\\\" backslash\\\\ slash/"},
      {"\n\r\t", "\\n\\r\\t"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), "\\u0000\\u0001\\u0008\\u000c\\u001f"},
      {"\x7f", "\x7f"},
      {"line\u2028para\u2029", "line\\u2028para\\u2029"},
      {"\u00e9\u20ac\U0001F600", "\u00e9\u20ac\U0001F600"},  // valid UTF-8 stays as is
      {"\ufffd", "\ufffd"},
      {"'", "'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(json(c.in)), "\"" + c.want + "\"") << c.in;
  }
}

// The replacement is per byte, not per broken sequence: a 3-byte sequence cut after two bytes
// yields two U+FFFD, and only a complete valid sequence, as in the last case, passes through.
TEST(JsonMarshal, ReplacesEachInvalidUtf8Byte) {
  const StringCase cases[] = {
      {"a\xff"
       "b",
       "a\\ufffdb"},
      {"\x80", "\\ufffd"},             // lone continuation
      {"\xc3", "\\ufffd"},             // truncated at the end
      {"\xe2\x82", "\\ufffd\\ufffd"},  // truncated 3-byte
      {"\xe2\x82x", "\\ufffd\\ufffdx"},
      {"\xc0\xaf", "\\ufffd\\ufffd"},                        // overlong '/'
      {"\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},             // overlong 3-byte
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},             // surrogate half
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // above U+10FFFF
      {"\xf5", "\\ufffd"},
      {"\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
      {"ok\xf0\x9f\x98\x80", "ok\U0001F600"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(json(c.in)), "\"" + c.want + "\"") << testing::PrintToString(c.in);
  }
}

// Integral doubles print without a fraction up to 1e20 and switch to an exponent at 1e21, and
// small ones stay decimal down to 1e-6 and switch at 1e-7. A positive exponent gets an explicit
// '+', -0.0 keeps its sign, and NaN and the infinities have no JSON form, so they become null.
TEST(JsonMarshal, NumbersInShortestForm) {
  struct Case {
    json in;
    std::string want;
  };
  const Case cases[] = {
      {-60.0, "-60"},
      {0.1, "0.1"},
      {-0.5, "-0.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {3.0517578125e-05, "0.000030517578125"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {1e20, "100000000000000000000"},
      {123456789012345678.0, "123456789012345680"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {123456789.0, "123456789"},
      {123456789, "123456789"},
      {-42, "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(c.in), c.want) << c.in.dump();
  }
}

// The strtod round trip is what "shortest" must keep: fewer digits are allowed only if the same
// double comes back; 9007199254740993.0 is itself rounded to a double at compile time, and that
// double is what must return.
TEST(JsonMarshal, ShortestFormReadsBackExactly) {
  for (double v :
       {0.1, 1.0 / 3, 2.0 / 3e10, 6.02214076e23, 9007199254740993.0, 4.9e-324, 1e-5, 123.456e-9}) {
    const std::string text = Marshal(json(v));
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

// json keeps keys in a std::map, so "Alpha" sorts before "alpha" (uppercase bytes are lower);
// ordered_json keeps insertion order at every level, and keys are escaped like string values.
TEST(JsonMarshal, KeyOrderSortedOrAsRecorded) {
  json sorted;
  sorted["zeta"] = 1;
  sorted["Alpha"] = 2;
  sorted["alpha"] = json::array({true, nullptr, "x"});
  sorted["m"] = json::object();
  EXPECT_EQ(Marshal(sorted), R"({"Alpha":2,"alpha":[true,null,"x"],"m":{},"zeta":1})");

  ordered_json record;
  record["zeta"] = 1;
  record["alpha"] = ordered_json::object({{"y", 1}, {"b", 2}});
  record["<k>"] = ordered_json::array();
  EXPECT_EQ(Marshal(record), R"({"zeta":1,"alpha":{"y":1,"b":2},"\u003ck\u003e":[]})");
}

// Each member or element goes on its own line, one indent per level, with ": " after keys; empty
// objects and arrays stay as {} and [] on one line, and a scalar root gets no line break.
TEST(JsonMarshal, IndentedLayout) {
  ordered_json record;
  record["api_key"] = "k<&>";
  record["user"] = ordered_json::object({{"id", 7}, {"email", "a@b"}});
  record["none"] = nullptr;
  record["empty"] = ordered_json::object();
  record["list"] = ordered_json::array({1, ordered_json::array()});
  EXPECT_EQ(MarshalIndent(record, "  "),
            "{\n"
            "  \"api_key\": \"k\\u003c\\u0026\\u003e\",\n"
            "  \"user\": {\n"
            "    \"id\": 7,\n"
            "    \"email\": \"a@b\"\n"
            "  },\n"
            "  \"none\": null,\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    []\n"
            "  ]\n"
            "}");
  EXPECT_EQ(MarshalIndent(json(0.5), "  "), "0.5");
}

TEST(JsonMarshal, ScalarsAndBytes) {
  EXPECT_EQ(Marshal(json()), "null");
  EXPECT_EQ(Marshal(json(false)), "false");
  // Binary values are written as a base64 string.
  EXPECT_EQ(Marshal(json::binary({'h', 'i', '!', 0xff})), "\"aGkh/w==\"");
  EXPECT_EQ(Marshal(json(json::value_t::discarded)), "null");
}

TEST(JsonParse, AcceptsValidTextAndReportsFaults) {
  std::string err;
  auto v = Parse(R"({"b":[1,2.5,"\u003c"],"a":null})", &err);
  ASSERT_TRUE(v.has_value()) << err;
  EXPECT_EQ((*v)["b"][2], "<");
  EXPECT_EQ(Marshal(*v), R"({"a":null,"b":[1,2.5,"\u003c"]})");

  // ParseOrdered keeps the text's key order, where Parse re-sorts it, as the marshalled form above
  // shows.
  auto rec = ParseOrdered(R"({"b":1,"a":2})");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(Marshal(*rec), R"({"b":1,"a":2})");

  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "nul", "[1]\xff"}) {
    err.clear();
    EXPECT_FALSE(Parse(bad, &err).has_value()) << bad;
    EXPECT_FALSE(err.empty()) << bad;
    EXPECT_FALSE(ParseOrdered(bad).has_value()) << bad;
  }
}

// Alternates array and object levels, starting with an array; Nested(3) gives [{"a":[1]}].
std::string Nested(int depth, std::string_view inner = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += (i % 2 == 0) ? "[" : "{\"a\":";
  s += inner;
  for (int i = depth - 1; i >= 0; --i) s += (i % 2 == 0) ? "]" : "}";
  return s;
}

// Exactly kMaxJsonDepth levels pass and one more fails; brackets inside strings, escaped quotes
// included, count as text.
TEST(JsonParse, RefusesNestingBeyondTheBound) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {Nested(kMaxJsonDepth), true},
      {Nested(kMaxJsonDepth + 1), false},
      {Nested(20000), false},
      {"{\"a\":" + std::string(50000, '['), false},  // unterminated, deep
      // Brackets inside strings (escaped quotes included) are text, not nesting.
      {"[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]", true},
      {"[" + std::string(200, ' ') + "[]]", true},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(Parse(c.text, &err).has_value(), c.ok) << c.text.substr(0, 40) << " " << err;
    EXPECT_EQ(ParseOrdered(c.text).has_value(), c.ok) << c.text.substr(0, 40);
    // Only the long cases have their message checked: for them the depth bound must be what stops
    // the reader, before the missing end or a stack overflow.
    if (!c.ok && c.text.size() > 1000) {
      EXPECT_EQ(err, "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
  }
}

// Invalid bytes inside strings, keys included, are read as one U+FFFD each rather than refused;
// the wanted text holds U+FFFD raw, since it is valid UTF-8 that Marshal leaves as it is.
TEST(JsonParse, InvalidUtf8InStringsReadsAsReplacementCharacters) {
  struct Case {
    std::string text;
    std::string want;  // the parsed value, marshalled
  };
  const Case cases[] = {
      {"\"a\xff"
       "b\"",
       "\"a\ufffdb\""},
      {"\"\xe2\x82x\"", "\"\ufffd\ufffdx\""},
      {"{\"k\xc3\":\"\xed\xa0\x80\"}", "{\"k\ufffd\":\"\ufffd\ufffd\ufffd\"}"},
      {"[\"ok \xf0\x9f\x98\x80\", \"\xf5\"]", "[\"ok \U0001F600\",\"\ufffd\"]"},
  };
  for (const Case& c : cases) {
    std::string err;
    auto v = Parse(c.text, &err);
    ASSERT_TRUE(v.has_value()) << testing::PrintToString(c.text) << " " << err;
    EXPECT_EQ(Marshal(*v), c.want) << testing::PrintToString(c.text);
    auto o = ParseOrdered(c.text);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(Marshal(*o), c.want);
  }
}

// A value built in code can be nested deeper than any parsed one; writing it
// must not recurse per level (that overflowed the stack).
TEST(JsonMarshal, WritesAnyNestingDepth) {
  // Ten times the 20000 levels that Parse refuses; each level moves the value built so far into a
  // new wrapper, so the growing tree is never copied.
  constexpr int kDepth = 200000;
  json v = 7;
  ordered_json o = 7;
  for (int i = 0; i < kDepth; ++i) {
    json a = json::array();
    a.push_back(std::move(v));
    v = std::move(a);
    ordered_json m = ordered_json::object();
    m["k"] = std::move(o);
    o = std::move(m);
  }
  const std::string text = Marshal(v);
  EXPECT_EQ(text, std::string(kDepth, '[') + "7" + std::string(kDepth, ']'));
  std::string want_rec;
  for (int i = 0; i < kDepth; ++i) want_rec += "{\"k\":";
  want_rec += "7" + std::string(kDepth, '}');
  EXPECT_EQ(Marshal(o), want_rec);
}

}  // namespace
}  // namespace quendra::base
