/*
 * Takes an accepted socket through the optional TLS handshake, the request loop and, when that
 * loop asks for it, an orderly shutdown.
 */
#include "net/server/serve_connection.h"

namespace dorv::net::server {

Task<void> serveConnection(std::shared_ptr<ServerCore> core, asio::ip::tcp::socket socket) {
  error_code ec;
  std::string remote = formatEndpoint(socket.remote_endpoint(ec));
  auto timeout = timing::scaled(core->options.requestTimeout);
  ServerStream stream = core->tls ? ServerStream::tls(std::move(socket), *core->tls)
                                  : ServerStream::plain(std::move(socket));
  // This gives `core` away, so the time-out and the TLS settings are read from it beforehand.
  auto conn = std::make_shared<Connection>(std::move(core), std::move(stream), std::move(remote));
  conn->stream.tcp().expires_after(timeout);
  if (co_await conn->stream.handshake()) co_return;
  if (co_await serveRequests(conn)) co_await conn->stream.shutdown(timeout);
}

}  // namespace dorv::net::server
