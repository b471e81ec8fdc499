#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/result.h"
#include "base/timing.h"
#include "net/server/router.h"

namespace dorv::net::server {

struct TlsFiles {
  std::string certFile;  // PEM certificate chain
  std::string keyFile;   // PEM private key
};

struct ServerOptions {
  std::string listen = "127.0.0.1:0";  // "host:port"; "[::1]:0" for IPv6
  std::optional<TlsFiles> tls;         // none: plain HTTP

  size_t maxHeaderBytes = 16 * 1024;
  size_t maxBodyBytes = 1 << 20;
  size_t wsReadLimit = 1 << 20;  // per message, until a handler sets its own
  // Connections that have not yet been upgraded to a WebSocket; more are dropped on accept, so
  // unauthenticated clients cannot exhaust the server.
  size_t maxPendingConnections = 256;

  // Nominal durations, taken through timing::scaled.
  timing::Duration requestTimeout = std::chrono::seconds(15);  // TLS handshake, header and body
  timing::Duration idleTimeout = std::chrono::seconds(60);     // keep-alive wait between requests
  timing::Duration wsIdleTimeout = std::chrono::seconds(60);   // silence before a ping, then a drop
  timing::Duration wsWriteTimeout = std::chrono::seconds(30);  // one send
};

// An HTTP/1.1 and WebSocket server on one address. All of its work runs on the executor given
// to `listen`, which must be single-threaded (an io_context run by one thread).
class HttpServer {
 public:
  virtual ~HttpServer() = default;

  static Result<std::unique_ptr<HttpServer>> listen(asio::any_io_executor executor,
                                                    ServerOptions options,
                                                    std::shared_ptr<const Router> router);

  // The bound address ("127.0.0.1:41234") and port.
  virtual std::string address() const = 0;
  virtual uint16_t port() const = 0;

  // Starts accepting in the background.
  virtual void start() = 0;
  // Stops accepting, ends every connection's context (WebSockets are closed with 1001), waits
  // up to `grace` (nominal) for the connections to finish, then drops the rest.
  virtual Task<void> shutdown(timing::Duration grace) = 0;

  virtual size_t connectionCount() const = 0;
};

}  // namespace dorv::net::server
