#include "net/tls_stream.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "net/socket_ops.h"

namespace dorv::net {

namespace ssl = asio::ssl;

struct TlsStream::Impl {
  Impl(ssl::stream<asio::ip::tcp::socket> s, std::shared_ptr<ssl::context> c)
      : context(std::move(c)), stream(std::move(s)) {}
  std::shared_ptr<ssl::context> context;  // outlives the stream that uses it
  ssl::stream<asio::ip::tcp::socket> stream;
  bool closed = false;
};

TlsStream::TlsStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::~TlsStream() { close(); }

Task<Result<size_t>> TlsStream::readSome(std::span<uint8_t> buf) {
  return underDeadline(readDeadline_, readSomeFrom(impl_->stream, buf, impl_->closed));
}

Task<Error> TlsStream::write(ByteView data) {
  return underDeadline(writeDeadline_, writeAllTo(impl_->stream, data, impl_->closed));
}

void TlsStream::close() {
  impl_->closed = true;
  boost::system::error_code ignored;
  auto& socket = impl_->stream.lowest_layer();
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

std::string TlsStream::localAddress() const {
  boost::system::error_code ec;
  auto ep = impl_->stream.lowest_layer().local_endpoint(ec);
  return ec ? "" : ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::string TlsStream::remoteAddress() const {
  boost::system::error_code ec;
  auto ep = impl_->stream.lowest_layer().remote_endpoint(ec);
  return ec ? "" : ep.address().to_string() + ":" + std::to_string(ep.port());
}

namespace {

Result<std::shared_ptr<ssl::context>> makeContext(const TlsOptions& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::no_sslv2 | ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1,
                   ec);
  if (options.tls13Only) SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  if (options.verifyPeer) {
    ctx->set_verify_mode(ssl::verify_none, ec);  // checked after the handshake instead
    return ctx;
  }
  if (options.rootsPem.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->add_certificate_authority(asio::buffer(options.rootsPem), ec);
  }
  if (ec) return Error::make("tls: trusted roots: " + ec.message());
  ctx->set_verify_mode(ssl::verify_peer, ec);
  return ctx;
}

// Loading the system trust store costs time and memory; every default client shares one.
Result<std::shared_ptr<ssl::context>> contextFor(const TlsOptions& options) {
  bool isDefault = !options.verifyPeer && options.rootsPem.empty() && !options.tls13Only;
  if (!isDefault) return makeContext(options);
  static std::mutex mu;
  static std::shared_ptr<ssl::context> shared;
  std::lock_guard lock(mu);
  if (!shared) {
    auto made = makeContext(options);
    if (!made) return made.error();
    shared = *made;
  }
  return shared;
}

bool isIpAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

Error checkLeaf(SSL* ssl, const TlsOptions& options) {
  X509* leaf = SSL_get1_peer_certificate(ssl);
  if (!leaf) return Error::make("tls: peer sent no certificate");
  unsigned char* der = nullptr;
  int n = i2d_X509(leaf, &der);
  X509_free(leaf);
  if (n <= 0) return Error::make("tls: peer certificate unreadable");
  Error err = options.verifyPeer(ByteView(der, static_cast<size_t>(n)));
  OPENSSL_free(der);
  return err;
}

// The handshake waits on the peer; an ending context closes the socket under it.
Task<Error> handshake(Context ctx, std::shared_ptr<TlsStream::Impl> impl,
                      ssl::stream_base::handshake_type side) {
  auto ex = co_await asio::this_coro::executor;
  std::weak_ptr<TlsStream::Impl> weak = impl;
  auto guard = ctx.onDone([ex, weak] {
    asio::post(ex, [weak] {
      boost::system::error_code ignored;
      if (auto i = weak.lock()) i->stream.lowest_layer().close(ignored);
    });
  });
  auto [ec] = co_await impl->stream.async_handshake(side, asio::as_tuple(asio::use_awaitable));
  if (ctx.done()) co_return Error::wrap("tls handshake", ctx.err());
  if (ec) co_return Error::make("tls handshake: " + ec.message(), ec.value());
  co_return Error();
}

}  // namespace

Task<Result<std::unique_ptr<TlsStream>>> tlsClient(Context ctx, std::unique_ptr<TcpStream> tcp,
                                                   std::string host, TlsOptions options) {
  auto context = contextFor(options);
  if (!context) co_return context.error();
  std::string name = options.serverName.empty() ? host : options.serverName;
  auto impl = std::make_shared<TlsStream::Impl>(
      ssl::stream<asio::ip::tcp::socket>(tcp->releaseSocket(), **context), *context);
  SSL* native = impl->stream.native_handle();
  if (!isIpAddress(name)) SSL_set_tlsext_host_name(native, name.c_str());
  if (!options.verifyPeer) impl->stream.set_verify_callback(ssl::host_name_verification(name));

  Error shaken = co_await handshake(ctx, impl, ssl::stream_base::client);
  if (shaken) co_return shaken;
  if (options.verifyPeer) {
    if (Error err = checkLeaf(native, options)) co_return err;
  }
  co_return std::make_unique<TlsStream>(std::move(impl));
}

Result<std::shared_ptr<ssl::context>> tls13Server(std::string_view certPem,
                                                   std::string_view keyPem) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_3_VERSION);
  boost::system::error_code ec;
  ctx->use_certificate(asio::buffer(certPem.data(), certPem.size()), ssl::context::pem, ec);
  if (ec) return Error::make("tls: certificate: " + ec.message());
  ctx->use_private_key(asio::buffer(keyPem.data(), keyPem.size()), ssl::context::pem, ec);
  if (ec) return Error::make("tls: private key: " + ec.message());
  ctx->set_verify_mode(ssl::verify_none, ec);
  return ctx;
}

Task<Result<std::unique_ptr<TlsStream>>> tlsServer(Context ctx, std::unique_ptr<TcpStream> tcp,
                                                   std::shared_ptr<ssl::context> context) {
  auto impl = std::make_shared<TlsStream::Impl>(
      ssl::stream<asio::ip::tcp::socket>(tcp->releaseSocket(), *context), context);
  Error shaken = co_await handshake(ctx, impl, ssl::stream_base::server);
  if (shaken) co_return shaken;
  co_return std::make_unique<TlsStream>(std::move(impl));
}

}  // namespace dorv::net
