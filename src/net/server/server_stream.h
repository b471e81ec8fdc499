#pragma once

// The stream under one accepted connection, plain TCP or TLS, as one type: the HTTP and
// WebSocket code above it (and Beast's templates) is compiled once, not once per kind.
// Internal to the server library.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <array>
#include <memory>

#include "base/async.h"
#include "base/timing.h"

namespace dorv::net::server {

namespace beast = boost::beast;
using boost::system::error_code;

class ServerStream {
 public:
  using executor_type = asio::any_io_executor;
  using IoHandler = asio::any_completion_handler<void(error_code, size_t)>;
  // A write takes this many pieces at most: a WebSocket frame's header and payload, or an HTTP
  // message's pieces, leave as one TLS record or one system call.
  using WriteBuffers = std::array<asio::const_buffer, 8>;

  // What each kind of stream does its own way.
  class Layer {
   public:
    virtual ~Layer() = default;
    virtual beast::tcp_stream& tcp() = 0;
    virtual void readSome(asio::mutable_buffer into, IoHandler handler) = 0;
    virtual void writeSome(const WriteBuffers& from, IoHandler handler) = 0;
    virtual Task<error_code> handshake() = 0;
    virtual Task<void> shutdown(timing::Duration limit) = 0;
  };

  static ServerStream plain(asio::ip::tcp::socket socket);
  static ServerStream tls(asio::ip::tcp::socket socket, asio::ssl::context& context);

  executor_type get_executor() noexcept { return layer_->tcp().get_executor(); }

  // The TCP stream under any TLS: its time limit bounds every read and write.
  beast::tcp_stream& tcp() { return layer_->tcp(); }
  // The socket when nothing lies over it, for callers that move bytes on it directly.
  asio::ip::tcp::socket* plainSocket() { return tls_ ? nullptr : &tcp().socket(); }

  // The server's side of the TLS handshake; nothing to do on plain TCP.
  Task<error_code> handshake() { return layer_->handshake(); }
  // A polite end: the TLS close (within `limit`), or the end of the TCP stream.
  Task<void> shutdown(timing::Duration limit) { return layer_->shutdown(limit); }

  // Beast and Asio read and write through these. A read-some fills one buffer, the first
  // non-empty one.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer into;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      into = *it;
      if (into.size() > 0) break;
    }
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](IoHandler handler, asio::mutable_buffer buffer) {
          layer_->readSome(buffer, std::move(handler));
        },
        token, into);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    WriteBuffers from;
    size_t count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < from.size(); ++it) {
      asio::const_buffer piece = *it;
      if (piece.size() > 0) from[count++] = piece;
    }
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](IoHandler handler, const WriteBuffers& pieces) {
          layer_->writeSome(pieces, std::move(handler));
        },
        token, from);
  }

 private:
  ServerStream(std::unique_ptr<Layer> layer, bool tls) : layer_(std::move(layer)), tls_(tls) {}

  std::unique_ptr<Layer> layer_;
  bool tls_;
};

// Beast's WebSocket closes the stream this way when its own time limit trips.
void beast_close_socket(ServerStream& stream);

}  // namespace dorv::net::server
