#include "net/server/server_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/ssl.hpp>

namespace dorv::net::server {
namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

class PlainLayer final : public ServerStream::Layer {
 public:
  explicit PlainLayer(asio::ip::tcp::socket socket) : stream_(std::move(socket)) {}

  beast::tcp_stream& tcp() override { return stream_; }
  void readSome(asio::mutable_buffer into, ServerStream::IoHandler handler) override {
    stream_.async_read_some(into, std::move(handler));
  }
  void writeSome(const ServerStream::WriteBuffers& from, ServerStream::IoHandler handler) override {
    stream_.async_write_some(from, std::move(handler));
  }
  Task<error_code> handshake() override { co_return error_code(); }
  Task<void> shutdown(timing::Duration) override {
    error_code ignored;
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
    stream_.async_read_some(into, std::move(handler));
  }
  void writeSome(const ServerStream::WriteBuffers& from, ServerStream::IoHandler handler) override {
    stream_.async_write_some(from, std::move(handler));
  }
  Task<error_code> handshake() override {
    auto [ec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kAsTuple);
    co_return ec;
  }
  Task<void> shutdown(timing::Duration limit) override {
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
  return ServerStream(std::make_unique<TlsLayer>(std::move(socket), context), true);
}

void beast_close_socket(ServerStream& stream) {
  error_code ignored;
  stream.tcp().socket().close(ignored);
}

}  // namespace dorv::net::server
