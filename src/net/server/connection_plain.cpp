/*
 * Serves one accepted socket without TLS, running the request loop directly on the TCP stream.
 */
#include "net/server/serve_connection.h"

namespace dorv::net::server {

Task<void> servePlain(std::shared_ptr<ServerCore> core, asio::ip::tcp::socket socket) {
  error_code ec;
  std::string remote = formatEndpoint(socket.remote_endpoint(ec));
  auto conn = std::make_shared<Connection<beast::tcp_stream>>(
      std::move(core), beast::tcp_stream(std::move(socket)), std::move(remote));
  if (co_await serveRequests(conn)) {
    // Closes only the sending side, so the peer sees the end after the last bytes sent.
    conn->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }
}

}  // namespace dorv::net::server
