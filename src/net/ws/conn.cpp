#include "net/ws/conn.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/strings.h"
#include "base/unique_fd.h"
#include "net/ws/handshake.h"
#include "net/ws/reader.h"
#include "net/ws/transport.h"
#include "net/ws/url.h"

namespace quendra::net::ws {

using detail::Clock;
using detail::Deadline;
using detail::Interrupt;

namespace {

void IgnoreSigpipeOnce() {
  // Writes to a peer that went away must fail, not end the process. The
  // program ignores SIGPIPE at start-up; doing it here too keeps the client
  // safe in tests and tools that use it alone.
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Closes its eventfd when the last holder (the dial or a late cancel
// callback) lets go.
struct WakeFd {
  base::UniqueFd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

}  // namespace

// The context's own end is reported as the context's error, whichever of its
// callback or our poll time-out noticed it first.
DialResult Conn::DialFailure(const base::ContextPtr& ctx, Clock::time_point deadline,
                             std::string_view prefix, Error e) {
  const bool ctx_deadline = ctx->HasDeadline() && ctx->Deadline() == deadline;
  if (e.kind() == Error::Kind::kCanceled || (e.kind() == Error::Kind::kTimeout && ctx_deadline)) {
    base::ContextError why = ctx->Err();
    if (why == base::ContextError::kNone || e.kind() == Error::Kind::kTimeout) {
      why = base::ContextError::kDeadlineExceeded;
    }
    e = Error(base::ContextErrorText(why), why == base::ContextError::kDeadlineExceeded
                                               ? Error::Kind::kTimeout
                                               : Error::Kind::kCanceled);
  }
  return DialResult{nullptr, e.Wrap(prefix)};
}

DialResult Dial(const base::ContextPtr& ctx, std::string_view url_text, const Headers& headers) {
  IgnoreSigpipeOnce();
  Url url;
  if (Error e = detail::CheckDialArgs(url_text, headers, &url)) return {nullptr, e};
  const Deadline deadline = detail::DialDeadline(ctx);

  auto wake = std::make_shared<WakeFd>();
  if (!wake->fd) return {nullptr, Error("dial: eventfd: " + base::ErrnoText(errno))};
  auto ioc = std::make_shared<boost::asio::io_context>(1);
  const uint64_t cb = ctx->OnDone([wake, ioc] {
    uint64_t one = 1;
    ssize_t ignored = ::write(wake->fd.Get(), &one, sizeof one);
    (void)ignored;
    ioc->stop();
  });
  struct RemoveOnExit {
    const base::ContextPtr& ctx;
    uint64_t id;
    ~RemoveOnExit() { ctx->RemoveCallback(id); }
  } remove_on_exit{ctx, cb};
  const Interrupt intr{wake->fd.Get()};
  auto fail = [&](std::string_view prefix, Error e) {
    return Conn::DialFailure(ctx, deadline, prefix, e);
  };

  // Connect through Asio's resolver and connector, bounded by the deadline
  // and the context; the connected socket then belongs to the transport.
  base::UniqueFd fd;
  {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    std::string host, port;
    detail::SplitHostPort(hostPort(url), &host, &port);
    tcp::resolver resolver(*ioc);
    tcp::socket sock(*ioc);
    boost::system::error_code result = asio::error::would_block;
    resolver.async_resolve(
        host, port,
        [&](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
          if (ec) {
            result = ec;
            return;
          }
          asio::async_connect(
              sock, results,
              [&](const boost::system::error_code& cec, const tcp::endpoint&) { result = cec; });
        });
    ioc->run_until(deadline);
    if (result == asio::error::would_block) {
      Error why = ctx->Done() ? Error("", Error::Kind::kCanceled) : Error::Timeout();
      resolver.cancel();
      boost::system::error_code ignored;
      sock.close(ignored);
      ioc->restart();
      ioc->run();  // lets the aborted handlers finish before the objects go
      return fail("dial", why);
    }
    if (result) return fail("dial", Error(result.message()));
    boost::system::error_code ec;
    fd.Reset(sock.release(ec));
    if (ec) return fail("dial", Error(ec.message()));
  }
  return Conn::handshake(ctx, std::make_unique<detail::Transport>(std::move(fd)), url, headers,
                         deadline, intr.wake_fd);
}

DialResult detail::DialConnected(const base::ContextPtr& ctx, int fd, std::string_view url_text,
                                 const Headers& headers) {
  IgnoreSigpipeOnce();
  auto transport = std::make_unique<detail::Transport>(base::UniqueFd(fd));
  Url url;
  if (Error e = detail::CheckDialArgs(url_text, headers, &url)) return {nullptr, e};
  return Conn::handshake(ctx, std::move(transport), url, headers, detail::DialDeadline(ctx), -1);
}

Conn::Conn(std::unique_ptr<detail::Transport> transport, std::unique_ptr<detail::Reader> reader)
    : conn_(std::move(transport)), br_(std::move(reader)) {}

Conn::~Conn() = default;

}  // namespace quendra::net::ws
