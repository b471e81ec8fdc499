#pragma once

// One accepted connection, plain or TLS: HTTP/1.1 requests with keep-alive, then optionally a
// WebSocket. Instantiated once per stream type (connection_plain.cpp, connection_tls.cpp) so
// the Beast templates stay in those two files.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <exception>

#include "base/log.h"
#include "net/server/server_core.h"

namespace dorv::net::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;

inline constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

Error wsError(const error_code& ec);

// The connection's stream and its registration; shared by the HTTP loop and the WebSocket.
template <class S>
struct Connection {
  Connection(std::shared_ptr<ServerCore> core, S s, std::string remote)
      : stream(std::move(s)),
        remoteAddress(std::move(remote)),
        ctx(core->ctx.withCancel()),
        slot(std::move(core), [this] { drop(); }) {}
  // Whatever still watches the connection's context learns that it has gone.
  ~Connection() { ctx.cancel(); }

  void drop() {
    error_code ignored;
    beast::get_lowest_layer(stream).socket().close(ignored);
  }
  ServerCore& core() { return slot.core(); }

  S stream;
  std::string remoteAddress;
  Context ctx;
  ConnectionSlot slot;
};

template <class S>
class WebSocketImpl final : public WebSocket,
                            public std::enable_shared_from_this<WebSocketImpl<S>> {
 public:
  explicit WebSocketImpl(std::shared_ptr<Connection<S>> conn)
      : conn_(std::move(conn)),
        ws_(conn_->stream),
        writeLock_(conn_->core().executor, 1),
        watchdog_(conn_->core().executor) {
    const ServerOptions& o = conn_->core().options;
    beast::get_lowest_layer(conn_->stream).expires_never();
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = timing::scaled(o.requestTimeout);
    timeouts.idle_timeout = timing::scaled(o.wsIdleTimeout);
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(o.wsReadLimit);
    // Whole messages in one write: Beast's default cuts them into 4 KiB frames, a system call
    // each, which stream piping pays for on every message.
    ws_.auto_fragment(false);
  }

  Task<Error> accept(const http::request<http::string_body>& request) {
    auto [ec] = co_await ws_.async_accept(request, kAsTuple);
    if (ec) co_return wsError(ec);
    open_ = true;
    // The server's shutdown closes the socket with "going away"; a pending read then ends.
    std::weak_ptr<WebSocketImpl> weak = this->shared_from_this();
    auto executor = conn_->core().executor;
    // Built in place: the subscription is not moved.
    shutdownWatch_.reset(new Context::Subscription(conn_->ctx.onDone([weak, executor] {
      asio::post(executor, [weak, executor] {
        if (auto self = weak.lock()) {
          asio::co_spawn(executor, self->closeOnShutdown(self), asio::detached);
        }
      });
    })));
    co_return Error();
  }

  using WebSocket::read;
  Task<Error> read(WsMessage& into) override {
    into.data.clear();
    auto buffer = asio::dynamic_buffer(into.data);
    auto [ec, n] = co_await ws_.async_read(buffer, kAsTuple);
    if (ec) {
      noteFailure(ec);
      co_return wsError(ec);
    }
    into.binary = ws_.got_binary();
    co_return Error();
  }

  Task<Error> send(std::string_view data, bool binary) override {
    if (!open_) co_return kWsClosed;
    co_await lock();
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), kAsTuple);
    unlock();
    if (ec) {
      noteFailure(ec);
      co_return wsError(ec);
    }
    co_return Error();
  }

  Task<Error> ping(std::string_view payload) override {
    if (!open_) co_return kWsClosed;
    co_await lock();
    websocket::ping_data data;
    data.assign(payload.data(), std::min<size_t>(payload.size(), data.max_size()));
    auto [ec] = co_await ws_.async_ping(data, kAsTuple);
    unlock();
    if (ec) co_return wsError(ec);
    co_return Error();
  }

  Task<Error> close(uint16_t code, std::string_view reason) override {
    if (!open_) co_return Error();
    open_ = false;
    co_await lock();
    websocket::close_reason why(code);
    why.reason.assign(reason.data(), std::min<size_t>(reason.size(), why.reason.max_size()));
    auto [ec] = co_await ws_.async_close(why, kAsTuple);
    unlock();
    if (ec && ec != websocket::error::closed) co_return wsError(ec);
    co_return Error();
  }

  void abort() override {
    open_ = false;
    conn_->drop();
  }

  void setReadLimit(size_t bytes) override { ws_.read_message_max(bytes); }
  uint16_t closeCode() const override { return ws_.reason().code; }
  bool isOpen() const override { return open_ && ws_.is_open(); }
  std::string remoteAddress() const override { return conn_->remoteAddress; }

 private:
  static Task<void> closeOnShutdown(std::shared_ptr<WebSocketImpl> self) {
    co_await self->close(kCloseGoingAway, "server shutting down");
  }

  // Sends are serialised: a channel with room for one acts as the lock. Holding it is what
  // the write watchdog watches.
  Task<void> lock() {
    co_await writeLock_.async_send(error_code(), asio::use_awaitable);
    watchWrite();
  }
  void unlock() {
    writing_ = false;
    writeLock_.try_receive([](error_code) {});
  }

  // Drops the connection when one write takes longer than the write time-out, so a peer
  // that stops reading cannot hold a sender for ever. One timer serves all writes: it wakes
  // at the oldest deadline it knows and follows the current write's, instead of a timer per
  // message on a stream that sends thousands a second.
  void watchWrite() {
    writing_ = true;
    writeDeadline_ = timing::Clock::now() + timing::scaled(conn_->core().options.wsWriteTimeout);
    if (!watchdogArmed_) armWatchdog();
  }

  void armWatchdog() {
    watchdogArmed_ = true;
    watchdog_.expires_at(writeDeadline_);
    watchdog_.async_wait([weak = this->weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      self->watchdogArmed_ = false;
      if (ec || !self->writing_) return;
      if (timing::Clock::now() >= self->writeDeadline_) {
        self->conn_->drop();
      } else {
        self->armWatchdog();
      }
    });
  }

  void noteFailure(const error_code&) { open_ = false; }

  std::shared_ptr<Connection<S>> conn_;
  websocket::stream<S&> ws_;
  asio::experimental::channel<void(error_code)> writeLock_;
  asio::steady_timer watchdog_;
  timing::Clock::time_point writeDeadline_;
  bool writing_ = false;
  bool watchdogArmed_ = false;
  std::unique_ptr<Context::Subscription> shutdownWatch_;
  bool open_ = false;
};

