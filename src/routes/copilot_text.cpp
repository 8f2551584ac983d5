#include "routes/copilot_text.h"

#include <cstdint>
#include <limits>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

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

std::string lowerText(std::string_view s) {
  if (s.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return std::string(s);
  std::string out;
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  // The root locale: the mapping must not change with the user's language.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink,
                            nullptr, err);
  if (U_FAILURE(err)) return std::string(s);
  return out;
}

}  // namespace quendra::routes
