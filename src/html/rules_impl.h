#pragma once
// The value rules, written once over any byte sink so that the streaming
// writer and the string helpers cannot drift apart. Internal to src/html.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/utf8.h"

namespace quendra::html::rules {

// Five-character escape. `put` receives runs of text.
template <class Put>
void Escape(std::string_view s, Put&& put) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::string_view entity;
    switch (s[i]) {
      case '&': entity = "&amp;"; break;
      case '\'': entity = "&#39;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&#34;"; break;
      default: continue;
    }
    if (i > run) put(s.substr(run, i - run));
    put(entity);
    run = i + 1;
  }
  if (run < s.size()) put(s.substr(run));
}

inline bool SchemeAllowed(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kAllowed = {"http", "https", "mailto",
                                                               "tel",  "ftp",   "ftps"};
  for (std::string_view allowed : kAllowed) {
    if (allowed.size() != scheme.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < scheme.size() && same; ++i) {
      char c = scheme[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == allowed[i];
    }
    if (same) return true;
  }
  return false;
}

using base::DecodeRune;
using base::Rune;

// JSON string literal (quotes included), the backend encoder's escaping.
template <class Put>
void JSONString(std::string_view s, Put&& put) {
  static constexpr char kHex[] = "0123456789abcdef";
  put("\"");
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      if (i > run) put(s.substr(run, i - run));
      switch (c) {
        case '"': put("\\\""); break;
        case '\\': put("\\\\"); break;
        case '\n': put("\\n"); break;
        case '\r': put("\\r"); break;
        case '\t': put("\\t"); break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          put(std::string_view(esc, 6));
        }
      }
      ++i;
      run = i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (r.valid && r.value != 0x2028 && r.value != 0x2029) {
      i += r.width;
      continue;
    }
    if (i > run) put(s.substr(run, i - run));
    if (!r.valid) {
      put("\\ufffd");
    } else {
      put(r.value == 0x2028 ? "\\u2028" : "\\u2029");
    }
    i += r.width;
    run = i;
  }
  if (run < s.size()) put(s.substr(run));
  put("\"");
}

// White space that a style value is trimmed of. Controls, U+0085, U+2028
// and U+2029 are replaced by escapes before trimming, so they never count.
inline bool StyleTrimSpace(char32_t r) {
  return r == 0x20 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

inline bool StyleNeedsEscape(char32_t r) {
  return r == '<' || r == '"' || r == '\\' || r <= 0x1F || r == 0x7F || (r >= 0x80 && r <= 0x9F) ||
         r == 0x2028 || r == 0x2029;
}

// The style value rule (before HTML escaping). `put` receives the replaced
// and trimmed text; answers its last byte (0 when empty).
template <class Put>
char StyleValue(std::string_view s, Put&& put) {
  // Trim bounds on the input: a trimmed code point is never replaced.
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Rune r = DecodeRune(s, begin);
    if (!r.valid || !StyleTrimSpace(r.value)) break;
    begin += r.width;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    i += r.width;
    if (!r.valid || !StyleTrimSpace(r.value)) end = i;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  char last = 0;
  std::size_t run = begin;
  for (std::size_t i = begin; i < end;) {
    const Rune r = DecodeRune(s, i);
    if (!r.valid || (r.value != 0 && !StyleNeedsEscape(r.value))) {
      i += r.width;
      continue;
    }
    if (i > run) put(s.substr(run, i - run));
    if (r.value == 0) {
      put("\xEF\xBF\xBD");
      last = '\xBD';
    } else {
      const char32_t v = r.value;
      const char esc[7] = {'\\',
                           kHex[(v >> 20) & 0xF],
                           kHex[(v >> 16) & 0xF],
                           kHex[(v >> 12) & 0xF],
                           kHex[(v >> 8) & 0xF],
                           kHex[(v >> 4) & 0xF],
                           kHex[v & 0xF]};
      put(std::string_view(esc, 7));
      last = esc[6];
    }
    i += r.width;
    run = i;
  }
  if (run < end) {
    put(s.substr(run, end - run));
    last = s[end - 1];
  }
  return last;
}

// Whether the escaped form of a text whose last byte is `last` ends in ";".
inline bool EscapedEndsWithSemicolon(char last) {
  return last == ';' || last == '&' || last == '\'' || last == '<' || last == '>' || last == '"';
}

}  // namespace quendra::html::rules
