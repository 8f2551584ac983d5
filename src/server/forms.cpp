// Form values: the query, URL-encoded bodies and the text fields of
// multipart bodies.
#include <utility>
#include <vector>

#include "server/http.h"
#include "server/internal.h"

namespace quendra::server {
namespace {

// Splits "a; b=c; d=\"e;f\"" into its parameters (keys lower-cased); the
// first element is the part before the first ';'.
std::pair<std::string, std::vector<std::pair<std::string, std::string>>> ParseMediaParams(
    std::string_view v) {
  // For "form-data; name=\"a\"; filename=\"b.txt\"" the result is media "form-data" and params
  // {name: a, filename: b.txt}.
  std::vector<std::pair<std::string, std::string>> params;
  size_t semi = v.find(';');
  std::string media = AsciiLower(TrimAsciiSpace(v.substr(0, semi)));
  size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';')) ++i;
    size_t key_start = i;
    while (i < v.size() && v[i] != '=' && v[i] != ';') ++i;
    std::string key = AsciiLower(TrimAsciiSpace(v.substr(key_start, i - key_start)));
    std::string value;
    if (i < v.size() && v[i] == '=') {
      ++i;
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
      if (i < v.size() && v[i] == '"') {
        ++i;
        while (i < v.size() && v[i] != '"') {
          // A backslash takes the next byte literally, so "\"a\\\"b\"" yields a"b. An unclosed
          // quote runs to the end of the input.
          if (v[i] == '\\' && i + 1 < v.size()) ++i;
          value.push_back(v[i++]);
        }
        if (i < v.size()) ++i;  // closing quote
        while (i < v.size() && v[i] != ';') ++i;
      } else {
        size_t vs = i;
        while (i < v.size() && v[i] != ';') ++i;
        value = std::string(TrimAsciiSpace(v.substr(vs, i - vs)));
      }
    }
    // Empty keys, as from ";;" or "=x", are dropped.
    if (!key.empty()) params.emplace_back(std::move(key), std::move(value));
  }
  return {std::move(media), std::move(params)};
}

// The text fields of a multipart/form-data body; file parts are skipped.
void ParseMultipart(std::string_view body, std::string_view boundary, Values& out) {
  // The first delimiter may open the body or follow a CRLF after a preamble.
  const std::string delim = "--" + std::string(boundary);
  size_t pos;
  if (body.substr(0, delim.size()) == delim) {
    pos = 0;
  } else {
    pos = body.find("\r\n" + delim);
    if (pos == std::string_view::npos) return;
    // Skipping the CRLF leaves pos at the delimiter's first '-' in both branches, as the loop
    // expects.
    pos += 2;
  }
  for (;;) {
    pos += delim.size();
    // "--boundary--" ends the body.
    if (body.substr(pos, 2) == "--") return;  // closing delimiter
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    // Spaces and tabs may follow a delimiter, then a CRLF must. Otherwise parsing stops, and
    // fields added so far are kept.
    if (body.substr(pos, 2) != "\r\n") return;
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return;
    std::string_view head = body.substr(pos, head_end - pos);
    size_t content_start = head_end + 4;
    // The content runs up to the CRLF before the next delimiter. A body cut short returns without
    // this part.
    size_t content_end = body.find("\r\n" + delim, content_start);
    if (content_end == std::string_view::npos) return;
    std::string name;
    bool file = false;
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      if (AsciiLower(TrimAsciiSpace(line.substr(0, colon))) != "content-disposition") continue;
      auto [disposition, params] = ParseMediaParams(line.substr(colon + 1));
      if (disposition != "form-data") continue;
      for (const auto& [k, v] : params) {
        if (k == "name") name = v;
        // Any parameter starting with "filename", "filename*" included, marks a file part, which
        // is skipped. When a part has several name parameters, the last one wins.
        if (k.rfind("filename", 0) == 0) file = true;
      }
    }
    if (!name.empty() && !file)
      out.Add(name, std::string(body.substr(content_start, content_end - content_start)));
    // Only the CRLF is skipped, so pos lands on the next delimiter for the next pass.
    pos = content_end + 2;
  }
}

}  // namespace

const Values& Request::QueryValues() const {
  // The query is parsed once and cached in the mutable member, so later calls return the same
  // object.
  if (!query_) query_ = ParseQuery(raw_query);
  return *query_;
}

std::string Request::Query(std::string_view name) const { return QueryValues().Get(name); }

const Values& Request::Form() const {
  // The form is built on the first call and cached. Later changes to the body or query are not
  // seen.
  if (form_) return *form_;
  // A URL-encoded body comes before the query, the query before the text
  // fields of a multipart body.
  Values values;
  Values multipart;
  // Only these methods have their body read; the body of a GET is ignored.
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    auto [media, params] = ParseMediaParams(headers.Get("Content-Type"));
    if (media == "application/x-www-form-urlencoded") {
      values = ParseQuery(body);
    } else if (media == "multipart/form-data") {
      for (const auto& [k, v] : params) {
        // Each non-empty boundary parameter is parsed into the same list.
        if (k == "boundary" && !v.empty()) ParseMultipart(body, v, multipart);
      }
    }
  }
  // Query entries are appended after the URL-encoded body's. A lookup taking the first value
  // therefore sees the body first.
  for (const auto& [k, v] : QueryValues().Entries()) values.Add(k, v);
  for (const auto& [k, v] : multipart.Entries()) values.Add(k, v);
  form_ = std::move(values);
  return *form_;
}

std::string Request::FormValue(std::string_view name) const { return Form().Get(name); }

}  // namespace quendra::server
