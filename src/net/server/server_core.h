#pragma once

// Shared state of one HttpServer, seen by its accept loop and its connections. Internal to
// the server library.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "base/task_group.h"
#include "net/server/http_server.h"

namespace dorv::net::server {

struct ServerCore {
  ServerCore(asio::any_io_executor ex, ServerOptions opts, std::shared_ptr<const Router> r)
      : executor(ex), options(std::move(opts)), router(std::move(r)), acceptor(ex), tasks(ex, "http server") {}

  asio::any_io_executor executor;
  ServerOptions options;
  std::shared_ptr<const Router> router;
  std::shared_ptr<asio::ssl::context> tls;  // none: plain HTTP
  asio::ip::tcp::acceptor acceptor;
  // Ended at shutdown; every connection's context derives from it.
  Context ctx = Context::background().withCancel();
  // The accept loop, every connection and what a connection starts; joined at shutdown.
  TaskGroup tasks;

  size_t pending = 0;  // connections not yet upgraded to a WebSocket
  uint64_t nextId = 0;
  std::map<uint64_t, std::function<void()>> dropLive;  // connection id -> drop it at once
};

// Keeps a connection registered with its server for as long as it lives: counted as pending
// until upgraded, and reachable for a forced stop.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ServerCore> core, std::function<void()> drop);
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  void upgraded();
  ServerCore& core() { return *core_; }

 private:
  std::shared_ptr<ServerCore> core_;
  uint64_t id_;
  bool pending_ = true;
};

std::string formatEndpoint(const asio::ip::tcp::endpoint& endpoint);

// Serves one accepted connection, with TLS when the server has a certificate.
Task<void> serveConnection(std::shared_ptr<ServerCore> core, asio::ip::tcp::socket socket);

}  // namespace dorv::net::server
