/*
 * Accepts connections on a free local port and answers each in its own detached coroutine. The
 * accept loop passes the socket to the answering coroutine, which reads the request head, counts
 * it, and chooses the body and the announced length separately so that the two can disagree. The
 * loop also keeps each socket in a shared list, which holds a silent connection open until the
 * host is stopped. The mode is read once a request has arrived, so a test sets it before the
 * download starts.
 */
#pragma once

// A host on 127.0.0.1 serving one release file over plain HTTP, and misbehaving on request:
// the wrong bytes, a body past the 100 MiB limit, a connection cut halfway, or no answer at
// all. Runs on the test's executor.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/async.h"

namespace dorv::agent::update::testing {

class ReleaseHost {
 public:
  enum class Mode { serve, otherBytes, overLimit, cutHalfway, silent };

  // Port 0 lets the system pick a free port; url() reads back the one it chose.
  ReleaseHost(asio::any_io_executor ex, std::string body)
      : body_(std::move(body)), acceptor_(ex, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(ex, acceptLoop(), asio::detached);
  }
  ~ReleaseHost() { stop(); }

  // Closing the acceptor ends its pending accept with an error, which makes acceptLoop return. The
  // destructor may call this again after a test has, so errors are dropped.
  void stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& held : held_) held->close(ignored);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }

  Mode mode = Mode::serve;
  int requests = 0;

 private:
  Task<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto held = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
      held_.push_back(held);
      asio::co_spawn(acceptor_.get_executor(), answer(held), asio::detached);
    }
  }

  Task<void> answer(std::shared_ptr<asio::ip::tcp::socket> socket) {
    std::string request;
    auto [readErr, n] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(request), "\r\n\r\n",
                                                       asio::as_tuple(asio::use_awaitable));
    if (readErr) co_return;
    ++requests;
    if (mode == Mode::silent) co_return;  // held open, never answered
    const std::string body = mode == Mode::otherBytes ? body_ + " changed" : body_;
    // Over the limit means 100 * 1048576 + 1 bytes, one too many. Cut halfway announces twice the
    // body: 22 bytes for an 11-byte one, then closes after 11.
    const size_t announced = mode == Mode::overLimit ? 104857601 : mode == Mode::cutHalfway ? 2 * body.size() : body.size();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) +
                             "\r\nConnection: close\r\n\r\n";
    co_await write(*socket, head);
    if (mode == Mode::overLimit) {
      const std::string piece(1 << 20, 'z');
      for (size_t sent = 0; sent < announced; sent += piece.size()) {
        // A client that gives up early closes the connection; the failed write ends the loop
        // instead of pushing out the remaining pieces.
        if (!co_await write(*socket, piece)) break;
      }
    } else {
      co_await write(*socket, body);
    }
    boost::system::error_code ignored;
    socket->close(ignored);
  }

  static Task<bool> write(asio::ip::tcp::socket& socket, const std::string& bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  const std::string body_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> held_;
};

}  // namespace dorv::agent::update::testing
