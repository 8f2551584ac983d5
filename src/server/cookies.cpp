// Cookies: the Set-Cookie line a handler sends and the lookup of one the
// client sent.
#include <algorithm>

#include "server/http.h"
#include "server/internal.h"

namespace quendra::server {
namespace {

// The cookie value rule of RFC 6265, lenient about spaces and commas.
bool CookieValueByte(unsigned char c) {
  // Printable ASCII except double quote, semicolon and backslash. Spaces and commas pass here, and
  // SanitizeCookieValue then quotes the whole value.
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Disallowed bytes are dropped, not refused: "a b;c" keeps "a bc", which holds a space, so it
// comes back as "\"a bc\"".
std::string SanitizeCookieValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (CookieValueByte(static_cast<unsigned char>(c))) out.push_back(c);
  }
  if (out.find_first_of(" ,") != std::string::npos) return "\"" + out + "\"";
  return out;
}

// Attributes lose only control bytes, DEL, non-ASCII bytes and ';', the byte that would start a
// new attribute.
std::string SanitizeCookieAttr(std::string_view v) {
  std::string out;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != ';') out.push_back(c);
  }
  return out;
}

}  // namespace

std::string Cookie::String() const {
  // An empty result tells SetCookie to add no header at all.
  if (!IsToken(name)) return {};
  std::string out = name + "=" + SanitizeCookieValue(value);
  if (!path.empty()) out += "; Path=" + SanitizeCookieAttr(path);
  if (!domain.empty()) {
    std::string d = SanitizeCookieAttr(domain);
    // A leading dot is dropped, so ".example.org" sends "Domain=example.org". A domain that
    // sanitizes to nothing, or to a lone ".", adds no Domain attribute.
    if (!d.empty() && d.front() == '.') d.erase(0, 1);
    if (!d.empty()) out += "; Domain=" + d;
  }
  if (expires) out += "; Expires=" + HttpDate(*expires);
  if (max_age > 0) {
    out += "; Max-Age=" + std::to_string(max_age);
  } else if (max_age < 0) {
    out += "; Max-Age=0";
  }
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (same_site) {
    case SameSite::kLax: out += "; SameSite=Lax"; break;
    case SameSite::kStrict: out += "; SameSite=Strict"; break;
    case SameSite::kNone: out += "; SameSite=None"; break;
    case SameSite::kDefault: break;
  }
  return out;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const std::string& line : headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimAsciiSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      size_t eq = part.find('=');
      // Names are matched exactly, case included. Pairs without '=' are skipped.
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // The quotes come off only when both ends have one. A value like "\"x" keeps its quote and
      // then fails the byte check.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      bool valid = std::all_of(value.begin(), value.end(), [](char c) {
        return CookieValueByte(static_cast<unsigned char>(c));
      });
      // A match whose value holds a disallowed byte is passed over. A later cookie of the same
      // name, on this line or a later Cookie line, can still be the answer.
      if (valid) return std::string(value);
    }
  }
  return std::nullopt;
}

void SetCookie(ResponseWriter& w, const Cookie& cookie) {
  std::string text = cookie.String();
  if (!text.empty()) w.Header().Add("Set-Cookie", text);
}

}  // namespace quendra::server
