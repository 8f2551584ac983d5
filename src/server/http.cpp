#include "server/http.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include "base/log.h"
#include "server/internal.h"

namespace quendra::server {
namespace {

bool TokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return TokenChar(static_cast<unsigned char>(c)); });
}

// The cookie value rule of RFC 6265, lenient about spaces and commas.
bool CookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::string SanitizeCookieValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (CookieValueByte(static_cast<unsigned char>(c))) out.push_back(c);
  }
  if (out.find_first_of(" ,") != std::string::npos) return "\"" + out + "\"";
  return out;
}

std::string SanitizeCookieAttr(std::string_view v) {
  std::string out;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != ';') out.push_back(c);
  }
  return out;
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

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

// Splits "a; b=c; d=\"e;f\"" into its parameters (keys lower-cased); the
// first element is the part before the first ';'.
std::pair<std::string, std::vector<std::pair<std::string, std::string>>> ParseMediaParams(std::string_view v) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t semi = v.find(';');
  std::string media = ToLower(Trim(v.substr(0, semi)));
  size_t i = semi == std::string_view::npos ? v.size() : semi + 1;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ';')) ++i;
    size_t key_start = i;
    while (i < v.size() && v[i] != '=' && v[i] != ';') ++i;
    std::string key = ToLower(Trim(v.substr(key_start, i - key_start)));
    std::string value;
    if (i < v.size() && v[i] == '=') {
      ++i;
      while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
      if (i < v.size() && v[i] == '"') {
        ++i;
        while (i < v.size() && v[i] != '"') {
          if (v[i] == '\\' && i + 1 < v.size()) ++i;
          value.push_back(v[i++]);
        }
        if (i < v.size()) ++i;  // closing quote
        while (i < v.size() && v[i] != ';') ++i;
      } else {
        size_t vs = i;
        while (i < v.size() && v[i] != ';') ++i;
        value = std::string(Trim(v.substr(vs, i - vs)));
      }
    }
    if (!key.empty()) params.emplace_back(std::move(key), std::move(value));
  }
  return {std::move(media), std::move(params)};
}

// The text fields of a multipart/form-data body; file parts are skipped.
void ParseMultipart(std::string_view body, std::string_view boundary, Values& out) {
  const std::string delim = "--" + std::string(boundary);
  size_t pos;
  if (body.substr(0, delim.size()) == delim) {
    pos = 0;
  } else {
    pos = body.find("\r\n" + delim);
    if (pos == std::string_view::npos) return;
    pos += 2;
  }
  for (;;) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return;  // closing delimiter
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return;
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return;
    std::string_view head = body.substr(pos, head_end - pos);
    size_t content_start = head_end + 4;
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
      if (ToLower(Trim(line.substr(0, colon))) != "content-disposition") continue;
      auto [disposition, params] = ParseMediaParams(line.substr(colon + 1));
      if (disposition != "form-data") continue;
      for (const auto& [k, v] : params) {
        if (k == "name") name = v;
        if (k.rfind("filename", 0) == 0) file = true;
      }
    }
    if (!name.empty() && !file) out.Add(name, std::string(body.substr(content_start, content_end - content_start)));
    pos = content_end + 2;
  }
}

}  // namespace

// ---- shared helpers (internal.h) ----

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}


bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view piece = Trim(list.substr(0, comma));
    if (EqualFold(piece, token)) return true;
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  return false;
}

std::string Printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[static_cast<size_t>(tm.tm_wday)],
                tm.tm_mday, kMonths[static_cast<size_t>(tm.tm_mon)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s) {
  std::string text(s);
  std::tm tm{};
  // The IMF-fixdate form; the two obsolete forms are not sent by browsers.
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    i = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

// ---- headers ----

bool ValidHeaderName(std::string_view name) { return IsToken(name); }

bool ValidHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!IsToken(name)) return std::string(name);
  return base::CanonicalHeaderName(name);
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return EqualFold(e.first, name); });
}

bool Headers::Set(std::string_view name, std::string_view value) {
  if (!ValidHeaderName(name) || !ValidHeaderValue(value)) {
    base::Log("[server] refused header \"{}\": not a token, or CR, LF or NUL in it or its value", Printable(name));
    return false;
  }
  Del(name);
  entries_.emplace_back(CanonicalHeaderKey(name), std::string(value));
  return true;
}

bool Headers::Add(std::string_view name, std::string_view value) {
  if (!ValidHeaderName(name) || !ValidHeaderValue(value)) {
    base::Log("[server] refused header \"{}\": not a token, or CR, LF or NUL in it or its value", Printable(name));
    return false;
  }
  entries_.emplace_back(CanonicalHeaderKey(name), std::string(value));
  return true;
}

