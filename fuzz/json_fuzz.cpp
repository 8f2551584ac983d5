// The JSON reader and writer: whatever Parse accepts, Marshal must write
// without crashing, and the written text must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = quendra::base::Parse(text);
  if (!value) return 0;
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
