#pragma once
// The local HTTP/1.1 server: one accept thread, and each connection served on
// a thread of its own (threads are reused), so a handler may block for as
// long as it needs without holding up anyone else.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "server/http.h"
#include "util/port.h"

namespace quendra::server {

struct ServerOptions {
  // Connections served at once for requests. When all are taken, a new
  // connection takes the place of the one that has waited for or sent its
  // request the longest; when every one is in its handler, the new one is
  // answered 503 and closed.
  std::size_t max_connections = 256;
  // Connections that stay open for as long as a page does: a WebSocket taken
  // over from its upgrade, and an event stream (an answer of type
  // text/event-stream, from its first flush). From then on they count here,
  // not in the slots above, until they close; an event stream's connection
  // closes when its handler returns. Beyond this many, another one is
  // answered 503.
  std::size_t max_long_lived = 512;
  std::size_t max_header_bytes = 16 * 1024;      // beyond: 431
  std::size_t max_body_bytes = 8 * 1024 * 1024;  // beyond: 413
  // From a connection's first byte of a request to the end of its head.
  std::chrono::milliseconds header_timeout{30'000};
  // A kept-alive connection with no new request is closed after this.
  std::chrono::milliseconds idle_timeout{120'000};
  // From the end of a request's head to the end of its body. A chunked
  // body's size lines and trailers each have to fit in max_header_bytes.
  std::chrono::milliseconds body_timeout{30'000};
  // Longest wait for a client to take more of an answer.
  std::chrono::milliseconds write_timeout{60'000};
  // A worker thread with no connection to serve for this long ends.
  std::chrono::milliseconds worker_idle_timeout{10'000};
};

// Only connections from programs of the server's own OS user are served:
// any other user's connection is closed before a byte of it is read.
// Every request passes a guard before the handler: its Host must be
// localhost, 127.0.0.1 or [::1] with the served port, and every Origin header
// on a request other than GET and HEAD, or on an upgrade, must be the matching
// http origin; otherwise 403 "Forbidden".
class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until Stop(). A listener with nothing bound is bound here on its
  // port first. Answers "" after Stop(), else the error (for example
  // "listen tcp 127.0.0.1:52718: bind: address already in use").
  std::string Serve(util::Listener listener);

  // Stops accepting, cancels every request's context, shuts the connections
  // down and waits until Serve has returned and every handler with it. Safe
  // to call more than once and before Serve; not from inside a handler.
  void Stop();

  // The port being served; 0 before Serve has its listener.
  int Port() const;
  // Worker threads alive now, busy or idle.
  std::size_t Workers() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendra::server
