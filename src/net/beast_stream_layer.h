#pragma once

// Lets Beast's WebSocket and HTTP code run over any Stream (TCP, TLS, a tunnel, an in-memory
// pipe), so Beast is instantiated for one stream type only. Included by the few files that use
// Beast; nothing else should see it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <memory>

#include "net/stream.h"

namespace dorv::net {

class StreamLayer {
 public:
  using executor_type = asio::any_io_executor;

  StreamLayer(executor_type ex, std::shared_ptr<Stream> stream)
      : ex_(std::move(ex)), stream_(std::move(stream)) {}

  executor_type get_executor() const noexcept { return ex_; }
  Stream& stream() { return *stream_; }
  // The Stream error behind the last failed read or write, so callers can report the cause
  // rather than Beast's generic code.
  const Error& lastError() const { return *lastError_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          asio::mutable_buffer first = firstBuffer(bufs);
          std::span<uint8_t> span(static_cast<uint8_t*>(first.data()), first.size());
          asio::co_spawn(ex_, read(stream_, lastError_, span), Completion<decltype(handler)>{std::move(handler)});
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          asio::const_buffer first = firstBuffer(bufs);
          ByteView view(static_cast<const uint8_t*>(first.data()), first.size());
          asio::co_spawn(ex_, write(stream_, lastError_, view), Completion<decltype(handler)>{std::move(handler)});
        },
        token, buffers);
  }

  void close() { stream_->close(); }

 private:
  using Outcome = std::pair<boost::system::error_code, size_t>;

  template <class Handler>
  struct Completion {
    Handler handler;
    void operator()(std::exception_ptr, Outcome outcome) {
      std::move(handler)(outcome.first, outcome.second);
    }
  };

  // Beast hands over buffer sequences; one non-empty buffer per call is enough for a
  // read-some or write-some.
  template <class Buffers>
  static auto firstBuffer(const Buffers& buffers) {
    using Buffer = std::decay_t<decltype(*asio::buffer_sequence_begin(buffers))>;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  static boost::system::error_code codeFor(const Error& err) {
    if (err.is(kEOF)) return asio::error::eof;
    if (err.is(kTimeout)) return asio::error::timed_out;
    if (err.is(kClosed)) return asio::error::operation_aborted;
    return asio::error::connection_reset;
  }

  // The stream and the error slot are held by shared_ptr so an operation in flight stays valid
  // even while the layer is being torn down.
  static Task<Outcome> read(std::shared_ptr<Stream> s, std::shared_ptr<Error> last,
                            std::span<uint8_t> buf) {
    if (buf.empty()) co_return Outcome{};
    auto n = co_await s->readSome(buf);
    if (!n) {
      *last = n.error();
      co_return Outcome{codeFor(n.error()), 0};
    }
    co_return Outcome{{}, *n};
  }

  static Task<Outcome> write(std::shared_ptr<Stream> s, std::shared_ptr<Error> last, ByteView data) {
    if (data.empty()) co_return Outcome{};
    if (Error err = co_await s->write(data)) {
      *last = err;
      co_return Outcome{codeFor(err), 0};
    }
    co_return Outcome{{}, data.size()};
  }

  executor_type ex_;
  std::shared_ptr<Stream> stream_;
  std::shared_ptr<Error> lastError_ = std::make_shared<Error>();
};

// Beast closes the lowest layer on time-outs and tears it down after a WebSocket close.
inline void beast_close_socket(StreamLayer& layer) { layer.close(); }

template <class Handler>
void async_teardown(boost::beast::role_type, StreamLayer& layer, Handler&& handler) {
  layer.close();
  asio::post(layer.get_executor(), [h = std::forward<Handler>(handler)]() mutable {
    std::move(h)(boost::system::error_code());
  });
}

inline void teardown(boost::beast::role_type, StreamLayer& layer, boost::system::error_code& ec) {
  layer.close();
  ec = {};
}

}  // namespace dorv::net
