/*
 * Percent-decodes and percent-encodes strings for URL paths and queries, and splits a query string
 * into an ordered Values list. Unescape and Escape do the work; the public Path and Query
 * functions only choose whether '+' stands for a space. ParseQuery splits on '&', unescapes each
 * key and value in query mode, and appends them in input order, so a repeated key keeps every
 * value in order.
 */
#include "server/url.h"

namespace quendra::server {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Any '%' not followed by two hex digits fails the whole string rather than being copied through.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Needs two characters after the '%': a trailing "%4" or "%" fails here before anything is
      // read past the end.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Two nibbles make one byte, e.g. "%2F" gives 2*16+15 = 47, a '/'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Every byte outside the unreserved set is encoded, so '/', '&' and '=' can never split a segment
// or a pair.
std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High nibble, then low nibble: '/' (0x2F) becomes "%2F".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// A linear scan that returns the first match, so "" means either no such key or an empty value;
// Has tells the two apart.
std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> Values::GetAll(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return true;
  }
  return false;
}

void Values::Add(std::string key, std::string value) {
  entries_.emplace_back(std::move(key), std::move(value));
}

std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }
std::string QueryEscape(std::string_view s) { return Escape(s, true); }

Values ParseQuery(std::string_view query) {
  Values out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // With no '&' left, this piece is the last and the loop ends.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // A ';' used to separate pairs too; such pairs are dropped rather than
    // read two ways by two parsers.
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    // A piece without '=' is a key with an empty value: "flag" gives ("flag", "").
    size_t eq = piece.find('=');
    auto key = QueryUnescape(piece.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    // A bad escape in either half drops the whole pair, not just that half.
    if (!key || !value) continue;
    out.Add(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace quendra::server
