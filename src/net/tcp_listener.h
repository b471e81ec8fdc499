#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "base/async.h"
#include "net/tcp_stream.h"

namespace dorv::net {

// A listening TCP socket. `close` may be called from any task of its executor; a pending and
// every later `accept` then fail with kClosed.
class TcpListener {
 public:
  // Port 0 takes a free port.
  static Result<std::unique_ptr<TcpListener>> listen(asio::any_io_executor ex,
                                                      const std::string& host, uint16_t port);
  ~TcpListener();

  Task<Result<std::unique_ptr<TcpStream>>> accept();
  void close();
  uint16_t port() const { return port_; }

 private:
  TcpListener(asio::ip::tcp::acceptor acceptor, uint16_t port)
      : acceptor_(std::move(acceptor)), port_(port) {}

  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_;
  bool closed_ = false;
};

}  // namespace dorv::net
