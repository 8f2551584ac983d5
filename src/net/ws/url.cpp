/*
 * Splits a URL string into scheme, host (port kept, userinfo dropped), path and raw query, without
 * percent-decoding; the fragment is discarded. hostPort and hostOnly derive the dial address and
 * the bare TLS name from that host. Errors come back as text, empty meaning success.
 */
#include "net/ws/url.h"

#include "base/log.h"
#include "net/ws/conn.h"

namespace quendra::net::ws {

// "[::1]:8080" gives host "::1" and port "8080"; with no colon, npos + 1 wraps to 0, so both get
// the whole string.
void detail::SplitHostPort(const std::string& hp, std::string* host, std::string* port) {
  size_t colon = hp.rfind(':');
  *host = hp.substr(0, colon);
  *port = hp.substr(colon + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
}

std::string ParseUrl(std::string_view text, Url* out) {
  *out = Url{};
  // Checked on the whole text, fragment included.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return "invalid control character in URL";
  }
  std::string_view rest = text.substr(0, text.find('#'));
  // Scheme: a letter, then letters, digits, "+", "-" or "."; no scheme when
  // another character comes before the colon.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool more = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (i > 0 && more)) continue;
    if (c == ':') {
      if (i == 0) return "missing protocol scheme";
      out->scheme = std::string(rest.substr(0, i));
      for (char& s : out->scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out->raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // rfind drops everything up to the last '@', so an '@' inside userinfo goes too.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    std::string_view port_part;
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return "missing ']' in host";
      port_part = authority.substr(close + 1);
      // "[::1]x" is refused; "[::1]" and "[::1]:80" pass.
      if (!port_part.empty() && port_part[0] != ':') return "invalid port after host";
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      port_part = authority.substr(colon);
    }
    // "host:" leaves port_part ":" with no digits, which passes.
    if (!port_part.empty()) {
      for (char c : port_part.substr(1)) {
        if (c < '0' || c > '9') return "invalid port " + base::Quote(port_part) + " after host";
      }
    }
    // host keeps brackets and port; hostPort and hostOnly take them apart.
    out->host = std::string(authority);
  }
  out->path = std::string(rest);
  return "";
}

std::string hostPort(const Url& u) {
  // A colon after a bracketed literal, or any colon in a plain host, is a port.
  std::string_view h = u.host;
  // "[::1]" has no colon after ']', so wss gives "[::1]:443"; "h:8080" stays as it is.
  size_t close = h.rfind(']');
  std::string_view after = close == std::string_view::npos ? h : h.substr(close);
  if (after.find(':') != std::string_view::npos) return u.host;
  return u.host + (u.scheme == "wss" ? ":443" : ":80");
}

// "[::1]:443" gives "::1", "a.b:80" gives "a.b".
std::string hostOnly(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close != std::string_view::npos) return std::string(host.substr(1, close - 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

}  // namespace quendra::net::ws
