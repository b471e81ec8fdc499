/*
 * Opens a listening TCP socket and hands accepted connections to background tasks.
 * HttpServer::listen parses the address, loads the TLS files if given and binds the socket;
 * connections are picked up once start() spawns the accept loop. The loop, the connections and the
 * HttpServerImpl share one ServerCore through shared_ptr, so a task still unwinding keeps its
 * state. Stopping closes the acceptor, cancels the shared context, then drops what is still
 * registered in dropLive.
 */
#include "net/server/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>

#include "base/log.h"
#include "net/server/server_core.h"

namespace dorv::net::server {

namespace {

using boost::system::error_code;
using asio::ip::tcp;

constexpr auto kDroppedEnd = std::chrono::seconds(1);

// Splits at the last colon, so "[::1]:8080" gives "[::1]" and "8080"; the brackets then go because
// make_address takes a bare address. An empty host, as in ":8080", becomes 0.0.0.0. Host names are
// not resolved, so "localhost:80" is an error.
Result<tcp::endpoint> parseListenAddress(const std::string& text) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return errorf("listen address {:?}: missing port", text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  unsigned port = 0;
  std::string_view portText = std::string_view(text).substr(colon + 1);
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first non-digit, so comparing `end` rejects "80x"; the range check
  // keeps the cast below from turning 65536 into 0. Port 0 passes and lets the system pick one.
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return errorf("listen address {:?}: bad port", text);
  }
  error_code aec;
  auto address = asio::ip::make_address(host, aec);
  if (aec) return errorf("listen address {:?}: {}", text, aec.message());
  return tcp::endpoint(address, static_cast<uint16_t>(port));
}

Result<std::shared_ptr<asio::ssl::context>> loadTls(const TlsFiles& files) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                   asio::ssl::context::no_tlsv1_1);
  error_code ec;
  tls->use_certificate_chain_file(files.certFile, ec);
  if (ec) return errorf("tls certificate {}: {}", files.certFile, ec.message());
  tls->use_private_key_file(files.keyFile, asio::ssl::context::pem, ec);
  if (ec) return errorf("tls key {}: {}", files.keyFile, ec.message());
  return tls;
}

class HttpServerImpl final : public HttpServer {
 public:
  explicit HttpServerImpl(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}

  ~HttpServerImpl() override {
    error_code ignored;
    core_->acceptor.close(ignored);
    core_->ctx.cancel();
    dropAll();
  }

  std::string address() const override {
    error_code ec;
    return formatEndpoint(core_->acceptor.local_endpoint(ec));
  }
  uint16_t port() const override {
    error_code ec;
    return core_->acceptor.local_endpoint(ec).port();
  }

  void start() override { core_->tasks.spawn("accept loop", acceptLoop(core_)); }

  Task<void> shutdown(timing::Duration grace) override {
    error_code ignored;
    core_->acceptor.close(ignored);
    core_->ctx.cancel();
    if (co_await joinWithin(grace)) co_return;
    log::warn("http server forcing connections closed", {{"count", core_->dropLive.size()}});
    dropAll();
    // Dropped connections finish on their next step; wait for them so nothing outlives us.
    (void)co_await joinWithin(kDroppedEnd);
  }

  size_t connectionCount() const override { return core_->dropLive.size(); }

 private:
  // True when every task of the server ended within `limit` (nominal).
  Task<bool> joinWithin(timing::Duration limit) {
    using namespace asio::experimental::awaitable_operators;
    // `||` ends with the first of the two and cancels the other; index 0 is the join. The sleep
    // takes the background context because shutdown has already cancelled the server's own.
    auto ended = co_await (core_->tasks.join() || sleepFor(Context::background(), limit));
    co_return ended.index() == 0;
  }

  void dropAll() {
    auto live = core_->dropLive;  // a drop may end a connection and edit the map
    for (auto& [id, drop] : live) drop();
  }

  // Static and given the core by value, so the loop does not depend on the HttpServerImpl still
  // existing when it resumes.
  static Task<void> acceptLoop(std::shared_ptr<ServerCore> core) {
    for (;;) {
      auto [ec, socket] = co_await core->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // An accept can succeed just before the acceptor is closed; the is_open test catches that,
      // and the new socket closes as it goes out of scope.
      if (ec == asio::error::operation_aborted || !core->acceptor.is_open()) co_return;
      if (ec) {
        log::warn("http server accept failed", {{"err", ec.message()}});
        continue;
      }
      // The refused peer gets a closed socket and no HTTP answer. With the default limit, a
      // connection accepted while `pending` is 256 ends here.
      if (core->pending >= core->options.maxPendingConnections) {
        log::warn("http server refused a connection: too many unauthenticated",
                  {{"limit", core->options.maxPendingConnections}});
        socket.close(ec);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      core->tasks.spawn("connection", serveConnection(core, std::move(socket)));
    }
  }

  std::shared_ptr<ServerCore> core_;
};

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::listen(asio::any_io_executor executor,
                                                       ServerOptions options,
                                                       std::shared_ptr<const Router> router) {
  auto endpoint = parseListenAddress(options.listen);
  if (!endpoint) return endpoint.error();
  // Copied before `options` is moved into the core.
  std::optional<TlsFiles> tlsFiles = options.tls;
  auto core = std::make_shared<ServerCore>(executor, std::move(options), std::move(router));
  if (tlsFiles) {
    auto tls = loadTls(*tlsFiles);
    if (!tls) return tls.error();
    core->tls = *tls;
  }
  error_code ec;
  auto& acceptor = core->acceptor;
  acceptor.open(endpoint->protocol(), ec);
  // Has to precede bind to take effect. Each step is skipped once `ec` is set, so the error
  // reported below is the first failure.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errorf("listen {}: {}", core->options.listen, ec.message());
  return std::unique_ptr<HttpServer>(new HttpServerImpl(std::move(core)));
}

}  // namespace dorv::net::server
