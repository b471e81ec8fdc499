#pragma once

// The read side of a synchronous stream for Beast's blocking reads: bytes fixed in advance,
// handed out at most `piece` at a time, then the end of the stream.

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string_view>

namespace dorv::fuzz {

class ArrivingBytes {
 public:
  ArrivingBytes() = default;
  // `bytes` must outlive the reads.
  explicit ArrivingBytes(std::string_view bytes, size_t piece = std::numeric_limits<size_t>::max())
      : rest_(bytes), piece_(piece) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (rest_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(rest_.data(), std::min(piece_, rest_.size())));
    rest_.remove_prefix(n);
    ec = {};
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view rest_;
  size_t piece_ = std::numeric_limits<size_t>::max();
};

}  // namespace dorv::fuzz