template <class S>
class UpgradeImpl final : public Upgrade {
 public:
  UpgradeImpl(std::shared_ptr<Connection<S>> conn, http::request<http::string_body> request)
      : conn_(std::move(conn)), request_(std::move(request)) {}

  Task<Result<std::shared_ptr<WebSocket>>> accept() override {
    if (accepted_ || refusal_) co_return errorf("websocket: upgrade already answered");
    auto ws = std::make_shared<WebSocketImpl<S>>(conn_);
    if (Error err = co_await ws->accept(request_)) co_return err;
    accepted_ = ws;
    conn_->slot.upgraded();
    co_return std::shared_ptr<WebSocket>(ws);
  }

  void refuse(Response response) override {
    if (!accepted_) refusal_ = std::move(response);
  }

  std::shared_ptr<WebSocket> accepted() const { return accepted_; }
  std::optional<Response>& refusal() { return refusal_; }

 private:
  std::shared_ptr<Connection<S>> conn_;
  http::request<http::string_body> request_;
  std::shared_ptr<WebSocket> accepted_;
  std::optional<Response> refusal_;
};

Request toRequest(const http::request<http::string_body>& in, const std::string& remote,
                  const Context& ctx);
int statusForReadError(const error_code& ec);

template <class S>
Task<error_code> writeResponse(S& stream, Response response, unsigned version, bool keepAlive) {
  auto fill = [&](auto& res) {
    res.version(version);
    res.result(static_cast<unsigned>(response.status));
    res.set(http::field::content_type, response.contentType);
    for (const auto& [key, value] : response.headers) res.set(key, value);
    res.keep_alive(keepAlive);
  };
  if (!response.filePath.empty()) {
    http::response<http::file_body> res;
    error_code ec;
    res.body().open(response.filePath.c_str(), beast::file_mode::scan, ec);
    if (!ec) {
      fill(res);
      res.prepare_payload();
      auto [wec, n] = co_await http::async_write(stream, res, kAsTuple);
      co_return wec;
    }
    response = Response::text(404, "404 page not found\n");
  }
  http::response<http::string_body> res;
  fill(res);
  res.body() = std::move(response.body);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, kAsTuple);
  co_return ec;
}

