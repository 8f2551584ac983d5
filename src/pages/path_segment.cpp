/*
 * Percent-encodes an id byte by byte into a single path segment.
 */
#include "pages/path_segment.h"

namespace quendra::pages {

std::string PathSegment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Dots survive inside longer ids such as "a.b" or "...", and are encoded only when the whole id
  // is one or two dots.
  const bool dot_segment = id == "." || id == "..";
  std::string out;
  out.reserve(id.size());
  for (char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        (c == '.' && !dot_segment) || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High nibble then low, in uppercase hex: a space (0x20) becomes %20 and "/" becomes %2F.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace quendra::pages
