#include "base/json_shape.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/json.h"

namespace quendra::base {
namespace {

using nlohmann::json;
using Kind = JsonShape::Kind;

// A list left in the text is a binary value of this subtype (JSON text
// never yields a binary value) carrying a ListMark: plain numbers, which
// name the shape of its elements by their place in the document's table.
constexpr std::uint64_t kListSubtype = 0x4c697374;  // "List"

struct ListMark {
  std::uint64_t begin;
  std::uint64_t end;
  std::uint64_t size;
  std::uint64_t element_shape;  // 0: plain values; else 1 + its index in the shape table
};

json MakeMark(const ListMark& mark) {
  std::vector<std::uint8_t> bytes(sizeof mark);
  std::memcpy(bytes.data(), &mark, sizeof mark);
  return json::binary(std::move(bytes), kListSubtype);
}

std::optional<ListMark> ReadMark(const json& value) {
  if (!value.is_binary()) return std::nullopt;
  const json::binary_t& b = value.get_binary();
  if (!b.has_subtype() || b.subtype() != kListSubtype || b.size() != sizeof(ListMark))
    return std::nullopt;
  ListMark mark;
  std::memcpy(&mark, b.data(), sizeof mark);
  return mark;
}

// Every shape that `root` leads to, each once (a shape may name itself).
std::vector<const JsonShape*> ShapeTable(const JsonShape* root) {
  std::vector<const JsonShape*> table{root};
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (const JsonShape::Member& m : table[i]->members) {
      if (m.shape != nullptr && std::find(table.begin(), table.end(), m.shape) == table.end()) {
        table.push_back(m.shape);
      }
    }
  }
  return table;
}

// A character iterator that records how far the parser has read: at the
// start of an array the parser has read up to its '[', at its end up to its
// ']', and no further.
class TrackedChars {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedChars() = default;
  TrackedChars(const char* p, const char** read) : p_(p), read_(read) {}

  reference operator*() const { return *p_; }
  TrackedChars& operator++() {
    ++p_;
    if (read_ != nullptr) *read_ = p_;
    return *this;
  }
  TrackedChars operator++(int) {
    TrackedChars old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackedChars& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char** read_ = nullptr;
};

// The parser's events, building what a shape asks for. Everything inside a
// value that is not built is skipped with a depth count; skips never nest,
// so one set of skip fields is enough.
class ShapedBuilder {
 public:
  enum class Want { kSkip, kValue, kObject, kList, kElements };

  // `text` is what is parsed; `offset` where it begins in the whole text;
  // `shapes` the document's table, which names the shapes in list marks.
  ShapedBuilder(const char* text, std::size_t offset, const std::vector<const JsonShape*>& shapes)
      : text_(text), read_(text), offset_(offset), shapes_(shapes) {}

  // Builds the root into `target` by `shape`.
  void BuildRoot(const JsonShape* shape, json* target) { root_ = {Want::kObject, shape, target}; }
  // Walks an array's elements, each built by `shape` (null: plain values).
  void WalkElements(const JsonShape* shape, const std::function<bool(const json&)>* fn) {
    root_ = {Want::kElements, nullptr, nullptr};
    element_ = {shape != nullptr ? Want::kObject : Want::kValue, shape, &element_value_};
    on_element_ = fn;
  }

  bool Run(const char* end) {
    return json::sax_parse(TrackedChars(text_, &read_), TrackedChars(end, nullptr), this);
  }
  bool stopped() const { return stopped_; }
  // A walk met the array it walks (and not some other value).
  bool walked_list() const { return walked_list_; }
  const std::string& error() const { return error_; }

  // ---- the parser's events ----
  bool null() { return Scalar(nullptr); }
  bool boolean(bool v) { return Scalar(v); }
  bool number_integer(json::number_integer_t v) { return Scalar(v); }
  bool number_unsigned(json::number_unsigned_t v) { return Scalar(v); }
  bool number_float(json::number_float_t v, const std::string& /*text*/) { return Scalar(v); }
  bool string(std::string& v) { return Scalar(std::move(v)); }
  bool binary(json::binary_t& v) { return Scalar(std::move(v)); }

  bool start_object(std::size_t /*size*/) {
    if (skip_depth_ > 0) return EnterSkipped();
    const Slot s = Next();
    switch (s.want) {
      case Want::kObject:
        *s.target = json::object();
        frames_.push_back({s.target, s.shape});
        return true;
      case Want::kValue:
      case Want::kList: *s.target = json::object(); break;
      case Want::kSkip:
      case Want::kElements: break;
    }
    StartSkip(false, s);
    return true;
  }

  bool key(std::string& k) {
    if (skip_depth_ > 0) return true;
    const Frame& f = frames_.back();
    pending_ = {Want::kSkip, nullptr, nullptr};
    for (const JsonShape::Member& m : f.shape->members) {
      if (m.key != k) continue;
      const Want want = m.kind == Kind::kObject ? Want::kObject
                        : m.kind == Kind::kList ? Want::kList
                                                : Want::kValue;
      // A repeated key is built again over the first, as a parse would.
      pending_ = {want, m.shape, &(*f.object)[k]};
      break;
    }
    return true;
  }

  bool end_object() {
    if (skip_depth_ > 0) return LeaveSkipped();
    frames_.pop_back();
    return Completed();
  }

