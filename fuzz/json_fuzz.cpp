// The JSON reader and writer: whatever Parse accepts, Marshal must write
// without crashing, and the written text must read back. The shaped reader
// accepts exactly what Parse accepts, and each list it leaves in the text
// walks to as many elements as it counted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_shape.h"

namespace {

using quendra::base::JsonShape;
using Kind = JsonShape::Kind;

// Reads itself at every level: "v" a value, "l" a list of such objects, "o"
// such an object, "s" a list of plain values.
const JsonShape kNode{
    {{"v"}, {"l", Kind::kList, &kNode}, {"o", Kind::kObject, &kNode}, {"s", Kind::kList}}};

void Walk(const quendra::base::JsonText& text, const nlohmann::json& object) {
  if (!object.is_object()) return;
  for (const auto& m : kNode.members) {
    auto it = object.find(m.key);
    if (it == object.end()) continue;
    if (m.kind == Kind::kObject) Walk(text, *it);
    if (m.kind != Kind::kList) continue;
    auto list = text.List(*it);
    if (!list) continue;
    std::size_t seen = 0;
    std::string err;
    const bool whole = list->ForEach(
        [&](const nlohmann::json& e) {
          ++seen;
          if (m.shape != nullptr) Walk(*list, e);
          return true;
        },
        &err);
    // A list of a document that parsed always reads whole.
    if (!whole || !err.empty() || seen != list->size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = quendra::base::Parse(text);
  auto shaped = quendra::base::ShapedJson::Parse(std::string(text), kNode);
  if (value.has_value() != shaped.has_value()) std::abort();
  if (!value) return 0;
  Walk(*shaped, shaped->root());
  // The first writing may normalise (invalid UTF-8 replaced, -0 read back
  // as the integer 0); from then on the text must be a fixed point.
  std::string first = quendra::base::Marshal(*value);
  auto again = quendra::base::Parse(first);
  if (!again) std::abort();
  std::string second = quendra::base::Marshal(*again);
  auto third = quendra::base::Parse(second);
  if (!third || quendra::base::Marshal(*third) != second) std::abort();
  return 0;
}