void Headers::Del(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const auto& e) { return EqualFold(e.first, name); }),
                 entries_.end());
}

// ---- cookies ----

std::string Cookie::String() const {
  if (!IsToken(name)) return {};
  std::string out = name + "=" + SanitizeCookieValue(value);
  if (!path.empty()) out += "; Path=" + SanitizeCookieAttr(path);
  if (!domain.empty()) {
    std::string d = SanitizeCookieAttr(domain);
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

// ---- request ----

std::string Request::PathParam(std::string_view name) const {
  auto it = path_params.find(name);
  return it == path_params.end() ? std::string{} : it->second;
}

const Values& Request::QueryValues() const {
  if (!query_) query_ = ParseQuery(raw_query);
  return *query_;
}

std::string Request::Query(std::string_view name) const { return QueryValues().Get(name); }

const Values& Request::Form() const {
  if (form_) return *form_;
  // A URL-encoded body comes before the query, the query before the text
  // fields of a multipart body.
  Values values;
  Values multipart;
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    auto [media, params] = ParseMediaParams(headers.Get("Content-Type"));
    if (media == "application/x-www-form-urlencoded") {
      values = ParseQuery(body);
    } else if (media == "multipart/form-data") {
      for (const auto& [k, v] : params) {
        if (k == "boundary" && !v.empty()) ParseMultipart(body, v, multipart);
      }
    }
  }
  for (const auto& [k, v] : QueryValues().Entries()) values.Add(k, v);
  for (const auto& [k, v] : multipart.Entries()) values.Add(k, v);
  form_ = std::move(values);
  return *form_;
}

std::string Request::FormValue(std::string_view name) const { return Form().Get(name); }

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const std::string& line : headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      bool valid = std::all_of(value.begin(), value.end(),
                               [](char c) { return CookieValueByte(static_cast<unsigned char>(c)); });
      if (valid) return std::string(value);
    }
  }
  return std::nullopt;
}

HijackedConn::~HijackedConn() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- helpers ----

void Error(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.Header();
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
  if (!HasScheme(url) && url.rfind("//", 0) != 0) {
    if (url.empty() || url.front() != '/') {
      std::string old = r.path.empty() ? "/" : r.path;
      url = old.substr(0, old.rfind('/') + 1) + url;
    }
    std::string query;
    size_t q = url.find('?');
    if (q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    const bool trailing = !url.empty() && url.back() == '/';
    url = CleanPath(url);
    if (trailing && url.back() != '/') url.push_back('/');
    url += query;
  }
  Headers& h = w.Header();
  const bool had_type = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonAscii(url));
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (!had_type && r.method == "GET") {
    w.Write("<a href=\"" + HtmlEscape(url) + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

void WriteJSON(ResponseWriter& w, int status, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(json);
}

void SetCookie(ResponseWriter& w, const Cookie& cookie) {
  std::string text = cookie.String();
  if (!text.empty()) w.Header().Add("Set-Cookie", text);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  auto starts = [&](std::string_view sig) { return data.substr(0, sig.size()) == sig; };

  // Markup is recognised after leading white space, case-insensitively, when
  // the marker ends in a space or '>'.
  std::string_view text = data;
  while (!text.empty() && (text.front() == '\t' || text.front() == '\n' || text.front() == '\x0c' ||
                           text.front() == '\r' || text.front() == ' ')) {
    text.remove_prefix(1);
  }
  static constexpr std::array<std::string_view, 17> kHtml = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",  "<!--"};
  for (std::string_view sig : kHtml) {
    if (text.size() > sig.size() && EqualFold(text.substr(0, sig.size()), sig) &&
        (text[sig.size()] == ' ' || text[sig.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";

  if (starts("%PDF-")) return "application/pdf";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts(std::string_view("\x00\x00\x01\x00", 4)) || starts(std::string_view("\x00\x00\x02\x00", 4))) {
    return "image/x-icon";
  }
  if (starts("BM")) return "image/bmp";
  if (starts("RIFF") && data.size() >= 12) {
    if (data.substr(8, 4) == "WEBP") return "image/webp";
    if (data.substr(8, 4) == "WAVE") return "audio/wave";
  }
  if (starts("wOFF")) return "font/woff";
  if (starts("wOF2")) return "font/woff2";
  if (starts("OggS")) return "application/ogg";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  if (starts("PK\x03\x04")) return "application/zip";

  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace quendra::server
