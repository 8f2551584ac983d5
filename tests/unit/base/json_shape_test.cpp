// The shaped JSON reader: it accepts and refuses exactly what Parse does,
// builds only the members a shape names, and walks each list it left in the
// text to the same elements Parse would have built, however the text is
// laid out around them.

#include "base/json_shape.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace quendra::base {
namespace {

using nlohmann::json;
using Kind = JsonShape::Kind;

// A shape that reads itself at every level: "v" a value, "l" a list of such
// objects, "o" such an object, "s" a list of plain values.
const JsonShape kNode{
    {{"v"}, {"l", Kind::kList, &kNode}, {"o", Kind::kObject, &kNode}, {"s", Kind::kList}}};

// What the reader should yield for `v` read as `kind`, lists spelled out:
// computed from Parse's whole document.
json Expected(const json& v, Kind kind, const JsonShape* shape) {
  const bool composite = v.is_array() || v.is_object();
  if (kind == Kind::kObject && v.is_object()) {
    json out = json::object();
    for (const auto& m : shape->members) {
      if (v.contains(m.key))
        out[std::string(m.key)] = Expected(v.at(std::string(m.key)), m.kind, m.shape);
    }
    return out;
  }
  if (kind == Kind::kList && v.is_array()) {
    json out = json::array();
    for (const json& e : v)
      out.push_back(Expected(e, shape != nullptr ? Kind::kObject : Kind::kValue, shape));
    return out;
  }
  if (composite) return v.is_array() ? json::array() : json::object();  // the type only
  return v;
}

// The reader's value with every list walked and spelled out.
json SpelledOut(const JsonText& text, const json& v, Kind kind, const JsonShape* shape) {
  if (kind == Kind::kList) {
    std::optional<JsonList> list = text.List(v);
    if (!list) return v;
    json out = json::array();
    const Kind element_kind = shape != nullptr ? Kind::kObject : Kind::kValue;
    list->ForEach([&](const json& e) {
      out.push_back(SpelledOut(*list, e, element_kind, shape));
      return true;
    });
    EXPECT_EQ(out.size(), list->size());
    return out;
  }
  if (kind == Kind::kObject && v.is_object()) {
    json out = json::object();
    for (const auto& m : shape->members) {
      auto it = v.find(m.key);
      if (it != v.end()) out[std::string(m.key)] = SpelledOut(text, *it, m.kind, m.shape);
    }
    return out;
  }
  return v;
}

TEST(ShapedJson, ReadsWhatParseReadsWhateverTheLayout) {
  const std::string texts[] = {
      R"({"v":1,"l":[{"v":"a"},{"v":2}],"o":{"v":true},"s":[1,2]})",
      // numbers, literals and strings right against the brackets
      R"({"s":[1,2.5,-3e2,true,false,null,"x"],"l":[1,{"v":0}]})",
      R"({"s":[0],"l":[{"l":[{"l":[{"v":-1}]}]}]})",
      // brackets, quotes and escapes inside strings
      R"({"v":"]","s":["[","]","\"]","\\","\u005d","{\"l\":[1]}"],"l":[{"v":"[[["}]})",
      // space everywhere
      " \n{ \"s\" : [ 1 , 2 ] ,\t\"l\" : [ { \"v\" : [ 3 ] } , { } ] } \r\n",
      // empty lists and objects, a list nested in members that are skipped
      R"({"l":[],"s":[],"o":{},"x":{"l":[1,[2,[3]]]},"y":[[],{}]})",
      // wrong types where a list or an object belongs
      R"({"l":{"v":1},"s":"text","o":[1,2],"v":[{"deep":[1]}]})",
      // a repeated key: the last one stands
      R"({"l":[{"v":1}],"l":null,"s":null,"s":[7],"o":{"v":1},"o":{"s":[2]}})",
      // the root is not an object
      R"([1,{"v":2}])",
      R"("text")",
      "null",
      "42",
      // a byte order mark and invalid UTF-8 (read as U+FFFD) before and in a list
      "\xEF\xBB\xBF{\"s\":[\"a\"]}",
      "{\"v\":\"\xff\",\"s\":[\"b\xfe\",\"c\"],\"l\":[{\"v\":\"\xc3\"}]}",
  };
  for (const std::string& text : texts) {
    std::string err;
    auto shaped = ShapedJson::Parse(text, kNode, &err);
    auto whole = Parse(text);
    ASSERT_TRUE(whole) << text;
    ASSERT_TRUE(shaped) << text << ": " << err;
    EXPECT_EQ(SpelledOut(*shaped, shaped->root(), Kind::kObject, &kNode),
              Expected(*whole, Kind::kObject, &kNode))
        << text;
  }
}

