#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "base/context.h"
#include "net/stream.h"

namespace dorv::net {

// A TCP connection as a Stream.
class TcpStream : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket);
  ~TcpStream() override;

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override;
  Task<Error> write(ByteView data) override;
  void close() override;
  // Ends this side's writing; the peer reads the end of the stream and may still answer.
  void closeWrite();
  std::string localAddress() const override;
  std::string remoteAddress() const override;

  // For layers that take the connection over (TLS).
  asio::ip::tcp::socket releaseSocket() { return std::move(socket_); }

 private:
  asio::ip::tcp::socket socket_;
  bool closed_ = false;
};

// Resolves `host` and connects to the first address that answers, until `ctx` ends.
Task<Result<std::unique_ptr<TcpStream>>> dialTcp(Context ctx, std::string host, std::string port);

}  // namespace dorv::net
