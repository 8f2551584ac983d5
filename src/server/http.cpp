// The request's own accessors and the small answers every handler uses.
#include "server/http.h"

#include "html/escape.h"
#include "server/internal.h"

namespace quendra::server {
namespace {

// Only bytes 0x80 and up are escaped, each as %XX: byte 0xC3 becomes "%C3". '%' and other ASCII
// bytes stay as they are.
std::string HexEscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// True for a letter, then letters, digits, '+', '-' or '.', then ':'. So "http:" and "a:b" pass,
// while "1a:", ":x", "/x:y" and a string with no ':' do not.
bool HasScheme(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0;
  }
  return false;
}

}  // namespace

std::string Request::PathParam(std::string_view name) const {
  auto it = path_params.find(name);
  return it == path_params.end() ? std::string{} : it->second;
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.Header();
  // A Content-Length set earlier would make Write refuse the error body past that length.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  std::string url(location);
  // Absolute URLs and "//host" references go out unchanged.
  if (!HasScheme(url) && url.rfind("//", 0) != 0) {
    if (url.empty() || url.front() != '/') {
      std::string old = r.path.empty() ? "/" : r.path;
      // A relative location resolves against the request path's directory: path "/a/b" with "c"
      // gives "/a/c".
      url = old.substr(0, old.rfind('/') + 1) + url;
    }
    std::string query;
    // The query is split off so that CleanPath sees only the path. It is put back afterwards.
    size_t q = url.find('?');
    if (q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    const bool trailing = !url.empty() && url.back() == '/';
    url = CleanPath(url);
    // A trailing slash the caller wrote is kept: "dir/" from "/a/b" stays "/a/dir/".
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  Headers& h = w.Header();
  // This is checked before Location is set. A Content-Type the handler already set suppresses both
  // the HTML type and the HTML body.
  const bool had_type = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonAscii(url));
  if (!had_type && (r.method == "GET" || r.method == "HEAD"))
    h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  // A HEAD answer gets the type but no body.
  if (!had_type && r.method == "GET") {
    w.Write("<a href=\"" + html::EscapeString(url) + "\">" + std::string(StatusText(status)) +
            "</a>.\n\n");
  }
}

void WriteJSON(ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json);
}

}  // namespace quendra::server
