#pragma once

// The bytes under a server WebSocket's frames, on the connection's stream.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async.h"
#include "net/server/server_stream.h"

namespace dorv::net::server {

struct IoResult {
  error_code ec;
  size_t bytes = 0;
};

using FrameBuffers = std::array<asio::const_buffer, 2>;  // header and payload

// Plain TCP tries each call at once and waits for readiness only when the socket would
// block. A busy stream then moves its bytes without a round through the scheduler per call,
// and a write hands the whole frame to the kernel in one call, where Asio's own loop cuts
// it into 64 KiB pieces. Every so many calls that did not wait, it yields, so that a stream
// that never blocks cannot starve the other connections. TLS goes through the stream's own
// asynchronous calls.
class Transport {
 public:
  explicit Transport(ServerStream& stream) : stream_(stream), socket_(stream.plainSocket()) {
    error_code ignored;
    if (socket_) socket_->non_blocking(true, ignored);
  }

  Task<IoResult> readSome(asio::mutable_buffer into) {
    if (!socket_) {
      auto [ec, n] = co_await stream_.async_read_some(into, asio::as_tuple(asio::use_awaitable));
      co_return IoResult{ec, n};
    }
    for (;;) {
      error_code ec;
      size_t n = socket_->read_some(into, ec);
      if (ec != asio::error::would_block) {
        if (yieldDue()) co_await asio::post(socket_->get_executor(), asio::use_awaitable);
        co_return IoResult{ec, n};
      }
      auto [wec] = co_await socket_->async_wait(asio::socket_base::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
      if (wec) co_return IoResult{wec, 0};
      callsWithoutWait_ = 0;
    }
  }

  Task<error_code> writeAll(FrameBuffers parts) {
    if (!socket_) {
      auto [ec, n] = co_await asio::async_write(stream_, parts, asio::as_tuple(asio::use_awaitable));
      co_return ec;
    }
    size_t left = asio::buffer_size(parts);
    while (left > 0) {
      error_code ec;
      size_t n = socket_->write_some(parts, ec);
      if (ec == asio::error::would_block) {
        auto [wec] = co_await socket_->async_wait(asio::socket_base::wait_write,
                                                  asio::as_tuple(asio::use_awaitable));
        if (wec) co_return wec;
        callsWithoutWait_ = 0;
        continue;
      }
      if (ec) co_return ec;
      left -= n;
      for (auto& part : parts) {
        size_t used = std::min(n, part.size());
        part += used;
        n -= used;
      }
    }
    if (yieldDue()) co_await asio::post(socket_->get_executor(), asio::use_awaitable);
    co_return error_code();
  }

  // Ends the TCP stream (under any TLS, without a TLS close: the WebSocket's close frames have
  // already said that the conversation is over).
  void shutdownSend() {
    error_code ignored;
    stream_.tcp().socket().shutdown(asio::socket_base::shutdown_send, ignored);
  }

 private:
  bool yieldDue() {
    if (++callsWithoutWait_ < kCallsBeforeYield) return false;
    callsWithoutWait_ = 0;
    return true;
  }

  static constexpr int kCallsBeforeYield = 16;
  ServerStream& stream_;
  asio::ip::tcp::socket* socket_;  // null under TLS
  int callsWithoutWait_ = 0;
};

}  // namespace dorv::net::server
