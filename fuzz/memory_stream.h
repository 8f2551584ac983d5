#pragma once
// A stream for the server's request reader that hands out fuzzer bytes from
// memory, at most `piece` bytes per read, then end of stream.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace quendra::fuzz {

class MemoryStream {
 public:
  explicit MemoryStream(std::string_view data,
                        std::size_t piece = std::numeric_limits<std::size_t>::max())
      : data_(data), piece_(piece) {}
  void SetDeadline(std::chrono::steady_clock::time_point) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if (data_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    boost::asio::mutable_buffer b = *boost::asio::buffer_sequence_begin(buffers);
    std::size_t n = std::min({b.size(), piece_, data_.size()});
    std::copy_n(data_.data(), n, static_cast<char*>(b.data()));
    data_.remove_prefix(n);
    return n;
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t piece_;
};

}  // namespace quendra::fuzz
