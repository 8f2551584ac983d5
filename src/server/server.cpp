#include "server/server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/log_every.h"
#include "base/memory.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "server/conn.h"
#include "server/guard.h"
#include "server/peer.h"
#include "server/reader.h"
#include "server/wait.h"
#include "server/watcher.h"

namespace quendra::server {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// After a request body at least this large, freed memory is handed back to
// the system, so a burst of uploads does not leave the process large. Bodies
// cut off before their end count as much as whole ones.
constexpr std::size_t kTrimAfterBody = 1024 * 1024;

// After a large request body, or a request whose handler took a large
// backend answer, freed memory goes back to the system.
void GiveBackAfterBody(std::size_t body_bytes) {
  if (base::GiveBackAfterRequest(body_bytes, kTrimAfterBody)) ::malloc_trim(0);
}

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

// Where the watcher's report that a client hung up goes: to the request in
// its handler, or, between requests, kept for the next one. The connection
// is watched once for its whole life, not once per request.
class Hangup {
 public:
  void Report() {
    std::function<void()> cancel;
    {
      std::lock_guard lock(mu_);
      gone_ = true;
      cancel = cancel_;
    }
    if (cancel) cancel();
  }
  void Enter(const std::function<void()>& cancel) {
    bool gone;
    {
      std::lock_guard lock(mu_);
      cancel_ = cancel;
      gone = gone_;
    }
    if (gone) cancel();
  }
  void Leave() {
    std::lock_guard lock(mu_);
    cancel_ = nullptr;
  }

 private:
  std::mutex mu_;
  bool gone_ = false;
  std::function<void()> cancel_;  // the request in its handler
};

}  // namespace

struct Server::Impl final : ConnOwner {
  struct Pending {
    base::UniqueFd fd;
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

  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)), opts(o), base(base::WithCancel(base::Context::Background())) {
    wake_fd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_fd) throw std::system_error(errno, std::system_category(), "eventfd");
  }

  bool Stopping() const override { return stopping.load(); }
  void Release(Conn& c) override;
  bool MoveToLongLived(Conn& c) override;
  void Wake() {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd.Get(), &one, sizeof one);
    (void)n;
  }

  std::string AcceptLoop(const std::vector<int>& listeners);
  void OnAccepted(base::UniqueFd fd, std::string remote);
  bool EvictOne();
  void WorkerLoop();
  // Answers whether the connection ended as a long-lived one.
  void ServeConn(Pending p);
  bool ServeRequest(Conn& c, const base::ContextPtr& parent, Hangup& hangup,
                    http::request<http::string_body>&& msg);
  void SetPhase(uint64_t id, Phase phase);
  bool EnterHandler(uint64_t id);
  void Untrack(uint64_t id);
  // The connection leaves the count of those served in the same step as it
  // leaves the tracked ones: a client that saw it end, and connects again at
  // once, never finds its slot still taken.
  void Finished(const Conn& c);
  void JoinRetired();
  void BeginStop();
  void Drain();

  const Handler handler;
  const ServerOptions opts;
  const uid_t own_uid = ::geteuid();
  base::UniqueFd wake_fd;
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
  std::size_t active = 0;      // connections given to a worker and not yet closed
  std::size_t evicted = 0;     // of those, closed to make room and on their way out
  std::size_t long_lived = 0;  // of those, held open for a page's life
  std::deque<Pending> queue;
  std::size_t idle = 0;
  std::map<std::thread::id, std::thread> workers;
  std::vector<std::thread> retired;  // workers that left, to be joined
  std::unique_ptr<DisconnectWatcher> watcher;

  // Any local program can cause these as often as it likes: at most one
  // line a second of each, with the count since the last.
  base::LogLineEvery long_lived_refusals;
  base::LogLineEvery busy_refusals;
  base::LogLineEvery foreign_refusals{[](const std::string& last, uint64_t n) {
    base::Log("[server] refused {} connection(s) not from this user, last from {}", n, last);
  }};
  base::LogLineEvery accept_errors;
  base::LogLineEvery panics;
  void FlushLogLines() {
    for (auto* kind :
         {&long_lived_refusals, &busy_refusals, &foreign_refusals, &accept_errors, &panics}) {
      kind->Flush();
    }
  }
};

