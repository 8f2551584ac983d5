#pragma once
// The value rules of the renderer, as plain functions. html::Writer streams
// the same rules into its buffer; these forms serve callers that need the
// text itself (and the tests).

#include <string>
#include <string_view>

namespace quendra::html {

// Written in place of a link target whose scheme is not allowed.
inline constexpr std::string_view kFailedSanitizationURL =
    "about:invalid#TemplFailedSanitizationURL";

// Written in place of a script function name that is not a plain dotted name.
inline constexpr std::string_view kInvalidJSFunctionName = "__templ_invalid_js_function_name";

// The five-character escape used for text and attribute values alike:
// & ' < > " become &amp; &#39; &lt; &gt; &#34;.
std::string EscapeString(std::string_view text);

// The link target to write for `url`: `url` itself when it has no scheme
// (no colon, or a slash before the first colon) or an allowed one (http,
// https, mailto, tel, ftp, ftps, any letter case), else the replacement.
std::string_view SanitizeURL(std::string_view url);

// The value of a style attribute computed from `text`, before HTML escaping:
// NUL becomes U+FFFD; < " \ controls DEL U+0080..U+009F U+2028 U+2029 become
// a backslash and six upper-case hex digits; surrounding white space is cut.
std::string StyleValue(std::string_view text);

// The style attribute text as written: StyleValue, escaped, with a closing
// semicolon unless the escaped text already ends in one.
std::string StyleAttribute(std::string_view text);

// A JSON string literal of `text`, the way the backend's encoder writes it:
// " \ and controls escaped (\n \r \t short, others \u00XX), < > & U+2028 U+2029 as
// \u escapes, invalid UTF-8 as \ufffd.
std::string EncodeJSONString(std::string_view text);

// One or more parts separated by single dots, each a letter, $ or _ followed
// by at least one letter, digit, $ or _.
constexpr bool IsValidJSFunctionName(std::string_view name) {
  auto head = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_';
  };
  auto tail = [&](char c) { return head(c) || (c >= '0' && c <= '9'); };
  std::size_t part_len = 0;
  for (char c : name) {
    if (c == '.') {
      if (part_len < 2) return false;
      part_len = 0;
      continue;
    }
    if (part_len == 0 ? !head(c) : !tail(c)) return false;
    ++part_len;
  }
  return part_len >= 2;
}

}  // namespace quendra::html