  bool start_array(std::size_t /*size*/) {
    if (skip_depth_ > 0) return EnterSkipped();
    const Slot s = Next();
    switch (s.want) {
      case Want::kElements:
        in_elements_ = true;
        walked_list_ = true;
        return true;
      case Want::kList:
        list_begin_ = Read() - 1;  // the '['
        break;
      case Want::kValue:
      case Want::kObject: *s.target = json::array(); break;
      case Want::kSkip: break;
    }
    StartSkip(s.want == Want::kList, s);
    return true;
  }

  bool end_array() {
    if (skip_depth_ > 0) return LeaveSkipped();
    in_elements_ = false;  // only a walk's own array gets here
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

 private:
  struct Slot {
    Want want = Want::kSkip;
    const JsonShape* shape = nullptr;
    json* target = nullptr;
  };
  struct Frame {
    json* object;
    const JsonShape* shape;
  };

  std::size_t Read() const { return static_cast<std::size_t>(read_ - text_); }

  // A list's element shape as its mark names it; every shape a parse meets
  // is in the table, which is built from the root's.
  std::uint64_t ShapeIndex(const JsonShape* shape) const {
    if (shape == nullptr) return 0;
    return static_cast<std::uint64_t>(std::find(shapes_.begin(), shapes_.end(), shape) -
                                      shapes_.begin()) +
           1;
  }

  // Where the value that starts now goes.
  Slot Next() const {
    if (!frames_.empty()) return pending_;
    return in_elements_ ? element_ : root_;
  }

  template <class V>
  bool Scalar(V&& v) {
    if (skip_depth_ > 0) {
      if (counting_ && skip_depth_ == 1) ++count_;
      return true;
    }
    const Slot s = Next();
    if (s.target != nullptr) *s.target = json(std::forward<V>(v));
    return Completed();
  }

  void StartSkip(bool counting, const Slot& s) {
    skip_depth_ = 1;
    counting_ = counting;
    count_ = 0;
    skip_target_ = s.target;
    list_shape_ = s.shape;
  }
  bool EnterSkipped() {
    if (counting_ && skip_depth_ == 1) ++count_;
    ++skip_depth_;
    return true;
  }
  bool LeaveSkipped() {
    if (--skip_depth_ > 0) return true;
    if (counting_)
      *skip_target_ =
          MakeMark({offset_ + list_begin_, offset_ + Read(), count_, ShapeIndex(list_shape_)});
    counting_ = false;
    return Completed();
  }

  // A value has ended; an element of a walk goes to its reader.
  bool Completed() {
    if (!frames_.empty() || !in_elements_) return true;
    const bool more = (*on_element_)(element_value_);
    element_value_ = json();
    if (!more) stopped_ = true;
    return more;
  }

  const char* text_;
  const char* read_;
  std::size_t offset_;
  const std::vector<const JsonShape*>& shapes_;
  Slot root_;
  Slot element_;
  json element_value_;
  const std::function<bool(const json&)>* on_element_ = nullptr;
  bool in_elements_ = false;
  std::vector<Frame> frames_;
  Slot pending_;
  // The value being skipped.
  int skip_depth_ = 0;
  bool counting_ = false;  // a list: its elements are counted, its place marked
  std::size_t count_ = 0;
  std::size_t list_begin_ = 0;
  json* skip_target_ = nullptr;
  const JsonShape* list_shape_ = nullptr;
  bool stopped_ = false;
  bool walked_list_ = false;
  std::string error_;
};

}  // namespace

std::optional<JsonList> JsonText::List(const json& value) const {
  const std::optional<ListMark> mark = ReadMark(value);
  // A mark from another document may name places this one lacks: it stands
  // for no list here.
  if (!mark || !doc_ || mark->end > doc_->text.size() || mark->begin >= mark->end ||
      mark->element_shape > doc_->shapes.size()) {
    return std::nullopt;
  }
  const JsonShape* shape =
      mark->element_shape == 0 ? nullptr : doc_->shapes[mark->element_shape - 1];
  return JsonList(doc_, mark->begin, mark->end, mark->size, shape);
}

std::optional<ShapedJson> ShapedJson::Parse(std::string text, const JsonShape& shape,
                                            std::string* err) {
  try {
    if (!PrepareJsonText(&text, err)) return std::nullopt;
    auto doc = std::make_shared<Document>();
    doc->text = std::move(text);
    doc->shapes = ShapeTable(&shape);
    json root;
    ShapedBuilder builder(doc->text.data(), 0, doc->shapes);
    builder.BuildRoot(&shape, &root);
    if (!builder.Run(doc->text.data() + doc->text.size())) {
      if (err) *err = builder.error().empty() ? "JSON parse stopped" : builder.error();
      return std::nullopt;
    }
    return ShapedJson(std::move(doc), std::move(root));
  } catch (const std::exception& e) {
    if (err) *err = e.what();
  }
  return std::nullopt;
}

bool JsonList::ForEach(const std::function<bool(const json& element)>& fn, std::string* err) const {
  if (err) err->clear();
  if (size_ == 0) return true;
  const std::string& text = doc_->text;
  ShapedBuilder builder(text.data() + begin_, begin_, doc_->shapes);
  builder.WalkElements(element_shape_, &fn);
  // Parse read this text whole already, so a fault here means the list does
  // not lie where its mark says (a value taken from another document): the
  // caller hears of it and treats the answer as unreadable.
  std::string fault;
  if (builder.Run(text.data() + end_)) {
    if (builder.walked_list()) return true;
    fault = "JSON list expected";
  } else if (builder.stopped()) {
    return false;
  } else {
    fault = builder.error().empty() ? "JSON parse stopped" : builder.error();
  }
  if (err) *err = std::move(fault);
  return false;
}

}  // namespace quendra::base
