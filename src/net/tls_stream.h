#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "net/tcp_stream.h"

namespace boost::asio::ssl {
class context;
}

namespace dorv::net {

// How a TLS client checks its peer.
struct TlsOptions {
  // Server name for SNI and the certificate name check; empty: the dialled host.
  std::string serverName;
  // Trusted roots in PEM; empty: the system trust store.
  std::string rootsPem;
  // When set, replaces the chain and name checks: it receives the peer's leaf certificate
  // (DER) after the handshake and refuses the connection by returning an error. Pinned
  // certificates use this.
  std::function<Error(ByteView leafDer)> verifyPeer;
  bool tls13Only = false;
};

// A TLS connection, either side, as a Stream.
class TlsStream : public Stream {
 public:
  struct Impl;
  explicit TlsStream(std::shared_ptr<Impl> impl);
  ~TlsStream() override;

  Task<Result<size_t>> readSome(std::span<uint8_t> buf) override;
  Task<Error> write(ByteView data) override;
  void close() override;
  std::string localAddress() const override;
  std::string remoteAddress() const override;

 private:
  std::shared_ptr<Impl> impl_;
};

// Runs the TLS client handshake over `tcp` (which it takes over) until `ctx` ends.
Task<Result<std::unique_ptr<TlsStream>>> tlsClient(Context ctx, std::unique_ptr<TcpStream> tcp,
                                                   std::string host, TlsOptions options);

// A server context with one certificate and its key (PEM), TLS 1.3 only, client certificates
// neither asked for nor checked.
Result<std::shared_ptr<asio::ssl::context>> tls13Server(std::string_view certPem,
                                                        std::string_view keyPem);

// Runs the TLS server handshake over `tcp` (which it takes over) until `ctx` ends.
Task<Result<std::unique_ptr<TlsStream>>> tlsServer(Context ctx, std::unique_ptr<TcpStream> tcp,
                                                   std::shared_ptr<asio::ssl::context> context);

}  // namespace dorv::net
