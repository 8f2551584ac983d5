#include "server/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <utility>

#include <boost/beast/core/buffers_to_string.hpp>

#include "base/log.h"
#include "server/internal.h"
#include "server/wait.h"

namespace quendra::server {
namespace {

namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

// Answers are buffered up to this size before the head is committed, so a
// small answer goes out with a Content-Length in one piece.
constexpr std::size_t kBufferSize = 4096;
// The first bytes of a body that give its type when the handler set none.
constexpr std::size_t kSniffBytes = 512;
// How long a closing connection keeps reading what the client still sends,
// so that the client sees our answer rather than a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// The Date of an answer sent now: formatted once a second per thread, not
// once per answer.
const std::string& DateNow() {
  thread_local std::chrono::system_clock::time_point second{};
  thread_local std::string text;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (text.empty() || now != second) {
    text = HttpDate(now);
    second = now;
  }
  return text;
}

std::string ChunkHeader(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  return buf;
}

}  // namespace

bool Send(Conn& c, std::initializer_list<std::string_view> parts) {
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
    ssize_t sent = ::sendmsg(c.fd.Get(), &mh, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
          WaitReady(c.fd.Get(), POLLOUT, Clock::now() + c.write_timeout)) {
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

void SendPlainReply(Conn& c, int status) {
  const std::string text = std::to_string(status) + " " + std::string(StatusText(status));
  Send(c, {"HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text});
}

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

void ConnWriter::WriteHeader(int status) {
  if (hijacked_) return;
  if (status < 200 || status > 999)
    throw std::invalid_argument("invalid status code " + std::to_string(status));
  if (status_ != 0) {
    base::Log("[server] superfluous WriteHeader({}) ignored, status {} already set", status,
              status_);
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

bool ConnWriter::Write(std::string_view data) {
  if (hijacked_ || conn_.failed) return false;
  if (status_ == 0) WriteHeader(200);
  if (!body_allowed_) return false;
  if (declared_ && written_ + data.size() > *declared_) return false;
  written_ += data.size();
  if (head_) {
    if (sample_.size() < kSniffBytes) sample_.append(data.substr(0, kSniffBytes - sample_.size()));
    return true;
  }
  if (!committed_) {
    if (buf_.size() + data.size() < kBufferSize) {
      buf_.append(data);
      return true;
    }
    // Sent with the head from where the handler holds it: a large body
    // is never copied here.
    return Commit(false, data);
  }
  if (buf_.size() + data.size() < kBufferSize) {
    buf_.append(data);
    return true;
  }
  return SendBuffered() && SendBody(data);
}

bool ConnWriter::Flush() {
  if (hijacked_ || conn_.failed) return false;
  if (status_ == 0) WriteHeader(200);
  if (!committed_) return Commit(false);
  return SendBuffered();
}

std::unique_ptr<HijackedConn> ConnWriter::Hijack() {
  if (hijacked_ || status_ != 0 || committed_ || conn_.failed) return nullptr;
  if (!owner_.MoveToLongLived(conn_)) return nullptr;
  hijacked_ = true;
  conn_.hijacked = true;
  owner_.Release(conn_);
  int flags = ::fcntl(conn_.fd.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(conn_.fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  std::string rest = beast::buffers_to_string(conn_.buf.data());
  conn_.buf.consume(conn_.buf.size());
  return std::make_unique<HijackedConn>(conn_.fd.Release(), std::move(rest));
}

bool ConnWriter::StayOpen() { return !hijacked_ && !conn_.failed && owner_.MoveToLongLived(conn_); }

void ConnWriter::Finish() {
  if (hijacked_ || aborted_ || conn_.failed) return;
  if (status_ == 0) WriteHeader(200);
  if (!committed_) {
    Commit(true);
  } else if (chunked_) {
    std::string body = std::exchange(buf_, {});
    if (body.empty()) {
      Send(conn_, {"0\r\n\r\n"});
    } else {
      Send(conn_, {ChunkHeader(body.size()), body, "\r\n0\r\n\r\n"});
    }
  } else {
    SendBuffered();
  }
  if (declared_ && written_ < *declared_ && !head_ && body_allowed_) keep_alive_ = false;
}

// Sends the head, what is buffered and then `more`; `final` when the
// handler is done, so the length is known.
bool ConnWriter::Commit(bool final, std::string_view more) {
  committed_ = true;
  Headers& h = sent_;
  h.Del("Transfer-Encoding");
  if (body_allowed_ && !h.Has("Content-Type") && !h.Has("Content-Encoding")) {
    std::string joined;
    std::string_view sample = head_ ? std::string_view(sample_) : std::string_view(buf_);
    if (!head_ && !more.empty()) {
      if (buf_.empty()) {
        sample = more;
      } else if (buf_.size() < kSniffBytes) {
        joined = buf_ + std::string(more.substr(0, kSniffBytes - buf_.size()));
        sample = joined;
      }
    }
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
  if (HasToken(h.Get("Connection"), "close") || owner_.Stopping()) keep_alive_ = false;
  if (!keep_alive_ && !HasToken(h.Get("Connection"), "close")) h.Set("Connection", "close");
  if (!h.Has("Date")) h.Set("Date", DateNow());

  std::string_view reason = StatusText(status_);
  std::string head =
      "HTTP/1.1 " + std::to_string(status_) + " " +
      (reason.empty() ? "status code " + std::to_string(status_) : std::string(reason)) + "\r\n";
  for (const auto& [k, v] : h.Entries()) head += k + ": " + v + "\r\n";
  head += "\r\n";

  std::string body = std::exchange(buf_, {});
  if (head_ || !body_allowed_ || (body.empty() && more.empty())) return Send(conn_, {head});
  if (chunked_)
    return Send(conn_, {head, ChunkHeader(body.size() + more.size()), body, more, "\r\n"});
  return Send(conn_, {head, body, more});
}

bool ConnWriter::SendBuffered() {
  if (buf_.empty()) return !conn_.failed;
  std::string body = std::exchange(buf_, {});
  return SendBody(body);
}

bool ConnWriter::SendBody(std::string_view data) {
  if (chunked_) return Send(conn_, {ChunkHeader(data.size()), data, "\r\n"});
  return Send(conn_, {data});
}

}  // namespace quendra::server
