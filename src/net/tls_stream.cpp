#include "net/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "base/async_mutex.h"
#include "base/offload.h"
#include "net/socket_ops.h"
#include "net/system_roots.h"

namespace dorv::net {

namespace ssl = asio::ssl;

namespace {

// Encrypted bytes held on each side of OpenSSL: a 256 KiB write and its records' headers leave
// in one send, and a read takes in as many records as arrived. asio's own TLS stream holds one
// record, which costs a system call and a round through the scheduler per 16 KiB.
constexpr size_t kWireBuffer = 288 * 1024;

}  // namespace

struct TlsStream::Impl {
  Impl(asio::ip::tcp::socket s, std::shared_ptr<ssl::context> c)
      : context(std::move(c)), socket(std::move(s)), sending(socket.get_executor()) {
    ssl = SSL_new(context->native_handle());
    BIO* inner = nullptr;
    BIO_new_bio_pair(&inner, kWireBuffer, &wire, kWireBuffer);
    SSL_set_bio(ssl, inner, inner);
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  ~Impl() {
    SSL_free(ssl);  // and the inner end of the pair
    BIO_free(wire);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  std::shared_ptr<ssl::context> context;  // outlives the connection that uses it
  asio::ip::tcp::socket socket;
  SSL* ssl = nullptr;
  BIO* wire = nullptr;  // the socket's end of the pair: records to send, records received
  // Held while records go out: the writer's, and the answers a read produces (a key update).
  LocalAsyncMutex sending;
  bool closed = false;
};

namespace {

using Impl = TlsStream::Impl;

// OpenSSL's reason for the last failure.
std::string sslReason(int why) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code != 0) return ERR_reason_error_string(code) ? ERR_reason_error_string(code) : "error";
  return why == SSL_ERROR_SYSCALL ? "unexpected end of the connection" : "error " + std::to_string(why);
}

// Sends every record OpenSSL has produced; the caller holds `sending`.
Task<Error> flush(Impl& t) {
  for (;;) {
    char* data = nullptr;
    const int n = BIO_nread0(t.wire, &data);
    if (n <= 0) co_return Error();
    auto [ec, sent] = co_await asio::async_write(t.socket, asio::buffer(data, static_cast<size_t>(n)),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) co_return streamError(ec, t.closed);
    BIO_nread(t.wire, &data, static_cast<int>(sent));
  }
}

// Sends what a read or the handshake produced, unless a write is sending already: that one
// sends everything pending before it lets go.
Task<Error> flushUnlessSending(Impl& t) {
  if (BIO_ctrl_pending(t.wire) == 0) co_return Error();
  auto turn = t.sending.tryLock();
  if (!turn.owns()) co_return Error();
  co_return co_await flush(t);
}

// Reads what arrived on the socket straight into the pair.
Task<Error> fill(Impl& t) {
  char* room = nullptr;
  const int space = BIO_nwrite0(t.wire, &room);
  if (space <= 0) co_return Error::make("tls: a record larger than the buffer");
  auto [ec, n] = co_await t.socket.async_read_some(asio::buffer(room, static_cast<size_t>(space)),
                                                  asio::as_tuple(asio::use_awaitable));
  if (n > 0) {
    BIO_nwrite(t.wire, &room, static_cast<int>(n));
    co_return Error();
  }
  co_return streamError(ec ? ec : asio::error::eof, t.closed);
}

// As much as fits of what already arrived, waiting only when nothing did: one call takes many
// records, not one.
Task<Result<size_t>> readRecords(std::shared_ptr<Impl> t, std::span<uint8_t> buf) {
  size_t total = 0;
  for (;;) {
    if (t->closed) co_return kClosed;
    size_t got = 0;
    ERR_clear_error();
    const int ok = SSL_read_ex(t->ssl, buf.data() + total, buf.size() - total, &got);
    const int why = ok ? SSL_ERROR_NONE : SSL_get_error(t->ssl, ok);
    total += got;
    if (ok && total < buf.size()) continue;
    const bool going = why == SSL_ERROR_NONE || why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE;
    const std::string failure = going || why == SSL_ERROR_ZERO_RETURN ? "" : sslReason(why);
    Error answered = co_await flushUnlessSending(*t);
    // What came before an end or a failure is handed out first; the next read meets it again.
    if (total > 0) co_return total;
    if (answered) co_return answered;
    if (why == SSL_ERROR_ZERO_RETURN) co_return kEOF;
    if (!failure.empty()) co_return Error::make("tls read: " + failure);
    Error err;
    if (why == SSL_ERROR_WANT_WRITE) {
      // An answer did not fit beside a write's records: it goes out once they have.
      auto turn = co_await t->sending.lock();
      if (!turn.owns()) co_return kClosed;
      err = co_await flush(*t);
    } else {
      err = co_await fill(*t);
    }
    if (err) co_return err;
  }
}

Task<Error> writeRecords(std::shared_ptr<Impl> t, ByteView data) {
  if (t->closed) co_return kClosed;
  auto turn = co_await t->sending.lock();
  if (!turn.owns()) co_return kClosed;
  while (!data.empty()) {
    // Records until the pair is full (OpenSSL hands back one record per call), then one send.
    for (;;) {
      size_t wrote = 0;
      ERR_clear_error();
      const int ok = SSL_write_ex(t->ssl, data.data(), data.size(), &wrote);
      if (!ok) {
        const int why = SSL_get_error(t->ssl, ok);
        if (why == SSL_ERROR_WANT_WRITE) break;
        co_return Error::make("tls write: " + sslReason(why));
      }
      data = data.subspan(wrote);
      if (data.empty()) break;
    }
    Error err = co_await flush(*t);
    if (err) co_return err;
  }
  co_return Error();
}

}  // namespace

TlsStream::TlsStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::~TlsStream() { close(); }

Task<Result<size_t>> TlsStream::readSome(std::span<uint8_t> buf) {
  return underDeadline(readDeadline_, readRecords(impl_, buf));
}

Task<Error> TlsStream::write(ByteView data) {
  return underDeadline(writeDeadline_, writeRecords(impl_, data));
}

void TlsStream::close() {
  impl_->closed = true;
  boost::system::error_code ignored;
  impl_->socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  impl_->socket.close(ignored);
}

std::string TlsStream::localAddress() const {
  boost::system::error_code ec;
  auto ep = impl_->socket.local_endpoint(ec);
  return ec ? "" : ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::string TlsStream::remoteAddress() const {
  boost::system::error_code ec;
  auto ep = impl_->socket.remote_endpoint(ec);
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
    if (!ec) addSystemRoots(SSL_CTX_get_cert_store(ctx->native_handle()));
  } else {
    ctx->add_certificate_authority(asio::buffer(options.rootsPem), ec);
  }
  if (ec) return Error::make("tls: trusted roots: " + ec.message());
  ctx->set_verify_mode(ssl::verify_peer, ec);
  return ctx;
}

// Loading the system trust store costs time and memory; every default client shares one. It
// is loaded on a thread of its own, not the caller's I/O thread, and outside the lock: two first
// dials may each load one, and one is kept.
Task<Result<std::shared_ptr<ssl::context>>> contextFor(const Context& ctx, const TlsOptions& options) {
  const bool isDefault = !options.verifyPeer && options.rootsPem.empty() && !options.tls13Only;
  if (!isDefault) co_return makeContext(options);
  static std::mutex mu;
  static std::shared_ptr<ssl::context> shared;
  {
    std::lock_guard lock(mu);
    if (shared) co_return shared;
  }
  auto load = [options] { return makeContext(options); };
  auto made = co_await offloadWhile(Lane::Platform, ctx, std::move(load));
  if (!made) co_return Error::wrap("tls: trusted roots", ctx.err());
  if (!*made) co_return made->error();
  std::lock_guard lock(mu);
  if (!shared) shared = **made;
  co_return shared;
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
Task<Error> handshake(Context ctx, std::shared_ptr<Impl> impl) {
  auto ex = co_await asio::this_coro::executor;
  std::weak_ptr<Impl> weak = impl;
  auto guard = ctx.onDone([ex, weak] {
    asio::post(ex, [weak] {
      boost::system::error_code ignored;
      if (auto i = weak.lock()) i->socket.close(ignored);
    });
  });
  for (;;) {
    ERR_clear_error();
    const int ok = SSL_do_handshake(impl->ssl);
    const int why = ok == 1 ? SSL_ERROR_NONE : SSL_get_error(impl->ssl, ok);
    const bool going = why == SSL_ERROR_NONE || why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE;
    const std::string reason = going ? "" : sslReason(why);
    // Our next messages, or the alert that tells the peer why we give up.
    Error err = co_await flushUnlessSending(*impl);
    if (!err && why == SSL_ERROR_WANT_READ) err = co_await fill(*impl);
    if (ctx.done()) co_return Error::wrap("tls handshake", ctx.err());
    if (!reason.empty()) co_return Error::make("tls handshake: " + reason);
    if (err) co_return Error::wrap("tls handshake", err);
    if (why == SSL_ERROR_NONE) co_return Error();
  }
}

// Makes the connection's TLS state over `tcp`, which it takes over.
std::shared_ptr<Impl> over(std::unique_ptr<TcpStream> tcp, std::shared_ptr<ssl::context> context) {
  return std::make_shared<Impl>(tcp->releaseSocket(), std::move(context));
}

}  // namespace

Task<Result<std::unique_ptr<TlsStream>>> tlsClient(Context ctx, std::unique_ptr<TcpStream> tcp,
                                                   std::string host, TlsOptions options) {
  auto context = co_await contextFor(ctx, options);
  if (!context) co_return context.error();
  std::string name = options.serverName.empty() ? host : options.serverName;
  auto impl = over(std::move(tcp), *context);
  SSL* native = impl->ssl;
  SSL_set_connect_state(native);
  if (!isIpAddress(name)) SSL_set_tlsext_host_name(native, name.c_str());
  if (!options.verifyPeer) {
    // Checked with the chain during the handshake (the context asks for the peer's chain).
    X509_VERIFY_PARAM* check = SSL_get0_param(native);
    if (isIpAddress(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(check, name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(check, name.c_str(), 0);
    }
  }

  Error shaken = co_await handshake(ctx, impl);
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
  auto impl = over(std::move(tcp), std::move(context));
  SSL_set_accept_state(impl->ssl);
  Error shaken = co_await handshake(ctx, impl);
  if (shaken) co_return shaken;
  co_return std::make_unique<TlsStream>(std::move(impl));
}

}  // namespace dorv::net