void Server::Impl::Release(Conn& c) {
  if (c.watch_id != 0) {
    watcher->Unwatch(c.watch_id);
    c.watch_id = 0;
  }
  Untrack(c.id);
}

void Server::Impl::SetPhase(uint64_t id, Phase phase) {
  std::lock_guard lock(mu);
  auto it = tracked.find(id);
  if (it == tracked.end()) return;
  it->second.phase = phase;
  // Closing connections are the first to go when room is needed.
  it->second.since = phase == Phase::kClosing ? Clock::time_point::min() : Clock::now();
}

bool Server::Impl::MoveToLongLived(Conn& c) {
  {
    std::lock_guard lock(mu);
    if (c.long_lived) return true;
    if (long_lived < opts.max_long_lived) {
      ++long_lived;
      c.long_lived = true;
      return true;
    }
  }
  long_lived_refusals.Note(
      fmt::format("[server] {} long-lived connections already, refusing another from {}",
                  opts.max_long_lived, c.remote));
  return false;
}

bool Server::Impl::EnterHandler(uint64_t id) {
  std::lock_guard lock(mu);
  auto it = tracked.find(id);
  if (it == tracked.end() || it->second.evicted) return false;
  it->second.phase = Phase::kHandling;
  return true;
}

void Server::Impl::Finished(const Conn& c) {
  std::lock_guard lock(mu);
  auto it = tracked.find(c.id);
  if (it != tracked.end()) {
    if (it->second.evicted) --evicted;
    tracked.erase(it);
  }
  --active;
  if (c.long_lived) --long_lived;
}

void Server::Impl::Untrack(uint64_t id) {
  std::lock_guard lock(mu);
  auto it = tracked.find(id);
  if (it == tracked.end()) return;
  if (it->second.evicted) --evicted;
  tracked.erase(it);
}

