#pragma once
// One accepted connection and the response writer of its requests: answers
// buffered up to a small size, then sent with a Content-Length, in chunks or
// to the connection's end; flushing and hijacking. Internal to the server;
// everything here runs on the connection's worker thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>

#include "base/unique_fd.h"
#include "server/http.h"

namespace quendra::server {

// One accepted connection, owned by the worker thread that serves it.
struct Conn {
  Conn(base::UniqueFd f, uint64_t i, std::string r, std::size_t buffer_limit,
       std::chrono::milliseconds wt)
      : fd(std::move(f)), id(i), remote(std::move(r)), buf(buffer_limit), write_timeout(wt) {}
  base::UniqueFd fd;  // released when a handler takes the connection over
  uint64_t id;
  std::string remote;
  boost::beast::flat_buffer buf;
  std::chrono::milliseconds write_timeout;  // longest wait for the client to take more
  bool failed = false;                      // a write failed; later writes fail at once
  bool hijacked = false;                    // the descriptor belongs to a handler now
  bool long_lived = false;  // held open for a page's life, outside the request slots
  std::function<void()> on_write_error;
  uint64_t watch_id = 0;
};

// What a connection's writer needs of the server that owns the connection.
class ConnOwner {
 public:
  virtual bool Stopping() const = 0;
  // `c` is being taken over by a handler: the server stops watching,
  // counting and shutting it down.
  virtual void Release(Conn& c) = 0;
  // `c` stays open for as long as its page: it leaves the request slots for
  // the long-lived ones. False, changing nothing, when those are all taken.
  virtual bool MoveToLongLived(Conn& c) = 0;

 protected:
  ~ConnOwner() = default;
};

// Sends `parts` (at most eight) in order, waiting up to the connection's
// write timeout each time the client takes nothing. False, with
// `on_write_error` called and the connection marked failed, on any failure.
bool Send(Conn& c, std::initializer_list<std::string_view> parts);
// A complete plain-text answer that closes the connection: "400 Bad Request".
void SendPlainReply(Conn& c, int status);
// Half-closes and reads what the client still sends, for a short while, so
// that the client sees our answer rather than a reset.
void Linger(int fd);

// The response writer of one request on a connection.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(ConnOwner& owner, Conn& conn, const Request& req, bool keep_alive)
      : owner_(owner),
        conn_(conn),
        head_(req.method == "HEAD"),
        http11_(req.proto == "HTTP/1.1"),
        keep_alive_(keep_alive) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  std::unique_ptr<HijackedConn> Hijack() override;
  bool StayOpen() override;

  bool Touched() const { return status_ != 0 || hijacked_; }
  void Abort() {
    aborted_ = true;
    keep_alive_ = false;
  }
  bool KeepAlive() const { return keep_alive_ && !aborted_ && !conn_.failed; }

  // Completes the answer after the handler returned.
  void Finish();

 private:
  bool Commit(bool final, std::string_view more = {});
  bool SendBuffered();
  bool SendBody(std::string_view data);

  ConnOwner& owner_;
  Conn& conn_;
  const bool head_;
  const bool http11_;
  bool keep_alive_;
  Headers header_;
  Headers sent_;
  int status_ = 0;
  bool body_allowed_ = true;
  bool committed_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  std::string buf_;
  std::string sample_;  // the first bytes of a HEAD answer, for its type
};

}  // namespace quendra::server
