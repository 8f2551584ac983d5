#include "server/reader.h"

#include <utility>

namespace quendra::server {

namespace http = boost::beast::http;

std::optional<Request> BuildRequest(http::request<http::string_body>&& msg, const std::string& remote) {
  Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  if (r.target.empty() || r.target.front() != '/') return std::nullopt;
  r.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : msg) {
    if (!r.headers.Add(field.name_string(), field.value())) return std::nullopt;
  }
  if (r.headers.Values("Host").size() > 1) return std::nullopt;
  r.host = r.headers.Get("Host");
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
