/*
 * Wraps a connected socket as a stream and maps asio's error codes to the program's own errors.
 * Reads and writes hand the socket, the closed flag and the matching deadline to common helpers.
 * Dialling resolves the name, connects, and only then builds the stream, so a dialled stream
 * starts out connected.
 */
#include "net/tcp_stream.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/with_context.h"
#include "net/socket_ops.h"

namespace dorv::net {

// Closing our own socket surfaces in a pending operation as an abort or a bad descriptor, so these
// count as kClosed. With `closed` set, even an eof gives kClosed.
Error streamError(const boost::system::error_code& ec, bool closed) {
  if (closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
    return kClosed;
  }
  // A TLS peer that drops the connection without its closing alert gives stream_truncated, which
  // is reported as a plain end.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return kEOF;
  return Error::make(ec.message(), ec.value());
}

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

TcpStream::~TcpStream() { close(); }

Task<Result<size_t>> TcpStream::readSome(std::span<uint8_t> buf) {
  return underDeadline(readDeadline_, readSomeFrom(socket_, buf, closed_));
}

Task<Error> TcpStream::write(ByteView data) {
  return underDeadline(writeDeadline_, writeAllTo(socket_, data, closed_));
}

void TcpStream::close() {
  closed_ = true;
  boost::system::error_code ignored;
  // Errors are ignored, so the destructor may call this again after an explicit close.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void TcpStream::closeWrite() {
  boost::system::error_code ignored;
  // `closed_` stays false here, so reads still report what the peer sends.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

namespace {
std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  auto addr = ep.address();
  // Brackets keep an IPv6 address's colons apart from the port: ::1 and 80 give [::1]:80.
  std::string host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  return host + ":" + std::to_string(ep.port());
}
}  // namespace

std::string TcpStream::localAddress() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? "" : endpointText(ep);
}

std::string TcpStream::remoteAddress() const {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  return ec ? "" : endpointText(ep);
}

namespace {
Task<Result<asio::ip::tcp::socket>> connectTo(std::string host, std::string port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Error::make(fmt::format("dial tcp {}:{}: {}", host, port, rec.message()), rec.value());
  asio::ip::tcp::socket socket(ex);
  auto [cec, ep] =
      co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec) co_return Error::make(fmt::format("dial tcp {}:{}: {}", host, port, cec.message()), cec.value());
  co_return std::move(socket);
}
}  // namespace

Task<Result<std::unique_ptr<TcpStream>>> dialTcp(Context ctx, std::string host, std::string port) {
  auto r = co_await withContext(ctx, connectTo(std::move(host), std::move(port)));
  // Two results are nested: the outer error comes from withContext, the inner one from resolving
  // or connecting.
  if (!r) co_return r.error();
  if (!r->ok()) co_return r->error();
  co_return std::make_unique<TcpStream>(std::move(r->value()));
}

}  // namespace dorv::net
