#pragma once
// Routes requests by method and path to handlers, through the middlewares.

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace quendra::server {

// Patterns are slash paths whose segments are literals, "{name}" (one
// non-empty segment, read with Request::PathParam(name)) or, as the last
// segment, "*" (the rest of the path, possibly empty, read as PathParam("*")).
// Literal segments match the path as sent (still percent-encoded); parameters
// are decoded. A literal beats a parameter, a parameter beats "*"; among
// equals the route registered first wins. GET routes also answer HEAD.
//
// Unknown path: 404 "404 page not found". Known path, other method: 405 with
// an Allow header. Everything is registered before serving starts; the router
// is then only read.
class Router {
 public:
  // Middlewares wrap every request, not-found and method-not-allowed answers
  // included; the first one installed runs outermost.
  void Use(Middleware middleware);
  // `method` "*" matches every method.
  void Handle(std::string method, std::string_view pattern, Handler handler);
  void Get(std::string_view pattern, Handler handler) {
    Handle("GET", pattern, std::move(handler));
  }
  void Post(std::string_view pattern, Handler handler) {
    Handle("POST", pattern, std::move(handler));
  }
  void Delete(std::string_view pattern, Handler handler) {
    Handle("DELETE", pattern, std::move(handler));
  }

  void ServeHTTP(ResponseWriter& w, Request& r);
  // A handler that serves through this router, which must outlive it.
  Handler AsHandler();

 private:
  enum class SegmentKind { kLiteral, kParam, kRest };
  struct Segment {
    SegmentKind kind;
    std::string text;  // literal text or parameter name
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;
  };

  void Dispatch(ResponseWriter& w, Request& r) const;
  // Fills `params` and the route's rank when `route` matches `path_segments`.
  static bool Match(const Route& route, const std::vector<std::string_view>& path_segments,
                    std::string_view raw_path, std::vector<int>& rank,
                    std::map<std::string, std::string, std::less<>>& params);

  std::vector<Middleware> middlewares_;
  std::vector<Route> routes_;
  std::once_flag chain_once_;
  Handler chain_;
  std::atomic<bool> serving_{false};
};

}  // namespace quendra::server