bool Server::Impl::ServeRequest(Conn& c, const base::ContextPtr& parent, Hangup& hangup,
                                http::request<http::string_body>&& msg) {
  // The parser takes HTTP/1.0 and HTTP/1.1 only.
  const bool client_keep_alive = msg.keep_alive() && msg.version() >= 11;
  auto built = BuildRequest(std::move(msg), c.remote);
  if (!built) {
    SendPlainReply(c, 400);
    return false;
  }
  Request& req = *built;
  base::CancelableContext request = base::WithCancel(parent);
  req.ctx = request.ctx;
  c.on_write_error = request.cancel;
  ConnWriter w(*this, c, req, client_keep_alive && !Stopping());
  hangup.Enter(request.cancel);

  auto fail = [&](std::string_view what) {
    panics.Note(fmt::format("[server] panic serving {}: {}", req.remote_addr, what));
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
  hangup.Leave();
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
  Conn c(std::move(p.fd), p.id, std::move(p.remote), ReadBufferLimit(opts), opts.write_timeout);
  DeadlineStream stream(c.fd.Get());
  // Each request's context hangs off the connection's, so that a request
  // registers with a context only its own worker uses, not with the one
  // every connection shares; Stop still reaches it through this one.
  struct ConnContext {
    base::CancelableContext cc;
    ~ConnContext() { cc.cancel(); }
  } conn_ctx{base::WithCancel(base.ctx)};
  auto hangup = std::make_shared<Hangup>();
  c.watch_id = watcher->Watch(c.fd.Get(), [hangup] { hangup->Report(); });
  bool first = true;
  bool linger = false;
  for (;;) {
    if (Stopping()) break;
    if (!first) SetPhase(c.id, Phase::kReading);
    if (c.buf.size() == 0) {
      auto wait = first ? opts.header_timeout : opts.idle_timeout;
      if (!WaitReady(c.fd.Get(), POLLIN, Clock::now() + wait)) break;
    }
    ReadOutcome read =
        ReadRequest(stream, c.buf, opts, [&] { Send(c, {"HTTP/1.1 100 Continue\r\n\r\n"}); });
    if (read.status != 0) {
      GiveBackAfterBody(read.body_bytes);
      if (read.status > 0) {
        SendPlainReply(c, read.status);
        linger = true;
      }
      break;
    }
    first = false;
    if (!EnterHandler(c.id)) break;  // shut down meanwhile to make room
    bool keep_alive = ServeRequest(c, conn_ctx.cc.ctx, *hangup, std::move(read.message));
    GiveBackAfterBody(read.body_bytes);
    if (c.hijacked) {
      Finished(c);
      return;
    }
    // An event stream ends with its connection: it has been counted apart
    // from the request slots since it began.
    if (!keep_alive || c.long_lived) {
      linger = !c.failed;
      break;
    }
  }
  if (linger) {
    SetPhase(c.id, Phase::kClosing);
    Linger(c.fd.Get());  // still tracked, so Stop can cut it short
  }
  if (c.watch_id != 0) {
    watcher->Unwatch(c.watch_id);  // before the descriptor closes
    c.watch_id = 0;
  }
  Finished(c);  // before the descriptor closes, so Stop never shuts down a reused number
}

void Server::Impl::WorkerLoop() {
  std::unique_lock lock(mu);
  for (;;) {
    ++idle;
    const bool woken =
        work_cv.wait_for(lock, opts.worker_idle_timeout, [&] { return !queue.empty() || exiting; });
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

void Server::Impl::OnAccepted(base::UniqueFd fd, std::string remote) {
  JoinRetired();
  int one = 1;
  ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::unique_lock lock(mu);
  if (stopping) {
    lock.unlock();
    return;
  }
  // Long-lived connections have slots of their own. Evicted connections
  // leave at once, but never let them pile up past twice the limit.
  const std::size_t requests = active - long_lived;
  if (requests - evicted >= opts.max_connections &&
      (requests >= 2 * opts.max_connections || !EvictOne())) {
    lock.unlock();
    busy_refusals.Note(
        fmt::format("[server] {} connections already, refusing {}", opts.max_connections, remote));
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 20\r\nConnection: close\r\n\r\nService Unavailable\n";
    ssize_t n = ::send(fd.Get(), kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)n;
    ::shutdown(fd.Get(), SHUT_WR);
    return;
  }
  ++active;
  const uint64_t id = next_id++;
  tracked.emplace(id, Live{fd.Get(), Phase::kReading, Clock::now(), false});
  queue.push_back({std::move(fd), id, std::move(remote)});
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
  fds.push_back({wake_fd.Get(), POLLIN, 0});
  PeerOwner peers;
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
      return "poll: " + base::ErrnoText(errno);
    }
    const bool pausing = backoff_ms > 0;
    for (std::size_t i = 0; i < listeners.size(); ++i) {
      if (!pausing && (fds[i].revents & POLLIN) == 0) continue;
      for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        base::UniqueFd fd(::accept4(listeners[i], reinterpret_cast<sockaddr*>(&ss), &len,
                                    SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (fd) {
          backoff_ms = 0;
          // Only our own user's programs are served; anyone else's
          // connection is closed before a byte of it is read.
          const std::optional<uid_t> owner = peers.Lookup(fd.Get());
          if (!owner || *owner != own_uid) {
            fd.Reset();
            foreign_refusals.Note(
                fmt::format("{} (uid {})", RemoteString(ss),
                            owner ? std::to_string(*owner) : std::string("unknown")));
            continue;
          }
          OnAccepted(std::move(fd), RemoteString(ss));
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
          accept_errors.Note(fmt::format("[server] accept error: {}; retrying in {}ms",
                                         base::ErrnoText(err), backoff_ms));
          break;
        }
        return "accept tcp: " + base::ErrnoText(err);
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

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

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
  impl_->FlushLogLines();  // no connection is left to add to them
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
