/*
 * Carries USB/IP connections through WebSocket streams of a server fixture. A client connection
 * makes the importer dial /v1/stream by session id; a "stream.open" message, read on the control
 * thread, makes the exporter dial the stream it names, and both ends then hand over to UsbipEnds.
 * The two I/O threads and the control thread share Impl, so start() sets up what they read before
 * launching them, and teardown follows a fixed order.
 */
#include "server_rig.h"

#include <boost/asio/post.hpp>

#include <atomic>
#include <thread>

#include "base/task_group.h"
#include "integration/server/server_fixture.h"
#include "net/net_conn.h"
#include "net/tcp_listener.h"
#include "net/websocket.h"
#include "rig/agent_side.h"
#include "usbip_ends.h"

namespace dorv::bench {

using namespace std::chrono_literals;
using server::testing::json;

struct ServerRig::Impl {
  // Must stay declared before session, whose initializer dereferences it: members are initialized
  // in declaration order.
  std::unique_ptr<server::testing::ServerFixture> server = std::make_unique<server::testing::ServerFixture>();
  std::unique_ptr<server::testing::Session> session = std::make_unique<server::testing::Session>(*server, "bench");
  AgentSide exporter{"server bench exporter"};
  AgentSide importer{"server bench importer"};
  Context life = Context::background().withCancel();
  std::unique_ptr<net::TcpListener> local;
  // Empty until start() fills it, because the session id it needs exists only once this struct is
  // built.
  std::optional<UsbipEnds> ends;
  std::atomic<bool> stopping{false};
  std::thread control;  // the exporter's control channel, read for "stream.open"

  ~Impl() {
    life.cancel();
    // Both agent threads are joined before the server is destroyed, since dialStream reads
    // server->port() on them.
    importer.stop();
    exporter.stop();
    // The server's end closes the control channel, which ends the watcher's read.
    stopping = true;
    // With stopping already set, the watcher leaves its loop after the read ends instead of
    // reading again.
    server.reset();
    // The watcher uses session and exporter.io, so it has to finish before the members are
    // destroyed. If start() failed early, the thread was never launched and is not joinable.
    if (control.joinable()) control.join();
  }

  // A stream of the server, as an agent dials it: its messages' payloads are the bytes.
  Task<Result<std::shared_ptr<net::Stream>>> dialStream(std::string query, std::string token) {
    net::WsDialOptions options;
    options.headers = {{"Authorization", "Bearer " + token}};
    // The five seconds apply to the dial alone: the NetConn below is given life, so an established
    // stream does not inherit this deadline.
    auto ctx = life.withTimeout(5s);
    std::string url = "ws://127.0.0.1:" + std::to_string(server->port()) + "/v1/stream?" + query;
    auto dialed = co_await net::dialWebSocket(ctx, std::move(url), std::move(options));
    if (!dialed.ws) co_return dialed.err ? dialed.err : Error::make("stream dial failed");
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<net::WebSocket> ws = std::move(dialed.ws);
    co_return std::shared_ptr<net::Stream>(net::NetConn(executor, life, std::move(ws)));
  }

  Task<void> serveExport(std::string stream, std::string token) {
    // Two tokens are in play: the one from "stream.open" goes into the query, the exporter's own
    // into the Authorization header.
    auto conn = co_await dialStream("stream=" + stream + "&token=" + token, session->exporter.token);
    if (conn) co_await ends->serveExport(std::move(*conn));
  }

  Task<void> serveImport(std::shared_ptr<net::Stream> local) {
    auto remote = co_await dialStream("session=" + session->id, session->importer.token);
    if (!remote) {
      local->close();
      co_return;
    }
    co_await ends->serveImport(std::move(local), std::move(*remote));
  }

  Task<void> acceptLocal() {
    for (;;) {
      auto accepted = co_await local->accept();
      if (!accepted) co_return;
      std::shared_ptr<net::Stream> conn = std::move(*accepted);
      importer.tasks.spawn("server bench import", serveImport(std::move(conn)));
    }
  }

  void watchControl() {
    while (!stopping) {
      json open = server::testing::readType(*session->a, "stream.open");
      // An empty result carries nothing to act on and only leads back to the check of stopping.
      if (open.empty()) continue;
      // This runs on the control thread, so the spawn is posted to the exporter's I/O thread. The
      // strings are copied into the handler because open ends with this iteration.
      asio::post(exporter.io, [this, stream = open.value("stream", ""), token = open.value("token", "")] {
        exporter.tasks.spawn("server bench export", serveExport(stream, token));
      });
    }
  }
};

ServerRig::ServerRig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerRig::~ServerRig() = default;

uint16_t ServerRig::port() const { return impl_->local->port(); }

Result<std::unique_ptr<ServerRig>> ServerRig::start(uint16_t usbipdPort, std::string busid) {
  auto impl = std::make_unique<Impl>();
  if (!impl->session->a || !impl->session->b || impl->session->id.empty()) {
    return Error::make("the server set up no session");
  }
  auto ends = UsbipEnds::make(impl->session->id, std::move(busid), usbipdPort);
  if (!ends) return ends.error();
  impl->ends = std::move(*ends);
  auto local = net::TcpListener::listen(impl->importer.io.get_executor(), "127.0.0.1", 0);
  if (!local) return local.error();
  impl->local = std::move(*local);
  Impl* self = impl.get();
  asio::post(impl->importer.io, [self] { self->importer.tasks.spawn("server bench accept", self->acceptLocal()); });
  impl->exporter.run();
  impl->importer.run();
  // Launched after ends is set, because a "stream.open" leads to serveExport, which dereferences
  // it.
  impl->control = std::thread([self] { self->watchControl(); });
  return std::unique_ptr<ServerRig>(new ServerRig(std::move(impl)));
}

}  // namespace dorv::bench
