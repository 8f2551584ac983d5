#pragma once
// Waiting on a socket against a deadline, and a Beast read stream built on
// it. Internal to the server.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace quendra::server {

// Waits until `fd` is ready for `events` (or hung up); false at the deadline
// or on a poll error. Interrupted waits resume with the time that is left.
bool WaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline);

// A SyncReadStream for Beast's parser over a non-blocking socket, with one
// deadline for everything read until it is set again: a client that sends a
// byte now and then cannot stretch a head or a body out for ever.
class DeadlineStream {
 public:
  explicit DeadlineStream(int fd) : fd_(fd) {}
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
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
        ec = boost::system::error_code(errno, boost::system::system_category());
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
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int fd_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace quendra::server
