/*
 * Serves one accepted socket over TLS: handshake, request loop, then a TLS shutdown if the loop
 * asks for one.
 */
#include <boost/beast/ssl.hpp>

#include "net/server/serve_connection.h"

namespace dorv::net::server {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

Task<void> serveTls(std::shared_ptr<ServerCore> core, asio::ip::tcp::socket socket) {
  error_code ec;
  std::string remote = formatEndpoint(socket.remote_endpoint(ec));
  auto timeout = timing::scaled(core->options.requestTimeout);
  auto& tls = *core->tls;
  auto conn = std::make_shared<Connection<TlsStream>>(
      std::move(core), TlsStream(beast::tcp_stream(std::move(socket)), tls), std::move(remote));
  // Without this limit a silent client could hold the handshake open indefinitely.
  beast::get_lowest_layer(conn->stream).expires_after(timeout);
  auto [hec] = co_await conn->stream.async_handshake(asio::ssl::stream_base::server, kAsTuple);
  if (hec) co_return;
  if (co_await serveRequests(conn)) {
    // The shutdown waits for the peer as well, so it gets a fresh limit.
    beast::get_lowest_layer(conn->stream).expires_after(timeout);
    co_await conn->stream.async_shutdown(kAsTuple);
  }
}

}  // namespace dorv::net::server
