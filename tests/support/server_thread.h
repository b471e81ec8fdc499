#pragma once

// Runs an HttpServer on a thread of its own so tests can drive it with blocking clients.
// The server's own tests give it a router; the dorv-server fixture builds its hub on the
// thread's executor first and starts it after.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <thread>

#include "net/server/http_server.h"

namespace dorv::testing {

class ServerThread {
 public:
  ServerThread(std::shared_ptr<const net::server::Router> router,
               net::server::ServerOptions options = {}) {
    start(std::move(router), std::move(options));
  }
  // Not started: call start() once the routes' state is built on io().
  ServerThread() = default;
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  ~ServerThread() { stop(std::chrono::seconds(1)); }

  void start(std::shared_ptr<const net::server::Router> router, net::server::ServerOptions options) {
    auto server = net::server::HttpServer::listen(io_.get_executor(), std::move(options), std::move(router));
    if (!server) {
      ADD_FAILURE() << server.error().message();
      return;
    }
    server_ = std::move(*server);
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }

  // Shuts the server down with `grace` (nominal) and waits for it.
  void stop(timing::Duration grace) {
    if (!server_) return;
    asio::co_spawn(io_, server_->shutdown(grace), asio::use_future).get();
    io_.stop();
    thread_.join();
    server_.reset();
  }

  uint16_t port() const { return server_->port(); }
  // Asked on the server's own thread, which owns the count.
  size_t connections() {
    auto ask = [this]() -> Task<size_t> { co_return server_->connectionCount(); };
    return asio::co_spawn(io_, ask(), asio::use_future).get();
  }
  net::server::HttpServer& server() { return *server_; }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<net::server::HttpServer> server_;
  std::thread thread_;
};

}  // namespace dorv::testing
