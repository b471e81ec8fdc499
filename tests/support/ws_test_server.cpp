/*
 * Records what clients send and answers by the public script fields. `HttpServer` hands plain
 * requests to `answerPlain` and upgrades to `serveUpgrade`, which starts any greeting or delayed
 * close and then stays in `readUntilClosed` until the connection ends. Handlers and the test share
 * these fields without locks, which holds because everything runs on one thread. A handler can
 * resume after the object is gone, so it keeps its own copy of `live_` and checks it before using
 * a member, while `life_` ends waits at `stop`.
 */
#include "support/ws_test_server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/strings.h"
#include "net/server/router.h"

namespace dorv::testing {

namespace {

using net::server::Response;

// The tests time their clients themselves; the server never gives up on a client on its own,
// however far a test scales time.
constexpr auto kNever = std::chrono::hours(24);
constexpr size_t kMaxMessage = 64 << 20;
constexpr auto kPausePoll = std::chrono::milliseconds(2);

WsTestServer::Request recorded(const net::server::Request& in) {
  WsTestServer::Request out{in.method, in.target, {}, in.remoteAddress};
  // Names that differ in letter case fall together here, and the later value replaces the earlier.
  for (const auto& [name, value] : in.headers) out.headers[toLower(name)] = value;
  return out;
}

// Parameters are taken by value: `spawn` detaches the task, so it can outlive the caller's
// strings, and the pointer keeps the socket alive.
Task<void> sendOn(std::shared_ptr<net::server::WebSocket> ws, std::string data, bool binary) {
  (void)co_await ws->send(data, binary);
}

Task<void> closeWith(std::shared_ptr<net::server::WebSocket> ws, uint16_t code, std::string reason) {
  (void)co_await ws->close(code, reason);
}

}  // namespace

WsTestServer::WsTestServer(asio::any_io_executor executor, std::optional<net::server::TlsFiles> tls)
    : executor_(executor), tls_(tls.has_value()) {
  auto router = std::make_shared<net::server::Router>();
  auto plain = [this](net::server::Request& r) { return answerPlain(r); };
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) router->http(method, "/", plain);
  router->fallback(plain);
  router->websocket("/", [this](net::server::Request& r, net::server::Upgrade& up) {
    return serveUpgrade(r, up);
  });

  net::server::ServerOptions options;
  options.tls = std::move(tls);
  options.wsReadLimit = kMaxMessage;
  options.requestTimeout = options.idleTimeout = options.wsIdleTimeout = options.wsWriteTimeout = kNever;
  auto server = net::server::HttpServer::listen(executor, std::move(options), std::move(router));
  if (!server) {
    // A constructor cannot return an error, so a failed listen fails the test and leaves `server_`
    // null and the port 0.
    ADD_FAILURE() << "test server: " << server.error().message();
    return;
  }
  server_ = std::move(*server);
  port_ = server_->port();
  server_->start();
}

WsTestServer::~WsTestServer() {
  stop();
  *live_ = false;
}

std::string WsTestServer::baseUrl() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void WsTestServer::stop() {
  life_.cancel();
  // Destroying the server closes its listener and drops every connection at once.
  server_.reset();
}

void WsTestServer::spawn(Task<void> task) { asio::co_spawn(executor_, std::move(task), asio::detached); }

std::shared_ptr<net::server::WebSocket> WsTestServer::newest() {
  // Connections are appended as they are accepted, so this searches from the latest. With 1, 2 and
  // 3 accepted and 3 closed, it gives 2; entries that ended stay in the list and are skipped.
  for (auto it = conns_.rbegin(); it != conns_.rend(); ++it) {
    if (auto ws = it->lock(); ws && ws->isOpen()) return ws;
  }
  return nullptr;
}

void WsTestServer::sendText(const std::string& text) {
  if (auto ws = newest()) spawn(sendOn(ws, text, false));
}

void WsTestServer::sendBinary(const std::string& data) {
  if (auto ws = newest()) spawn(sendOn(ws, data, true));
}

void WsTestServer::close(uint16_t code, const std::string& reason) {
  if (auto ws = newest()) spawn(closeWith(ws, code, reason));
}

void WsTestServer::drop() {
  if (auto ws = newest()) ws->abort();
}

Task<Response> WsTestServer::answerPlain(net::server::Request& request) {
  plainRequests.push_back(recorded(request));
  // With no `http` function set, the default `Answer` gives 404 and an empty body.
  Answer answer = http ? http(plainRequests.back()) : Answer{};
  co_return Response::text(answer.status, std::move(answer.body));
}

Task<void> WsTestServer::serveUpgrade(net::server::Request& request, net::server::Upgrade& upgrade) {
  auto live = live_;
  upgrades.push_back(recorded(request));
  if (refuseStatus != 0) {
    upgrade.refuse(Response::text(refuseStatus, "refused\n"));
    co_return;
  }
  auto opened = co_await upgrade.accept();
  // The object may have been destroyed during the accept, so `live` comes before any member.
  if (!*live || !opened) co_return;
  auto ws = *opened;
  conns_.push_back(ws);
  int number = ++accepted;
  if (greet) {
    for (auto& message : greet(number)) spawn(sendOn(ws, std::move(message), false));
  }
  if (closeAfter) {
    // A lambda's captures, not coroutine parameters: g++ 12 garbles a Context parameter here.
    asio::co_spawn(executor_, [ws, life = life_, delay = *closeAfter]() -> Task<void> {
      if (co_await sleepFor(life, delay)) co_return;
      (void)co_await ws->close(net::server::kCloseNormal, "closing");
    }, asio::detached);
  }
  co_await readUntilClosed(ws);
}

Task<void> WsTestServer::readUntilClosed(std::shared_ptr<net::server::WebSocket> ws) {
  auto live = live_;
  asio::steady_timer pause(executor_);
  for (;;) {
    // Not reading is the only way to leave pings unanswered: a waiting read answers them.
    while (*live && !life_.done() && ws->isOpen() && !answerPings) {
      // Polls, so turning `answerPings` back on is noticed after about 2 ms.
      pause.expires_after(kPausePoll);
      co_await pause.async_wait(asio::use_awaitable);
    }
    if (!*live || life_.done() || !ws->isOpen()) co_return;
    auto message = co_await ws->read();
    if (!*live) co_return;
    if (!message) {
      // A zero code is not recorded, so `closeCodes` can be shorter than the list of ended
      // connections.
      if (uint16_t code = ws->closeCode()) closeCodes.push_back(code);
      co_return;
    }
    (message->binary ? binaries : texts).push_back(std::move(message->data));
  }
}

}  // namespace dorv::testing
