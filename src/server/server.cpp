#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/log.h"
#include "server/internal.h"
#include "server/peer.h"
#include "server/reader.h"
#include "server/watcher.h"

namespace quendra::server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Answers are buffered up to this size before the head is committed, so a
// small answer goes out with a Content-Length in one piece.
constexpr std::size_t kBufferSize = 4096;
// How long a closing connection keeps reading what the client still sends,
// so that the client sees our answer rather than a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// After a request body at least this large, freed memory is handed back to
// the system, so a burst of uploads does not leave the process large.
constexpr std::size_t kTrimAfterBody = 1024 * 1024;

int PollMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` (or hung up); false at the deadline.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, PollMs(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string ErrnoText(int err) { return std::system_category().message(err); }

std::string RemoteString(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

std::string ChunkHeader(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  return buf;
}

bool HostAllowed(std::string_view host, int port) {
  const std::string h = ToLower(host);
  const std::string suffix = ":" + std::to_string(port);
  for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (h == name + suffix || (port == 80 && h == name)) return true;
  }
  return false;
}

bool OriginAllowed(std::string_view origin, int port) {
  const std::string o = ToLower(origin);
  const std::string suffix = ":" + std::to_string(port);
  for (const char* name : {"http://localhost", "http://127.0.0.1", "http://[::1]"}) {
    if (o == name + suffix || (port == 80 && o == name)) return true;
  }
  return false;
}

// DNS rebinding and cross-site requests: only our own host names, and only
// our own pages may send anything but a plain GET or open a WebSocket.
bool Permitted(const Request& r, int port) {
  if (!HostAllowed(r.host, port)) return false;
  const bool check_origin = (r.method != "GET" && r.method != "HEAD") || r.headers.Has("Upgrade");
  if (check_origin && r.headers.Has("Origin") && !OriginAllowed(r.headers.Get("Origin"), port)) return false;
  return true;
}

// A SyncReadStream for Beast's parser over a non-blocking socket, with one
// deadline for everything read until it is set again: a client that sends a
// byte now and then cannot stretch a head or a body out for ever.
class DeadlineStream {
 public:
  explicit DeadlineStream(int fd) : fd_(fd) {}
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    boost::asio::mutable_buffer b = *boost::asio::buffer_sequence_begin(buffers);
    for (;;) {
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!WaitReady(fd_, POLLIN, deadline_)) {
        ec = boost::asio::error::timed_out;
        return 0;
      }
    }
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

// One accepted connection, owned by the worker thread that serves it.
struct Conn {
  Conn(int f, uint64_t i, std::string r, std::size_t buffer_limit)
      : fd(f), id(i), remote(std::move(r)), buf(buffer_limit) {}
  int fd;
  uint64_t id;
  std::string remote;
  beast::flat_buffer buf;
  bool failed = false;    // a write failed; later writes fail at once
  bool hijacked = false;  // the descriptor belongs to a handler now
  std::function<void()> on_write_error;
  uint64_t watch_id = 0;
};

}  // namespace

struct Server::Impl {
  struct Pending {
    int fd = -1;
    uint64_t id = 0;
    std::string remote;
  };
  // What a live connection is doing. A connection that waits for or reads a
  // request may be closed to make room for a new one; one whose request is
  // in its handler is never taken away.
  enum class Phase { kReading, kHandling, kClosing };
  struct Live {
    int fd = -1;
    Phase phase = Phase::kReading;
    Clock::time_point since;
    bool evicted = false;
  };

  Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(o), base(base::WithCancel(base::Context::Background())) {
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) throw std::system_error(errno, std::system_category(), "eventfd");
  }
  ~Impl() { ::close(wake_fd); }

  bool Stopping() const { return stopping.load(); }
  void Wake() {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd, &one, sizeof one);
    (void)n;
  }

  std::string AcceptLoop(const std::vector<int>& listeners);
  void OnAccepted(int fd, std::string remote);
  bool EvictOne();
  void WorkerLoop();
  void ServeConn(Pending p);
  bool ServeRequest(Conn& c, http::request<http::string_body>&& msg);
  bool Send(Conn& c, std::initializer_list<std::string_view> parts);
  void SendPlainReply(Conn& c, int status);
  void SetPhase(uint64_t id, Phase phase);
  bool EnterHandler(uint64_t id);
  void Untrack(uint64_t id);
  void JoinRetired();
  void BeginStop();
  void Drain();

  const Handler handler;
  const ServerOptions opts;
  const uid_t own_uid = ::geteuid();
  int wake_fd = -1;
  base::CancelableContext base;
  std::atomic<int> port{0};
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  bool serving = false;
  bool exiting = false;
  std::map<uint64_t, Live> tracked;  // live connections, shut down on Stop
  uint64_t next_id = 1;
  std::size_t active = 0;   // connections given to a worker and not yet closed
  std::size_t evicted = 0;  // of those, closed to make room and on their way out
  std::deque<Pending> queue;
  std::size_t idle = 0;
  std::map<std::thread::id, std::thread> workers;
  std::vector<std::thread> retired;  // workers that left, to be joined
  std::unique_ptr<DisconnectWatcher> watcher;
};

namespace {

// The response writer of one request on a connection.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Server::Impl& impl, Conn& conn, const Request& req, bool keep_alive)
      : impl_(impl), conn_(conn), head_(req.method == "HEAD"), http11_(req.proto == "HTTP/1.1"), keep_alive_(keep_alive) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (hijacked_) return;
    if (status < 200 || status > 999) throw std::invalid_argument("invalid status code " + std::to_string(status));
    if (status_ != 0) {
      base::Log("[server] superfluous WriteHeader({}) ignored, status {} already set", status, status_);
      return;
    }
    status_ = status;
    sent_ = header_;
    body_allowed_ = status != 204 && status != 304;
    const std::string length = sent_.Get("Content-Length");
    if (!length.empty()) {
      // A length that is not a plain number is dropped; the server frames the body.
      if (length.size() <= 18 && length.find_first_not_of("0123456789") == std::string::npos) {
        declared_ = std::stoull(length);
      } else {
        sent_.Del("Content-Length");
      }
    }
  }

  bool Write(std::string_view data) override {
    if (hijacked_ || conn_.failed) return false;
    if (status_ == 0) WriteHeader(200);
    if (!body_allowed_) return false;
    if (declared_ && written_ + data.size() > *declared_) return false;
    written_ += data.size();
    if (head_) {
      if (sample_.size() < 512) sample_.append(data.substr(0, 512 - sample_.size()));
      return true;
    }
    if (!committed_) {
      buf_.append(data);
      return buf_.size() < kBufferSize || Commit(false);
    }
    if (buf_.size() + data.size() < kBufferSize) {
      buf_.append(data);
      return true;
    }
    return SendBuffered() && SendBody(data);
  }

  bool Flush() override {
    if (hijacked_ || conn_.failed) return false;
    if (status_ == 0) WriteHeader(200);
    if (!committed_) return Commit(false);
    return SendBuffered();
  }

  std::unique_ptr<HijackedConn> Hijack() override {
    if (hijacked_ || status_ != 0 || committed_ || conn_.failed) return nullptr;
    hijacked_ = true;
    conn_.hijacked = true;
    if (conn_.watch_id != 0) {
      impl_.watcher->Unwatch(conn_.watch_id);
      conn_.watch_id = 0;
    }
    impl_.Untrack(conn_.id);
    int flags = ::fcntl(conn_.fd, F_GETFL);
    if (flags >= 0) ::fcntl(conn_.fd, F_SETFL, flags & ~O_NONBLOCK);
    std::string rest = beast::buffers_to_string(conn_.buf.data());
    conn_.buf.consume(conn_.buf.size());
    return std::make_unique<HijackedConn>(conn_.fd, std::move(rest));
  }

  bool Touched() const { return status_ != 0 || hijacked_; }
  void Abort() {
    aborted_ = true;
    keep_alive_ = false;
  }
  bool KeepAlive() const { return keep_alive_ && !aborted_ && !conn_.failed; }

  // Completes the answer after the handler returned.
  void Finish() {
    if (hijacked_ || aborted_ || conn_.failed) return;
    if (status_ == 0) WriteHeader(200);
    if (!committed_) {
      Commit(true);
    } else if (chunked_) {
      std::string body = std::exchange(buf_, {});
      if (body.empty()) {
        impl_.Send(conn_, {"0\r\n\r\n"});
      } else {
        impl_.Send(conn_, {ChunkHeader(body.size()), body, "\r\n0\r\n\r\n"});
      }
    } else {
      SendBuffered();
    }
    if (declared_ && written_ < *declared_ && !head_ && body_allowed_) keep_alive_ = false;
  }

 private:
  // Sends the head and what is buffered; `final` when the handler is done,
  // so the length is known.
  bool Commit(bool final) {
    committed_ = true;
    Headers& h = sent_;
    h.Del("Transfer-Encoding");
    if (body_allowed_ && !h.Has("Content-Type") && !h.Has("Content-Encoding")) {
      std::string_view sample = head_ ? std::string_view(sample_) : std::string_view(buf_);
      if (!sample.empty()) h.Set("Content-Type", DetectContentType(sample));
    }
    if (!body_allowed_) {
      if (status_ == 204) h.Del("Content-Length");
    } else if (declared_) {
      // the handler's own length stands
    } else if (final) {
      if (!head_ || written_ > 0) h.Set("Content-Length", std::to_string(written_));
    } else if (head_) {
      // no body follows, so no framing either
    } else if (http11_) {
      chunked_ = true;
      h.Set("Transfer-Encoding", "chunked");
    } else {
      keep_alive_ = false;  // the body ends where the connection does
    }
    if (HasToken(h.Get("Connection"), "close") || impl_.Stopping()) keep_alive_ = false;
    if (!keep_alive_ && !HasToken(h.Get("Connection"), "close")) h.Set("Connection", "close");
    if (!h.Has("Date")) h.Set("Date", HttpDate(std::chrono::system_clock::now()));

    std::string_view reason = StatusText(status_);
    std::string head = "HTTP/1.1 " + std::to_string(status_) + " " +
                       (reason.empty() ? "status code " + std::to_string(status_) : std::string(reason)) + "\r\n";
    for (const auto& [k, v] : h.Entries()) head += k + ": " + v + "\r\n";
    head += "\r\n";

    std::string body = std::exchange(buf_, {});
    if (head_ || !body_allowed_ || body.empty()) return impl_.Send(conn_, {head});
    if (chunked_) return impl_.Send(conn_, {head, ChunkHeader(body.size()), body, "\r\n"});
    return impl_.Send(conn_, {head, body});
  }

  bool SendBuffered() {
    if (buf_.empty()) return !conn_.failed;
    std::string body = std::exchange(buf_, {});
    return SendBody(body);
  }

  bool SendBody(std::string_view data) {
    if (chunked_) return impl_.Send(conn_, {ChunkHeader(data.size()), data, "\r\n"});
    return impl_.Send(conn_, {data});
  }

  Server::Impl& impl_;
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


// Half-closes and reads what the client still sends, for a short while.
void Linger(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + kLingerTime;
  char sink[4096];
  for (;;) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitReady(fd, POLLIN, deadline)) break;
  }
}

}  // namespace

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

bool Server::Impl::Send(Conn& c, std::initializer_list<std::string_view> parts) {
  if (c.failed) return false;
  iovec iov[8];
  std::size_t count = 0;
  for (std::string_view p : parts) {
    if (p.empty() || count == std::size(iov)) continue;
    iov[count++] = {const_cast<char*>(p.data()), p.size()};
  }
  std::size_t first = 0;
  while (first < count) {
    msghdr mh{};
    mh.msg_iov = iov + first;
    mh.msg_iovlen = count - first;
    ssize_t sent = ::sendmsg(c.fd, &mh, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(c.fd, POLLOUT, Clock::now() + opts.write_timeout)) {
        continue;
      }
      c.failed = true;
      if (c.on_write_error) c.on_write_error();
      return false;
    }
    auto left = static_cast<std::size_t>(sent);
    while (first < count && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

void Server::Impl::SendPlainReply(Conn& c, int status) {
  const std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  Send(c, {"HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
               std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text});
}

void Server::Impl::SetPhase(uint64_t id, Phase phase) {
  std::lock_guard lock(mu);
  auto it = tracked.find(id);
  if (it == tracked.end()) return;
  it->second.phase = phase;
  // Closing connections are the first to go when room is needed.
  it->second.since = phase == Phase::kClosing ? Clock::time_point::min() : Clock::now();
}

bool Server::Impl::EnterHandler(uint64_t id) {
  std::lock_guard lock(mu);
  auto it = tracked.find(id);
  if (it == tracked.end() || it->second.evicted) return false;
  it->second.phase = Phase::kHandling;
  return true;
}

void Server::Impl::Untrack(uint64_t id) {
  std::lock_guard lock(mu);
  auto it = tracked.find(id);
  if (it == tracked.end()) return;
  if (it->second.evicted) --evicted;
  tracked.erase(it);
}

bool Server::Impl::ServeRequest(Conn& c, http::request<http::string_body>&& msg) {
  // The parser takes HTTP/1.0 and HTTP/1.1 only.
  const bool client_keep_alive = msg.keep_alive() && msg.version() >= 11;
  auto built = BuildRequest(std::move(msg), c.remote);
  if (!built) {
    SendPlainReply(c, 400);
    return false;
  }
  Request& req = *built;
  base::CancelableContext request = base::WithCancel(base.ctx);
  req.ctx = request.ctx;
  c.on_write_error = request.cancel;
  ConnWriter w(*this, c, req, client_keep_alive && !Stopping());
  c.watch_id = watcher->Watch(c.fd, request.cancel);

  auto fail = [&](std::string_view what) {
    base::Log("[server] panic serving {}: {}", req.remote_addr, what);
    if (w.Touched()) {
      w.Abort();
    } else {
      Error(w, "Internal Server Error", 500);
    }
  };
  try {
    if (Permitted(req, port.load())) {
      handler(w, req);
    } else {
      Error(w, "Forbidden", 403);
    }
  } catch (const AbortHandler&) {
    w.Abort();
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown exception");
  }
  if (c.watch_id != 0) {
    watcher->Unwatch(c.watch_id);
    c.watch_id = 0;
  }
  request.cancel();
  c.on_write_error = nullptr;
  if (c.hijacked) return false;
  w.Finish();
  return w.KeepAlive();
}

// Makes room when every slot is taken: the connection that has waited for,
// or been sending, its request the longest is shut down. Its worker sees the
// end at once and closes it. Connections whose handler runs (pages being
// answered, event streams, WebSockets) are never chosen, so a client that
// trickles bytes into many connections cannot keep the window's own
// requests out: each new connection takes the place of the stalest reader.
// Called with `mu` held.
bool Server::Impl::EvictOne() {
  Live* victim = nullptr;
  for (auto& [id, live] : tracked) {
    if (live.phase == Phase::kHandling || live.evicted) continue;
    if (victim == nullptr || live.since < victim->since) victim = &live;
  }
  if (victim == nullptr) return false;
  victim->evicted = true;
  ++evicted;
  ::shutdown(victim->fd, SHUT_RDWR);
  return true;
}

void Server::Impl::ServeConn(Pending p) {
  Conn c(p.fd, p.id, std::move(p.remote), ReadBufferLimit(opts));
  DeadlineStream stream(c.fd);
  bool first = true;
  bool linger = false;
  for (;;) {
    if (Stopping()) break;
    if (!first) SetPhase(c.id, Phase::kReading);
    if (c.buf.size() == 0) {
      auto wait = first ? opts.header_timeout : opts.idle_timeout;
      if (!WaitReady(c.fd, POLLIN, Clock::now() + wait)) break;
    }
    ReadOutcome read = ReadRequest(stream, c.buf, opts, [&] { Send(c, {"HTTP/1.1 100 Continue\r\n\r\n"}); });
    if (read.status != 0) {
      if (read.status > 0) {
        SendPlainReply(c, read.status);
        linger = true;
      }
      break;
    }
    first = false;
    if (!EnterHandler(c.id)) break;  // shut down meanwhile to make room
    const std::size_t body_size = read.message.body().size();
    bool keep_alive = ServeRequest(c, std::move(read.message));
    if (body_size >= kTrimAfterBody) ::malloc_trim(0);
    if (c.hijacked) return;
    if (!keep_alive) {
      linger = !c.failed;
      break;
    }
  }
  if (linger) {
    SetPhase(c.id, Phase::kClosing);
    Linger(c.fd);  // still tracked, so Stop can cut it short
  }
  Untrack(c.id);
  ::close(c.fd);
}

void Server::Impl::WorkerLoop() {
  std::unique_lock lock(mu);
  for (;;) {
    ++idle;
    const bool woken = work_cv.wait_for(lock, opts.worker_idle_timeout, [&] { return !queue.empty() || exiting; });
    --idle;
    if (!woken) {
      // Idle for long enough: leave, so that a burst's threads (and their
      // stacks and arenas) do not stay for the life of the program.
      auto self = workers.find(std::this_thread::get_id());
      if (self != workers.end()) {
        retired.push_back(std::move(self->second));
        workers.erase(self);
      }
      return;
    }
    if (queue.empty()) return;
    Pending p = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    ServeConn(std::move(p));
    lock.lock();
    --active;
  }
}

void Server::Impl::JoinRetired() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu);
    done.swap(retired);
  }
  for (auto& t : done) t.join();
}

void Server::Impl::OnAccepted(int fd, std::string remote) {
  JoinRetired();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::unique_lock lock(mu);
  if (stopping) {
    lock.unlock();
    ::close(fd);
    return;
  }
  // Evicted connections leave at once, but never let them pile up past
  // twice the limit.
  if (active - evicted >= opts.max_connections && (active >= 2 * opts.max_connections || !EvictOne())) {
    lock.unlock();
    base::Log("[server] {} connections already, refusing {}", opts.max_connections, remote);
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 20\r\nConnection: close\r\n\r\nService Unavailable\n";
    ssize_t n = ::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)n;
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    return;
  }
  ++active;
  const uint64_t id = next_id++;
  tracked.emplace(id, Live{fd, Phase::kReading, Clock::now(), false});
  queue.push_back({fd, id, std::move(remote)});
  if (queue.size() > idle) {
    std::thread t([this] { WorkerLoop(); });
    const auto tid = t.get_id();
    workers.emplace(tid, std::move(t));
  } else {
    work_cv.notify_one();
  }
}

std::string Server::Impl::AcceptLoop(const std::vector<int>& listeners) {
  std::vector<pollfd> fds;
  for (int l : listeners) fds.push_back({l, POLLIN, 0});
  fds.push_back({wake_fd, POLLIN, 0});
  PeerOwner peers;
  uint64_t refused = 0;
  Clock::time_point last_refusal_log{};
  int backoff_ms = 0;
  for (;;) {
    int n;
    if (backoff_ms > 0) {
      // Out of descriptors or memory: the listeners stay readable, so only
      // the wake-up is watched until the pause is over.
      n = ::poll(&fds.back(), 1, backoff_ms);
    } else {
      n = ::poll(fds.data(), fds.size(), -1);
    }
    if (Stopping()) return "";
    if (n < 0) {
      if (errno == EINTR) continue;
      return "poll: " + ErrnoText(errno);
    }
    const bool pausing = backoff_ms > 0;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      if (!pausing && (fds[i].revents & POLLIN) == 0) continue;
      for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = ::accept4(listeners[i], reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          backoff_ms = 0;
          // Only our own user's programs are served; anyone else's
          // connection is closed before a byte of it is read.
          const std::optional<uid_t> owner = peers.Lookup(fd);
          if (!owner || *owner != own_uid) {
            ::close(fd);
            ++refused;
            // One line a second at most, so refusals cannot flood the log.
            if (Clock::now() - last_refusal_log >= std::chrono::seconds(1)) {
              last_refusal_log = Clock::now();
              base::Log("[server] refused {} connection(s) not from this user, last from {} (uid {})", refused,
                        RemoteString(ss), owner ? std::to_string(*owner) : std::string("unknown"));
              refused = 0;
            }
            continue;
          }
          OnAccepted(fd, RemoteString(ss));
          continue;
        }
        const int err = errno;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          if (pausing) backoff_ms = 0;
          break;
        }
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
          base::Log("[server] accept error: {}; retrying in {}ms", ErrnoText(err), backoff_ms);
          break;
        }
        return "accept tcp: " + ErrnoText(err);
      }
    }
  }
}

void Server::Impl::BeginStop() {
  {
    std::lock_guard lock(mu);
    stopping = true;
    // shutdown, not close: wakes a worker blocked on the socket without
    // pulling the descriptor out from under it.
    for (const auto& entry : tracked) ::shutdown(entry.second.fd, SHUT_RDWR);
  }
  base.cancel();
  Wake();
}

void Server::Impl::Drain() {
  BeginStop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu);
    exiting = true;
    for (auto& [id, t] : workers) threads.push_back(std::move(t));
    workers.clear();
    for (auto& t : retired) threads.push_back(std::move(t));
    retired.clear();
  }
  work_cv.notify_all();
  for (auto& t : threads) t.join();
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() { Stop(); }

int Server::Port() const { return impl_->port.load(); }

std::size_t Server::Workers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->workers.size();
}

std::string Server::Serve(util::Listener listener) {
  if (!listener.Bound()) {
    listener = util::Listen(listener.Port());
    if (!listener.Bound()) return listener.Error();
  }
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->serving) return "http: server already serving";
    if (impl_->stopping) return "";
    impl_->serving = true;
    impl_->port = listener.Port();
    impl_->watcher = std::make_unique<DisconnectWatcher>();
  }
  std::string err = impl_->AcceptLoop(listener.Fds());
  listener.Close();
  impl_->Drain();
  std::lock_guard lock(impl_->mu);
  impl_->watcher.reset();
  impl_->serving = false;
  // Notified under the lock: Stop may return, and the server be destroyed,
  // as soon as the lock is released.
  impl_->done_cv.notify_all();
  return err;
}

void Server::Stop() {
  impl_->BeginStop();
  std::unique_lock lock(impl_->mu);
  impl_->done_cv.wait(lock, [&] { return !impl_->serving; });
}

}  // namespace quendra::server
