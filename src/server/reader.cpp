#include "server/reader.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "server/internal.h"

namespace quendra::server {

namespace http = boost::beast::http;

namespace {

// A target in absolute form ("http://localhost:52718/home?x=1"): its
// authority, and the rest in origin form ("/home?x=1"; "/" when the
// address has no path).
struct AbsoluteTarget {
  std::string authority;
  std::string origin_form;
};

std::optional<AbsoluteTarget> SplitAbsolute(std::string_view target) {
  constexpr std::string_view kScheme = "http://";
  if (target.size() < kScheme.size() || !EqualFold(target.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  const std::string_view after = target.substr(kScheme.size());
  const size_t end = std::min(after.find_first_of("/?"), after.size());
  AbsoluteTarget t{std::string(after.substr(0, end)), std::string(after.substr(end))};
  if (t.origin_form.empty() || t.origin_form.front() == '?') t.origin_form.insert(0, "/");
  return t;
}

}  // namespace

std::optional<Request> BuildRequest(http::request<http::string_body>&& msg,
                                    const std::string& remote) {
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  // HTTP/1.1 servers take the absolute form too; its authority stands in
  // for the Host header (it wins over it), so the Host check judges it and
  // handlers see only the path and query.
  std::optional<AbsoluteTarget> absolute = SplitAbsolute(r.target);
  if (absolute) r.target = std::move(absolute->origin_form);
  if (r.target.empty() || r.target.front() != '/') return std::nullopt;
  r.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : msg) {
    if (!r.headers.Add(field.name_string(), field.value())) return std::nullopt;
  }
  if (r.headers.Values("Host").size() > 1) return std::nullopt;
  // HTTP/1.1 asks for a Host line whatever the target's form.
  if (absolute && r.proto == "HTTP/1.1" && !r.headers.Has("Host")) return std::nullopt;
  r.host = absolute ? std::move(absolute->authority) : r.headers.Get("Host");
  const size_t q = r.target.find('?');
  r.raw_path = r.target.substr(0, q);
  if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
  auto path = PathUnescape(r.raw_path);
  if (!path) return std::nullopt;
  r.path = std::move(*path);
  r.body = std::move(msg.body());
  r.remote_addr = remote;
  return r;
}

}  // namespace quendra::server
