#pragma once
// Reading a large JSON answer without building it whole.
//
// A shape names the members of an object that a reader uses. A shaped parse
// checks the whole text as strictly as Parse, but builds only those members:
// others are skipped, and a member that holds a list is not built at all. In
// its place the value holds where the list lies in the text, and the reader
// walks it later, one element at a time, as often as it needs. Memory is
// then the text itself and one element, however many elements there are.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quendra::base {

struct JsonShape {
  enum class Kind {
    kValue,   // built as it is when a string, number, boolean or null;
              // an array or object there is built empty (its type only)
    kObject,  // an object built by `shape`; another type as for kValue
    kList,    // an array left in the text (see JsonList); another type as for kValue
  };
  struct Member {
    std::string_view key;
    Kind kind = Kind::kValue;
    // kObject: the object's members. kList: each element's, when the
    // elements are objects; null when they are plain values.
    const JsonShape* shape = nullptr;
  };
  std::vector<Member> members;
};

class JsonList;

// The text a shaped parse read, shared by every list taken from it.
class JsonText {
 public:
  // The list that a kList member's value stands for; nullopt when the text
  // held another type there (or `value` is no such member's value).
  std::optional<JsonList> List(const nlohmann::json& value) const;

 protected:
  // The text and the element shapes its lists are read by. A list's value
  // holds only numbers: where it lies in the text and which of these shapes
  // its elements take, so a value copied anywhere points at nothing.
  struct Document {
    std::string text;
    std::vector<const JsonShape*> shapes;  // every shape reachable from the root's
  };

  JsonText() = default;
  explicit JsonText(std::shared_ptr<const Document> doc) : doc_(std::move(doc)) {}

  std::shared_ptr<const Document> doc_;
};

// One JSON text read by a shape.
class ShapedJson : public JsonText {
 public:
  // Strict parse of one JSON text, with the depth bound and UTF-8 repair of
  // Parse. The root is built by `shape` when it is an object (any other
  // root as for a kValue member). nullopt and `err` on a fault anywhere in
  // the text, with Parse's description of it.
  static std::optional<ShapedJson> Parse(std::string text, const JsonShape& shape,
                                         std::string* err = nullptr);

  const nlohmann::json& root() const { return root_; }

 private:
  ShapedJson(std::shared_ptr<const Document> doc, nlohmann::json root)
      : JsonText(std::move(doc)), root_(std::move(root)) {}

  nlohmann::json root_;
};

// An array left in the text of a shaped parse; the lists inside its
// elements are taken from it too (JsonText::List).
class JsonList : public JsonText {
 public:
  std::size_t size() const { return size_; }
  // The length of the list's text.
  std::size_t text_size() const { return end_ - begin_; }

  // Builds each element in turn, by the member's element shape, and hands it
  // to `fn` until `fn` answers false. Answers true when every element was
  // handed over; false when stopped that way, or when the text there does
  // not read as a list (then `err`, when given, says why; else it is left
  // empty). Exceptions from `fn` pass through.
  bool ForEach(const std::function<bool(const nlohmann::json& element)>& fn,
               std::string* err = nullptr) const;

 private:
  friend class JsonText;
  JsonList(std::shared_ptr<const Document> doc, std::size_t begin, std::size_t end,
           std::size_t size, const JsonShape* element_shape)
      : JsonText(std::move(doc)),
        begin_(begin),
        end_(end),
        size_(size),
        element_shape_(element_shape) {}

  std::size_t begin_;  // the '[' in the text
  std::size_t end_;    // just past the ']'
  std::size_t size_;
  const JsonShape* element_shape_;
};

}  // namespace quendra::base
