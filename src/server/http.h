#pragma once
// The request, the response writer and the small helpers every handler uses.
// Handlers take (ResponseWriter&, Request&) and run on their connection's own
// thread, so they may block for as long as they need.

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/unique_fd.h"
#include "server/url.h"

namespace quendra::server {

// A field name must be a token; no name or value may hold CR, LF or NUL,
// which could start a new header line or end the head early.
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);
// "content-type" -> "Content-Type"; a name that is not a token stays as is.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields in arrival order; names compare without regard to case and
// are stored in canonical form.
class Headers {
 public:
  // The first value of `name`, "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Set replaces every value of `name`, Add appends one. A name that is not
  // a token, or a name or value holding CR, LF or NUL, is refused: nothing
  // changes, the refusal is logged and the answer is false.
  bool Set(std::string_view name, std::string_view value);
  bool Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { entries_.clear(); }
  bool Empty() const { return entries_.empty(); }
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

enum class SameSite { kDefault, kLax, kStrict, kNone };

// A Set-Cookie header.
struct Cookie {
  std::string name;
  std::string value;
  std::string path;
  std::string domain;
  std::optional<std::chrono::system_clock::time_point> expires;
  int max_age = 0;  // 0: not sent; below 0: "Max-Age=0" (delete now); else seconds
  bool secure = false;
  bool http_only = false;
  SameSite same_site = SameSite::kDefault;

  // "name=value; Path=/; HttpOnly"; "" when the name is not a valid cookie
  // name. Bytes a cookie value may not hold are dropped.
  std::string String() const;
};

// The text of a missing cookie, for log lines that report the lookup error.
inline constexpr std::string_view kErrNoCookie = "http: named cookie not present";

// One request as the server read it. Like the rest of the request, the
// parsed query and form are not for concurrent use: a handler that hands the
// request to another thread reads what that thread needs first.
class Request {
 public:
  std::string method;     // "GET"
  std::string target;     // origin form: "/calls/a%2Fb?x=1" (of an absolute form too)
  std::string raw_path;   // "/calls/a%2Fb"
  std::string path;       // decoded: "/calls/a/b"
  std::string raw_query;  // "x=1"
  std::string proto = "HTTP/1.1";
  std::string host;  // the Host header, or the authority of an absolute-form target
  Headers headers;
  std::string body;
  std::string remote_addr;  // "127.0.0.1:40000", "[::1]:40000"
  // Ends when the client goes away, when the handler returns or when the
  // server stops.
  base::ContextPtr ctx = base::Context::Background();
  // Filled by the router: "{id}" segments (decoded) and "*" for the rest of
  // a "/*" pattern (decoded).
  std::map<std::string, std::string, std::less<>> path_params;

  std::string PathParam(std::string_view name) const;
  std::string Header(std::string_view name) const { return headers.Get(name); }

  // The first value of a query parameter, "" when absent.
  std::string Query(std::string_view name) const;
  const Values& QueryValues() const;

  // The first value of `name` from, in this order: a URL-encoded body
  // (POST, PUT or PATCH with application/x-www-form-urlencoded), the query,
  // the text fields of a multipart/form-data body; "" when absent.
  std::string FormValue(std::string_view name) const;
  // Every value in FormValue's order.
  const Values& Form() const;

  // The value of the first cookie called `name`, nullopt when there is none.
  std::optional<std::string> Cookie(std::string_view name) const;

 private:
  mutable std::optional<Values> query_;
  mutable std::optional<Values> form_;
};

// The raw connection of a request, after the server gave it up: a blocking
// socket and the bytes the server had read past the request. Closed on
// destruction unless released.
class HijackedConn {
 public:
  HijackedConn(int fd, std::string buffered) : fd_(fd), buffered_(std::move(buffered)) {}
  HijackedConn(const HijackedConn&) = delete;
  HijackedConn& operator=(const HijackedConn&) = delete;

  int Fd() const { return fd_.Get(); }
  int Release() { return fd_.Release(); }
  const std::string& Buffered() const { return buffered_; }

 private:
  base::UniqueFd fd_;
  std::string buffered_;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response headers; changes after WriteHeader (or the first Write)
  // are not sent.
  virtual Headers& Header() = 0;
  // Sets the status (200..999); later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body (status 200 unless set). False once the client is
  // gone, when the status allows no body, or past a declared Content-Length.
  virtual bool Write(std::string_view data) = 0;
  // Sends what is buffered now. Without a Content-Length the body then goes
  // out in chunks. False once the client is gone.
  virtual bool Flush() = 0;
  // Takes the connection over: from then on the server never touches it.
  // Only before anything was written; nullptr otherwise, and also when the
  // server holds as many long-lived connections as it takes (the connection
  // would be one; see StayOpen).
  virtual std::unique_ptr<HijackedConn> Hijack() = 0;
  // Declares an answer that stays open for as long as its page, such as an
  // event stream: the connection no longer takes one of the slots that
  // requests need, and it closes when the handler returns. False when the
  // server holds as many long-lived connections as it takes; the handler
  // then answers 503 instead.
  virtual bool StayOpen() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Thrown by a handler to drop the connection without finishing the answer.
struct AbortHandler : std::exception {
  const char* what() const noexcept override { return "abort handler"; }
};

// A plain-text error: `text` and a line feed, "text/plain; charset=utf-8",
// X-Content-Type-Options: nosniff.
void Error(ResponseWriter& w, std::string_view text, int status);
// Location (a relative location is resolved against the request path) and,
// for GET and HEAD, a short HTML body.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);
// Content-Type application/json, the status and `json` as it is.
void WriteJSON(ResponseWriter& w, int status, std::string_view json);
// Adds a Set-Cookie header; a cookie with an invalid name adds nothing.
void SetCookie(ResponseWriter& w, const Cookie& cookie);

// "Not Found" for 404; "" for codes without a name.
std::string_view StatusText(int status);
// The media type of a body from its first bytes: HTML and XML markers,
// common image, font and audio signatures, else text/plain or
// application/octet-stream.
std::string DetectContentType(std::string_view data);

}  // namespace quendra::server
