/*
 * Wraps the shared rules from rules_impl.h, each with a sink that appends to one std::string, and
 * returns that string.
 */
#include "html/escape.h"

#include "html/rules_impl.h"

namespace quendra::html {

std::string EscapeString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  rules::Escape(text, [&](std::string_view s) { out.append(s); });
  return out;
}

std::string_view SanitizeURL(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return url;
  // A slash before the first colon means there is no scheme, so "a/b:c" is returned unchanged,
  // while "JavaScript:x" gets the replacement.
  if (url.substr(0, colon).find('/') != std::string_view::npos) return url;
  return rules::SchemeAllowed(url.substr(0, colon)) ? url : kFailedSanitizationURL;
}

std::string StyleValue(std::string_view text) {
  std::string out;
  rules::StyleValue(text, [&](std::string_view s) { out.append(s); });
  return out;
}

std::string StyleAttribute(std::string_view text) {
  std::string out;
  // Each run that StyleValue emits is escaped as it comes. The semicolon test uses the last byte
  // before escaping: "'" escapes to "&#39;", so no semicolon is added, while empty text returns 0
  // and gets ";".
  const char last = rules::StyleValue(text, [&](std::string_view s) {
    rules::Escape(s, [&](std::string_view e) { out.append(e); });
  });
  if (!rules::EscapedEndsWithSemicolon(last)) out.push_back(';');
  return out;
}

std::string EncodeJSONString(std::string_view text) {
  std::string out;
  rules::JSONString(text, [&](std::string_view s) { out.append(s); });
  return out;
}

}  // namespace quendra::html