TEST(ShapedJson, ListsAreLeftInTheText) {
  auto doc = ShapedJson::Parse(R"({"l":[{"v":1},{"v":2},{"v":3}],"x":[1,2,3]})", kNode);
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->root().contains("x"));  // not named: not built
  const json& l = doc->root().at("l");
  EXPECT_FALSE(l.is_array());
  std::optional<JsonList> list = doc->List(l);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);
  EXPECT_FALSE(doc->List(json::array()));  // only a left list stands for one
  EXPECT_FALSE(doc->List(json(1)));

  // A walk can stop early, and a list can be walked again.
  std::vector<int> seen;
  EXPECT_FALSE(list->ForEach([&](const json& e) {
    seen.push_back(e.at("v").get<int>());
    return seen.size() < 2;
  }));
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  seen.clear();
  EXPECT_TRUE(list->ForEach([&](const json& e) {
    seen.push_back(e.at("v").get<int>());
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

// A list value names a place in its own document's text. Taken to another
// document, that place may hold anything: the walk says it could not read a
// list there instead of ending as if the list were complete.
TEST(ShapedJson, AWalkThatCannotReadAListSaysSo) {
  auto source = ShapedJson::Parse(R"({"s":[1,2,3]})", kNode);  // the list lies at 5..12
  ASSERT_TRUE(source);
  const json& mark = source->root().at("s");
  struct Case {
    const char* what;
    std::string other;
  } cases[] = {
      {"a string cut open", R"({"v":"1,2,3]"})"},
      {"a list followed by more", R"({"v":[1,2],"s":3})"},
      {"an object", R"({"o":{"v":1}} )"},
      {"a number", R"({"v":1234567})"},
  };
  for (const Case& c : cases) {
    auto other = ShapedJson::Parse(c.other, kNode);
    ASSERT_TRUE(other) << c.what;
    std::optional<JsonList> list = other->List(mark);
    ASSERT_TRUE(list) << c.what;
    std::string err = "stale";
    EXPECT_FALSE(list->ForEach([](const json&) { return true; }, &err)) << c.what;
    EXPECT_FALSE(err.empty()) << c.what;
    EXPECT_NE(err, "stale") << c.what;
  }
  // In its own document it reads whole, and says nothing went wrong.
  std::string err = "stale";
  std::vector<int> items;
  EXPECT_TRUE(source->List(mark)->ForEach(
      [&](const json& e) {
        items.push_back(e.get<int>());
        return true;
      },
      &err));
  EXPECT_EQ(items, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(err, "");
}

// A list's value holds numbers only, its elements' shape named by its place
// in its own document's table of shapes. In a document without that many
// shapes it stands for no list; where the place exists it is walked by that
// document's shape, and whatever it meets there is said as above.
TEST(ShapedJson, AListsValueNamesItsShapeInItsOwnDocument) {
  static const JsonShape kLeaf{{{"v"}}};
  static const JsonShape kMiddle{{{"leaves", Kind::kList, &kLeaf}}};
  static const JsonShape kTop{{{"middles", Kind::kList, &kMiddle}}};
  auto rich = ShapedJson::Parse(R"({"middles":[{"leaves":[{"v":1},{"v":2}]}]})", kTop);
  ASSERT_TRUE(rich);
  json leaves;  // a copy, taken out of the walk
  rich->List(rich->root().at("middles"))->ForEach([&](const json& e) {
    leaves = e.at("leaves");
    return true;
  });
  std::vector<int> seen;
  ASSERT_TRUE(rich->List(leaves));
  EXPECT_TRUE(rich->List(leaves)->ForEach([&](const json& e) {
    seen.push_back(e.at("v").get<int>());
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));

  // kNode's document has one shape; the leaves' is the third of kTop's.
  auto plain =
      ShapedJson::Parse(R"({"l":[{"v":1},{"v":2}],"s":[1,2,3,4,5,6,7,8,9,10,11,12]})", kNode);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->List(leaves));
  // The top list's elements take the second shape, which it has not either.
  EXPECT_FALSE(plain->List(rich->root().at("middles")));
}

TEST(ShapedJson, ListsOutliveTheirDocument) {
  std::optional<JsonList> inner;
  {
    auto doc = ShapedJson::Parse(R"({"l":[{"s":["a","b"]}]})", kNode);
    ASSERT_TRUE(doc);
    doc->List(doc->root().at("l"))->ForEach([&](const json& e) {
      inner = doc->List(e.at("s"));
      return true;
    });
  }
  ASSERT_TRUE(inner);
  std::vector<std::string> items;
  inner->ForEach([&](const json& e) {
    items.push_back(e.get<std::string>());
    return true;
  });
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b"}));
}

TEST(ShapedJson, RefusesWhatParseRefusesWithItsWords) {
  const std::string texts[] = {
      "",
      "{",
      R"({"l":[1,]})",
      R"({"l":[1 2]})",
      R"({"s":[{"v":1}})",
      R"({"v":1} x)",
      R"({"s":[1e999]})",
      R"({"l":[{"v":"unterminated]})",
      std::string(65, '[') + std::string(65, ']'),
      "{\"l\":" + std::string(64, '[') + std::string(64, ']') + "}",
  };
  for (const std::string& text : texts) {
    std::string want;
    ASSERT_FALSE(Parse(text, &want)) << text;
    std::string err;
    EXPECT_FALSE(ShapedJson::Parse(text, kNode, &err)) << text;
    EXPECT_EQ(err, want) << text;
  }
}

}  // namespace
}  // namespace quendra::base
