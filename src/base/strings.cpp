/*
 * Byte-level text helpers: the ASCII folding, trimming and token checks work byte by byte and
 * leave bytes 0x80 and above unchanged, while the Unicode trim decodes runes with DecodeRune and
 * classifies each with IsUnicodeSpace. HasToken is built from TrimAsciiSpace and EqualFold.
 */
#include "base/strings.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "base/utf8.h"

namespace quendra::base {

bool HasLineBreakOrNul(std::string_view value) {
  // One pass over the bytes: find_first_of with a set looks each byte up in
  // the set, a library call per byte, and every header set goes through here.
  return std::any_of(value.begin(), value.end(),
                     [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string ErrnoText(int err) { return std::system_category().message(err); }

// Only A-Z are folded, so the bytes of multi-byte UTF-8 characters must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimAsciiSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  // An empty or all-blank input answers an empty view; for " ab " b is 1 and e is 2, giving "ab".
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool IsUnicodeSpace(char32_t r) {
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
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const Rune r = DecodeRune(s, begin);
    if (!IsUnicodeSpace(r.value)) break;
    begin += r.width;
  }
  size_t end = begin;
  // lastWordEnd is the byte after the latest non-space rune, so trailing space is left out; when
  // everything was leading space, begin equals s.size() and the result is empty.
  size_t lastWordEnd = begin;
  while (end < s.size()) {
    const Rune r = DecodeRune(s, end);
    end += r.width;
    const bool space = IsUnicodeSpace(r.value);
    if (!space) lastWordEnd = end;
  }
  return s.substr(begin, lastWordEnd - begin);
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Whether the next character is capitalised depends only on whether this one is a dash:
    // "x-FORWARDED-for" becomes "X-Forwarded-For".
    upper = c == '-';
  }
  return out;
}

namespace {

// Bytes of 0x80 and above fall in no range and are not in the list below, so they are never token
// characters.
bool TokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // The other characters RFC 9110 allows in a token (strchr would find
  // the terminator for 0).
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!TokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "keep-alive, Upgrade" holds "upgrade"; an empty list answers false, even for an empty token.
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (EqualFold(TrimAsciiSpace(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace quendra::base
