#include "routes/copilot_text.h"

#include <fmt/format.h>

namespace quendra::routes {

char32_t decodeRune(std::string_view s, size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  *len = 1;
  if (b0 < 0x80) return b0;
  size_t need = 0;
  char32_t rune = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    rune = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    rune = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    rune = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0xFFFD;
  }
  if (s.size() < need + 1) return 0xFFFD;
  for (size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0xFFFD;
  *len = need + 1;
  return rune;
}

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
    size_t len = 0;
    if (!isUnicodeSpace(decodeRune(s.substr(begin), &len))) break;
    begin += len;
  }
  size_t end = begin;
  size_t lastWordEnd = begin;
  while (end < s.size()) {
    size_t len = 0;
    const bool space = isUnicodeSpace(decodeRune(s.substr(end), &len));
    end += len;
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

void appendRune(std::string* out, char32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Cuts `s` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string_view cut(std::string_view s, size_t limit, bool* cutShort) {
  *cutShort = s.size() > limit;
  if (!*cutShort) return s;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

void appendEscaped(std::string* out, std::string_view s, bool quoted) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    const char32_t r = decodeRune(s.substr(i), &len);
    const auto byte = static_cast<unsigned char>(s[i]);
    if (r == 0xFFFD && len == 1 && byte >= 0x80) {
      *out += fmt::format("\\x{:02x}", byte);
    } else if (quoted && (r == '"' || r == '\\')) {
      out->push_back('\\');
      out->push_back(static_cast<char>(r));
    } else if (r == '\n') {
      *out += "\\n";
    } else if (r == '\r') {
      *out += "\\r";
    } else if (r == '\t') {
      *out += "\\t";
    } else if (r < 0x20 || r == 0x7F) {
      *out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if ((r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029) {
      *out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out->append(s.substr(i, len));
    }
    i += len;
  }
}

}  // namespace

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    const char32_t r = decodeRune(s.substr(i), &len);
    if (r == 0xFFFD && len == 1) {
      out.push_back(s[i]);  // keep an invalid byte as it is
    } else {
      appendRune(&out, lowerRune(r));
    }
    i += len;
  }
  return out;
}

std::string quoteForLog(std::string_view s) {
  bool cutShort = false;
  const std::string_view head = cut(s, kLogValueLimit, &cutShort);
  std::string out = "\"";
  appendEscaped(&out, head, true);
  out += cutShort ? "\"..." : "\"";
  return out;
}

std::string escapeForLog(std::string_view s, size_t limit) {
  bool cutShort = false;
  const std::string_view head = cut(s, limit, &cutShort);
  std::string out;
  appendEscaped(&out, head, false);
  if (cutShort) out += "...";
  return out;
}

}  // namespace quendra::routes