template <class S>
Task<void> runUpgrade(std::shared_ptr<Connection<S>> conn, http::request<http::string_body> in) {
  Request request = toRequest(in, conn->remoteAddress, conn->ctx);
  unsigned version = in.version();
  UpgradeImpl<S> upgrade(conn, std::move(in));
  try {
    co_await conn->core().router->upgrade(request, upgrade);
  } catch (const std::exception& e) {
    log::error("websocket handler failed", {{"path", request.path}, {"err", e.what()}});
    if (!upgrade.accepted()) upgrade.refuse(Response::text(500, "internal error\n"));
  }
  if (auto ws = upgrade.accepted()) {
    co_await ws->close(kCloseNormal, "");
    co_return;
  }
  Response refusal = upgrade.refusal().value_or(Response::text(400, "websocket upgrade refused\n"));
  beast::get_lowest_layer(conn->stream).expires_after(timing::scaled(conn->core().options.requestTimeout));
  co_await writeResponse(conn->stream, std::move(refusal), version, false);
}

// Serves requests until the peer stops, a limit trips or the server shuts down. Returns
// true when the stream should be shut down politely (not after an upgrade or a drop).
template <class S>
Task<bool> serveRequests(std::shared_ptr<Connection<S>> conn) {
  const ServerOptions& options = conn->core().options;
  auto& lowest = beast::get_lowest_layer(conn->stream);
  // While waiting for the next request, a shutdown drops the connection at once.
  auto idle = std::make_shared<bool>(true);
  auto idleDrop = conn->ctx.onDone([weak = std::weak_ptr<Connection<S>>(conn), idle,
                                    executor = conn->core().executor] {
    asio::post(executor, [weak, idle] {
      if (auto c = weak.lock(); c && *idle) c->drop();
    });
  });
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    if (conn->ctx.done()) co_return true;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(options.maxHeaderBytes));
    parser.body_limit(options.maxBodyBytes);
    lowest.expires_after(timing::scaled(first ? options.requestTimeout : options.idleTimeout));
    first = false;
    *idle = true;
    auto [ec, n] = co_await http::async_read(conn->stream, buffer, parser, kAsTuple);
    *idle = false;
    if (ec) {
      if (int status = statusForReadError(ec)) {
        co_await writeResponse(conn->stream, Response::text(status, "bad request\n"), 11, false);
      }
      co_return false;
    }
    lowest.expires_after(timing::scaled(options.requestTimeout));
    if (websocket::is_upgrade(parser.get())) {
      co_await runUpgrade(conn, parser.release());
      co_return false;
    }
    auto in = parser.release();
    Request request = toRequest(in, conn->remoteAddress, conn->ctx);
    Response response;
    try {
      response = co_await conn->core().router->serve(request);
    } catch (const std::exception& e) {
      log::error("http handler failed", {{"path", request.path}, {"err", e.what()}});
      response = Response::text(500, "internal error\n");
    }
    bool keepAlive = in.keep_alive() && !conn->ctx.done();
    lowest.expires_after(timing::scaled(options.requestTimeout));
    if (auto wec = co_await writeResponse(conn->stream, std::move(response), in.version(), keepAlive)) {
      co_return false;
    }
    if (!keepAlive) co_return true;
  }
}

}  // namespace dorv::net::server
