#include "routes/copilot_text.h"

#include "base/utf8.h"

namespace quendra::routes {

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const base::Rune r = base::DecodeRune(s, begin);
    if (!isUnicodeSpace(r.value)) break;
    begin += r.width;
  }
  size_t end = begin;
  size_t lastWordEnd = begin;
  while (end < s.size()) {
    const base::Rune r = base::DecodeRune(s, end);
    end += r.width;
    const bool space = isUnicodeSpace(r.value);
    if (!space) lastWordEnd = end;
  }
  return s.substr(begin, lastWordEnd - begin);
}

namespace {

char32_t lowerRune(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0xC0) return r;
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7) || (r >= 0x391 && r <= 0x3AB && r != 0x3A2) ||
      (r >= 0x410 && r <= 0x42F)) {
    return r + 32;
  }
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  if (r == 0x178) return 0xFF;
  // Latin Extended-A pairs upper case on the even code point, except the
  // two runs that pair on the odd one; U+0130 is left alone.
  if ((r >= 0x100 && r <= 0x12F) || (r >= 0x132 && r <= 0x137) || (r >= 0x14A && r <= 0x177)) {
    return (r % 2 == 0) ? r + 1 : r;
  }
  if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 1) ? r + 1 : r;
  return r;
}

}  // namespace

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const base::Rune r = base::DecodeRune(s, i);
    if (!r.valid) {
      out.push_back(s[i]);  // keep an invalid byte as it is
    } else {
      base::AppendRune(&out, lowerRune(r.value));
    }
    i += r.width;
  }
  return out;
}

}  // namespace quendra::routes
