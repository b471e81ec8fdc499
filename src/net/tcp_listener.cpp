/*
 * Opens a listening TCP socket and hands out each accepted connection as a TcpStream. A listener
 * object exists only once open, bind and listen have all worked; afterwards accept and close
 * coordinate through `closed_`.
 */
#include "net/tcp_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>

namespace dorv::net {

using asio::ip::tcp;

Result<std::unique_ptr<TcpListener>> TcpListener::listen(asio::any_io_executor ex,
                                                          const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  // `host` must be a numeric address; no name lookup happens here.
  if (ec) return Error::make(fmt::format("listen tcp {}: {}", host, ec.message()), ec.value());
  tcp::acceptor acceptor(ex);
  tcp::endpoint at(address, port);
  acceptor.open(at.protocol(), ec);
  // Each step runs only if the last one worked, so `ec` keeps the first failure.
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error::make(fmt::format("listen tcp {}:{}: {}", host, port, ec.message()), ec.value());
  }
  uint16_t bound = acceptor.local_endpoint(ec).port();
  return std::unique_ptr<TcpListener>(new TcpListener(std::move(acceptor), bound));
}

TcpListener::~TcpListener() { close(); }

Task<Result<std::unique_ptr<TcpStream>>> TcpListener::accept() {
  if (closed_) co_return kClosed;
  auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
  // Checked again because close may have run during the wait; a socket accepted meanwhile is then
  // discarded.
  if (closed_ || ec == asio::error::operation_aborted) co_return kClosed;
  if (ec) co_return Error::make(fmt::format("accept: {}", ec.message()), ec.value());
  co_return std::make_unique<TcpStream>(std::move(socket));
}

void TcpListener::close() {
  closed_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace dorv::net
