/*
 * Compiles each pattern at registration into literal, parameter and rest segments, then serves by
 * wrapping Dispatch in the middlewares once, on the first request. Dispatch splits the raw path,
 * tries every route through Match, and compares their rank vectors to pick one. Methods from
 * routes whose path matched but whose method did not build the 405 Allow list.
 */
#include "server/router.h"

#include <algorithm>
#include <stdexcept>

namespace quendra::server {
namespace {

// Drops one leading slash and then splits at every slash, keeping empty pieces: "/a//b/" gives
// "a", "", "b", "", and "/" gives one empty piece. The views point into the argument, so it must
// outlive them.
std::vector<std::string_view> SplitPath(std::string_view raw_path) {
  std::vector<std::string_view> out;
  if (!raw_path.empty() && raw_path.front() == '/') raw_path.remove_prefix(1);
  for (;;) {
    size_t slash = raw_path.find('/');
    out.push_back(raw_path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    raw_path.remove_prefix(slash + 1);
  }
  return out;
}

// 0 when the route names the method, 1 when it only covers it ("*", or GET
// for HEAD), -1 when it does not apply.
int MethodFit(std::string_view route_method, std::string_view method) {
  if (route_method == method) return 0;
  if (route_method == "*" || (method == "HEAD" && route_method == "GET")) return 1;
  return -1;
}

}  // namespace

void Router::Use(Middleware middleware) {
  if (serving_) throw std::logic_error("router: Use after serving started");
  middlewares_.push_back(std::move(middleware));
}

void Router::Handle(std::string method, std::string_view pattern, Handler handler) {
  if (serving_) throw std::logic_error("router: Handle after serving started");
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("router: pattern must begin with '/': " + std::string(pattern));
  }
  Route route{std::move(method), std::string(pattern), {}, std::move(handler)};
  std::vector<std::string_view> parts = SplitPath(pattern);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (part == "*") {
      if (i + 1 != parts.size())
        throw std::invalid_argument("router: '*' must end the pattern: " + route.pattern);
      route.segments.push_back({SegmentKind::kRest, "*"});
    } else if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
      route.segments.push_back({SegmentKind::kParam, std::string(part.substr(1, part.size() - 2))});
    } else {
      route.segments.push_back({SegmentKind::kLiteral, std::string(part)});
    }
  }
  routes_.push_back(std::move(route));
}

Handler Router::AsHandler() {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) {
  // Setting serving_ here makes any later Use or Handle throw, so the chain built once cannot miss
  // a registration.
  std::call_once(chain_once_, [this] {
    serving_ = true;
    Handler h = [this](ResponseWriter& rw, Request& req) { Dispatch(rw, req); };
    // Wrapping from the last middleware back means middlewares_[0] wraps all the others and runs
    // first.
    for (auto it = middlewares_.rbegin(); it != middlewares_.rend(); ++it) h = (*it)(std::move(h));
    chain_ = std::move(h);
  });
  chain_(w, r);
}

bool Router::Match(const Route& route, const std::vector<std::string_view>& path_segments,
                   std::string_view raw_path, std::vector<int>& rank,
                   std::map<std::string, std::string, std::less<>>& params) {
  rank.clear();
  params.clear();
  const auto& segs = route.segments;
  for (size_t i = 0; i < segs.size(); ++i) {
    const Segment& seg = segs[i];
    if (seg.kind == SegmentKind::kRest) {
      if (i >= path_segments.size()) return false;
      std::string_view rest =
          raw_path.substr(static_cast<size_t>(path_segments[i].data() - raw_path.data()));
      // A remainder with a bad escape is kept as sent.
      params["*"] = PathUnescape(rest).value_or(std::string(rest));
      rank.push_back(2);
      return true;
    }
    if (i >= path_segments.size()) return false;
    if (seg.kind == SegmentKind::kLiteral) {
      if (path_segments[i] != seg.text) return false;
      rank.push_back(0);
    } else {
      if (path_segments[i].empty()) return false;
      params[seg.text] = PathUnescape(path_segments[i]).value_or(std::string(path_segments[i]));
      rank.push_back(1);
    }
  }
  // Without "*", the path must have exactly as many segments as the pattern.
  return segs.size() == path_segments.size();
}

void Router::Dispatch(ResponseWriter& w, Request& r) const {
  std::string_view raw_path =
      r.raw_path.empty() ? std::string_view("/") : std::string_view(r.raw_path);
  const std::vector<std::string_view> path_segments = SplitPath(raw_path);

  const Route* best = nullptr;
  std::vector<int> best_rank;
  std::map<std::string, std::string, std::less<>> best_params;
  std::vector<std::string> allowed;
  std::vector<int> rank;
  std::map<std::string, std::string, std::less<>> params;
  for (const Route& route : routes_) {
    if (!Match(route, path_segments, raw_path, rank, params)) continue;
    // Collected for every path match, including routes with an unfitting method, and used only
    // when nothing fits.
    if (std::find(allowed.begin(), allowed.end(), route.method) == allowed.end())
      allowed.push_back(route.method);
    int fit = MethodFit(route.method, r.method);
    if (fit < 0) continue;
    // The method fit goes last, so it breaks ties only after every segment. Vectors compare
    // element by element: "/a/b" ranks [0,0,0], which beats "/a/{x}" at [0,1,0]. Strict < keeps
    // the earlier route among equals.
    rank.push_back(fit);
    if (best == nullptr || rank < best_rank) {
      best = &route;
      best_rank = rank;
      best_params = params;
    }
  }
  if (best != nullptr) {
    r.path_params = std::move(best_params);
    best->handler(w, r);
    return;
  }
  if (allowed.empty()) {
    Error(w, "404 page not found", 404);
    return;
  }
  const bool has_get = std::find(allowed.begin(), allowed.end(), "GET") != allowed.end();
  const bool has_head = std::find(allowed.begin(), allowed.end(), "HEAD") != allowed.end();
  // Listed because GET routes also answer HEAD.
  if (has_get && !has_head) allowed.emplace_back("HEAD");
  std::string allow;
  for (const std::string& m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  w.Header().Set("Allow", allow);
  Error(w, "Method Not Allowed", 405);
}

}  // namespace quendra::server
