/*
 * Drives one connection from its first request to its end. serveRequests reads a request, passes
 * it to the router and writes the response, repeating while keep-alive holds. An upgrade request
 * goes to runUpgrade instead, which lets the handler answer through UpgradeImpl and ends the HTTP
 * loop either way. Time limits sit on the TCP stream and are set anew before the phases they
 * bound.
 */
#pragma once

// Serving one accepted connection: HTTP/1.1 requests with keep-alive, then optionally a
// WebSocket. Included by connection.cpp alone, so Beast's HTTP and WebSocket code is compiled
// in that one file.

#include <exception>

#include "base/log.h"
#include "net/server/connection.h"
#include "net/server/websocket_impl.h"

namespace dorv::net::server {

class UpgradeImpl final : public Upgrade {
 public:
  UpgradeImpl(std::shared_ptr<Connection> conn, http::request<http::string_body> request)
      : conn_(std::move(conn)), request_(std::move(request)) {}

  Task<Result<std::shared_ptr<WebSocket>>> accept() override {
    // One answer per upgrade: accepting twice, or after a refusal, is an error.
    if (accepted_ || refusal_) co_return errorf("websocket: upgrade already answered");
    auto ws = std::make_shared<WebSocketImpl>(conn_);
    if (Error err = co_await ws->accept(request_)) co_return err;
    accepted_ = ws;
    // Comes after the handshake succeeds, so until then the connection still counts against
    // maxPendingConnections.
    conn_->slot.upgraded();
    co_return std::shared_ptr<WebSocket>(ws);
  }

  void refuse(Response response) override {
    if (!accepted_) refusal_ = std::move(response);
  }

  std::shared_ptr<WebSocket> accepted() const { return accepted_; }
  std::optional<Response>& refusal() { return refusal_; }

 private:
  std::shared_ptr<Connection> conn_;
  http::request<http::string_body> request_;
  std::shared_ptr<WebSocket> accepted_;
  std::optional<Response> refusal_;
};

Request toRequest(const http::request<http::string_body>& in, const std::string& remote,
                  const Context& ctx);
int statusForReadError(const error_code& ec);

inline Task<error_code> writeResponse(ServerStream& stream, Response response, unsigned version, bool keepAlive) {
  // Generic because the file and string responses are different types. Headers are set after
  // contentType, so a Content-Type among them replaces it.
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
    // `fill` holds `response` by reference, so the code below sends this 404 and none of the
    // original status or headers.
    response = Response::text(404, "404 page not found\n");
  }
  http::response<http::string_body> res;
  fill(res);
  res.body() = std::move(response.body);
  // Derives Content-Length from the body, so the body must be in place first.
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, kAsTuple);
  co_return ec;
}

inline Task<void> runUpgrade(std::shared_ptr<Connection> conn, http::request<http::string_body> in) {
  Request request = toRequest(in, conn->remoteAddress, conn->ctx);
  // Read now, as `in` is moved into `upgrade` on the next line.
  unsigned version = in.version();
  UpgradeImpl upgrade(conn, std::move(in));
  try {
    co_await conn->core().router->upgrade(request, upgrade);
  } catch (const std::exception& e) {
    log::error("websocket handler failed", {{"path", request.path}, {"err", e.what()}});
    // Recorded here and sent below, since C++ forbids co_await in a catch block. It replaces a
    // refusal the handler had already set.
    if (!upgrade.accepted()) upgrade.refuse(Response::text(500, "internal error\n"));
  }
  if (auto ws = upgrade.accepted()) {
    // The handler is done with the socket; a close that fails finds the peer gone already.
    (void)co_await ws->close(kCloseNormal, "");
    co_return;
  }
  Response refusal = upgrade.refusal().value_or(Response::text(400, "websocket upgrade refused\n"));
  // The handler may have used up the earlier limit, so the refusal gets a fresh one.
  conn->stream.tcp().expires_after(timing::scaled(conn->core().options.requestTimeout));
  co_await writeResponse(conn->stream, std::move(refusal), version, false);
}

// Serves requests until the peer stops, a limit trips or the server shuts down. Returns
// true when the stream should be shut down politely (not after an upgrade or a drop).
inline Task<bool> serveRequests(std::shared_ptr<Connection> conn) {
  const ServerOptions& options = conn->core().options;
  auto& lowest = conn->stream.tcp();
  // While waiting for the next request, a shutdown drops the connection at once.
  auto idle = std::make_shared<bool>(true);
  // The weak pointer keeps this callback from holding the connection alive. The drop is posted
  // rather than run inside the cancel, so `idle` is tested again when it runs: a request that has
  // been read by then is left to finish.
  auto idleDrop = conn->ctx.onDone([weak = std::weak_ptr<Connection>(conn), idle,
                                    executor = conn->core().executor] {
    asio::post(executor, [weak, idle] {
      if (auto c = weak.lock(); c && *idle) c->drop();
    });
  });
  // Outlives the single request, because a read may pull in the start of the next one.
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    if (conn->ctx.done()) co_return true;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(options.maxHeaderBytes));
    parser.body_limit(options.maxBodyBytes);
    // One deadline for the whole read, not renewed as bytes arrive. By default the first request
    // has 15 seconds (nominal); later ones have 60 for the wait and the read together.
    lowest.expires_after(timing::scaled(first ? options.requestTimeout : options.idleTimeout));
    first = false;
    *idle = true;
    auto [ec, n] = co_await http::async_read(conn->stream, buffer, parser, kAsTuple);
    *idle = false;
    if (ec) {
      // Status 0 means the error gets no answer. Without a complete request to take the version
      // from, the reply uses 11, which is HTTP/1.1.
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
    // Once shutdown has begun, the response tells the client that the connection will close, and
    // the loop ends after it.
    bool keepAlive = in.keep_alive() && !conn->ctx.done();
    lowest.expires_after(timing::scaled(options.requestTimeout));
    if (auto wec = co_await writeResponse(conn->stream, std::move(response), in.version(), keepAlive)) {
      co_return false;
    }
    if (!keepAlive) co_return true;
  }
}

}  // namespace dorv::net::server
