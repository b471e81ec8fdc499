/*
 * Implements the two kinds of stream behind ServerStream: PlainLayer over a TCP stream and
 * TlsLayer with TLS on top of one. Reads and writes arrive with a type-erased handler, which
 * onStream wraps before passing it to Beast. Both layers expose the underlying tcp_stream, so a
 * time limit set there also bounds TLS traffic.
 */
#include "net/server/server_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/beast/ssl.hpp>

namespace dorv::net::server {
namespace {

// Makes awaited operations return their error code in a tuple instead of throwing it.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Beast's stream operations cannot take a type-erased handler as it is (Boost 1.81: they post to
// its executor, which is not a full one); the handler rides inside one bound to the stream's
// executor, keeping its cancellation slot so that a race it loses still cancels the operation.
auto onStream(const asio::any_io_executor& executor, ServerStream::IoHandler handler) {
  // Must be fetched before the handler is moved into the lambda below.
  auto slot = asio::get_associated_cancellation_slot(handler);
  return asio::bind_cancellation_slot(
      slot, asio::bind_executor(executor, [handler = std::move(handler)](error_code ec, size_t n) mutable {
        // The handler is good for one call, and calling it as an rvalue consumes it.
        std::move(handler)(ec, n);
      }));
}

class PlainLayer final : public ServerStream::Layer {
 public:
  explicit PlainLayer(asio::ip::tcp::socket socket) : stream_(std::move(socket)) {}

  beast::tcp_stream& tcp() override { return stream_; }
  void readSome(asio::mutable_buffer into, ServerStream::IoHandler handler) override {
    stream_.async_read_some(into, onStream(stream_.get_executor(), std::move(handler)));
  }
  void writeSome(const ServerStream::WriteBuffers& from, ServerStream::IoHandler handler) override {
    stream_.async_write_some(from, onStream(stream_.get_executor(), std::move(handler)));
  }
  Task<error_code> handshake() override { co_return error_code(); }
  Task<void> shutdown(timing::Duration) override {
    error_code ignored;
    // Ends the sending side alone, so the peer sees end of stream while its own data can still
    // arrive. Nothing is waited for, so the limit is unused.
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    co_return;
  }

 private:
  beast::tcp_stream stream_;
};

class TlsLayer final : public ServerStream::Layer {
 public:
  TlsLayer(asio::ip::tcp::socket socket, asio::ssl::context& context)
      : stream_(beast::tcp_stream(std::move(socket)), context) {}

  beast::tcp_stream& tcp() override { return stream_.next_layer(); }
  void readSome(asio::mutable_buffer into, ServerStream::IoHandler handler) override {
    stream_.async_read_some(into, onStream(stream_.get_executor(), std::move(handler)));
  }
  void writeSome(const ServerStream::WriteBuffers& from, ServerStream::IoHandler handler) override {
    stream_.async_write_some(from, onStream(stream_.get_executor(), std::move(handler)));
  }
  Task<error_code> handshake() override {
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kAsTuple);
    co_return ec;
  }
  Task<void> shutdown(timing::Duration limit) override {
    // The TLS close waits for the peer's answer, so without this limit a silent peer could hold it
    // open. The outcome is ignored because the connection is ending anyway.
    tcp().expires_after(limit);
    co_await stream_.async_shutdown(kAsTuple);
  }

 private:
  beast::ssl_stream<beast::tcp_stream> stream_;
};

}  // namespace

ServerStream ServerStream::plain(asio::ip::tcp::socket socket) {
  return ServerStream(std::make_unique<PlainLayer>(std::move(socket)), false);
}

ServerStream ServerStream::tls(asio::ip::tcp::socket socket, asio::ssl::context& context) {
  // The `true` makes plainSocket() return null, so callers cannot write raw bytes beneath the TLS
  // layer.
  return ServerStream(std::make_unique<TlsLayer>(std::move(socket), context), true);
}

// Beast finds this function by argument-dependent lookup, so its name, parameter and namespace
// must stay as they are. It closes the socket directly, with no TLS close.
void beast_close_socket(ServerStream& stream) {
  error_code ignored;
  stream.tcp().socket().close(ignored);
}

}  // namespace dorv::net::server
