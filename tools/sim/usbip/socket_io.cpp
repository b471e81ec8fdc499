/*
 * Wraps Asio socket operations so that they return Error values and end within a time limit. Each
 * timed operation races a timer with ||, which cancels the loser and waits for it, so the caller's
 * buffer is no longer in use on return. socketError() maps the outcome to the shared stream
 * errors. awaitSignal() serves loops that use a timer as a wake-up.
 */
#include "sim/usbip/socket_io.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>


namespace dorv::usbipsim {

const Error kStreamEnded = Error::make("EOF");
const Error kStreamClosed = Error::make("use of closed network connection");
const Error kStreamTimeout = Error::make("i/o timeout");

using namespace asio::experimental::awaitable_operators;

namespace {


}  // namespace

Error socketError(const boost::system::error_code& ec) {
  if (!ec) return {};
  if (ec == asio::error::eof) return kStreamEnded;
  // Closing the socket aborts a pending operation, while one started afterwards finds a bad
  // descriptor; both mean closed here.
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return kStreamClosed;
  return Error::make(ec.message(), ec.value());
}

Task<bool> awaitSignal(asio::steady_timer& signal) {
  // The wait's own result is ignored, since a wake-up and a cancelled task both abort the timer.
  // Only the coroutine's cancellation state tells them apart.
  co_await signal.async_wait(kTuple);
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

// Without a limit the read may wait indefinitely. After a timeout, part of the data may already
// have left the stream, so a retry would not start at a message boundary.
template <class Socket>
Task<Error> readExact(Socket& s, std::span<uint8_t> buf, std::optional<timing::Duration> limit) {
  if (!limit) {
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf.data(), buf.size()), kTuple);
    co_return socketError(ec);
  }
  asio::steady_timer timer(s.get_executor(), *limit);
  // kTuple makes a failed read complete normally, so it ends the race at once; if it threw, ||
  // would go on waiting for the timer.
  auto r = co_await (asio::async_read(s, asio::buffer(buf.data(), buf.size()), kTuple) ||
                     timer.async_wait(kTuple));
  if (r.index() == 1) co_return kStreamTimeout;
  co_return socketError(std::get<0>(std::get<0>(r)));
}

template <class Socket>
Task<Error> writeAll(Socket& s, ByteView data, timing::Duration limit) {
  asio::steady_timer timer(s.get_executor(), limit);
  auto r = co_await (asio::async_write(s, asio::buffer(data.data(), data.size()), kTuple) ||
                     timer.async_wait(kTuple));
  // The peer may have received part of the data by now.
  if (r.index() == 1) co_return kStreamTimeout;
  co_return socketError(std::get<0>(std::get<0>(r)));
}

// The template bodies are only in this file, so another socket type needs its own instantiation
// here to link.
template Task<Error> readExact(Tcp::socket&, std::span<uint8_t>, std::optional<timing::Duration>);
template Task<Error> readExact(Local::socket&, std::span<uint8_t>, std::optional<timing::Duration>);
template Task<Error> writeAll(Tcp::socket&, ByteView, timing::Duration);
template Task<Error> writeAll(Local::socket&, ByteView, timing::Duration);

Task<Result<Tcp::socket>> dialTcp(asio::any_io_executor ex, const std::string& host, uint16_t port,
                                  timing::Duration limit) {
  boost::system::error_code ec;
  // Only numeric addresses are parsed; a host name such as "localhost" is an error, not a lookup.
  auto address = asio::ip::make_address(host, ec);
  if (ec) co_return errorf("bad address {}: {}", host, ec.message());
  Tcp::socket sock(ex);
  asio::steady_timer timer(ex, limit);
  auto r = co_await (sock.async_connect(Tcp::endpoint(address, port), kTuple) || timer.async_wait(kTuple));
  if (r.index() == 1) co_return kStreamTimeout;
  if (auto err = socketError(std::get<0>(std::get<0>(r)))) co_return err;
  // A failure here is ignored, because the connection works without the option.
  sock.set_option(Tcp::no_delay(true), ec);
  co_return std::move(sock);
}

}  // namespace dorv::usbipsim
