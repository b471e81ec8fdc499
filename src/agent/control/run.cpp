// The control channel's life: dial, hello, read loop and keep-alive, and the reconnect loop
// with back-off and server failover around them.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/control/agent.h"
#include "agent/control/current_server.h"
#include "agent/control/errors.h"
#include "base/clock.h"
#include "base/log.h"
#include "proto/codec.h"
#include "proto/servers.h"

namespace dorv::agent {

namespace {
using std::chrono::seconds;
constexpr auto kFirstBackoff = seconds(1);
constexpr auto kMaxBackoff = seconds(30);
constexpr auto kRefusedWait = seconds(300);
// A connection that held this long counts as healthy: the back-off starts over.
constexpr auto kHealthyConnection = seconds(60);
constexpr auto kPingEvery = seconds(20);
constexpr auto kPongWithin = seconds(15);
}  // namespace

Task<Error> Agent::Run(Context parent) {
  auto ctx = parent.withCancel();
  TaskGroup running(executor_, "agent");
  for (auto& subsystem : subsystems_) running.spawn("subsystem run", subsystem->run(ctx));
  auto candidates = proto::Candidates(cfg_.Server);
  size_t index = 0;
  timing::Duration backoff = kFirstBackoff;
  while (!ctx.done()) {
    auto started = timing::now();
    auto outcome = co_await session(ctx, candidates[index % candidates.size()]);
    if (outcome.err.is(kMachineRevoked)) {
      ctx.cancel();
      co_await running.join();
      co_await stopSubsystems();
      co_return outcome.err;
    }
    if (ctx.done()) break;
    bool held = timing::now() - started > timing::scaled(kHealthyConnection);
    timing::Duration wait = held ? timing::Duration(kFirstBackoff) : backoff;
    timing::Duration sleep = outcome.err.is(kRefused) ? timing::Duration(kRefusedWait) : wait;
    log::warn("control channel down, reconnecting", {{"err", outcome.err}, {"in", sleep}});
    // Cut short when the context ends, which the loop's condition sees.
    (void)co_await sleepFor(ctx, sleep);
    ++reconnects_;
    index = outcome.connected ? 0 : index + 1;
    backoff = std::min<timing::Duration>(2 * wait, kMaxBackoff);
  }
  Error err = parent.err() ? parent.err() : ctx.err();
  ctx.cancel();
  co_await running.join();
  co_await stopSubsystems();
  co_return err;
}

Task<void> Agent::stopSubsystems() {
  for (auto& subsystem : subsystems_) co_await subsystem->stopped();
}

Task<Agent::Outcome> Agent::session(Context ctx, std::string base) {
  auto dialed = co_await dial(ctx, base, "/v1/agent", {});
  if (!dialed) co_return Outcome{false, dialed.error()};
  auto ws = *dialed;
  setCurrentServer(base);
  {
    std::lock_guard lock(mu);
    c = ws;
  }
  log::info("connected", {{"server", base}});
  connected_ = true;

  // Every task of this connection (its loops and each message's handler) runs in one group
  // under one context; the connection is over when all of them have ended.
  auto connection = ctx.withCancel();
  TaskGroup tasks(executor_, "control connection");
  co_await hello();
  for (auto& subsystem : subsystems_) subsystem->connected(connection, tasks);

  using namespace asio::experimental::awaitable_operators;
  Error readErr;
  co_await (readUntilDone(connection, ws, tasks, readErr) && keepAlive(connection, ws));
  ws->closeNow();
  {
    // Messages sent from here on (the clean-up of sessions among them) are dropped; a send
    // racing the close fails and is logged.
    std::lock_guard lock(mu);
    c.reset();
  }
  co_await tasks.join();
  co_return Outcome{true, readErr};
}

Task<void> Agent::readUntilDone(Context connection, std::shared_ptr<net::WebSocket> ws,
                                TaskGroup& tasks, Error& out) {
  out = co_await readLoop(connection, ws, tasks);
  connection.cancel();
}

Task<Error> Agent::readLoop(Context connection, std::shared_ptr<net::WebSocket> ws, TaskGroup& tasks) {
  for (;;) {
    auto message = co_await ws->read(connection);
    if (!message) co_return message.error();
    if (!message->text) co_return Error::make("control channel: binary message");
    auto m = proto::decode(message->data);
    if (!m) co_return Error::wrap("control channel", m.error());
    std::string name = m->Type;
    tasks.spawn(std::move(name), handle(connection, std::move(*m)));
  }
}

Task<void> Agent::keepAlive(Context connection, std::shared_ptr<net::WebSocket> ws) {
  for (;;) {
    if (co_await sleepFor(connection, kPingEvery)) co_return;
    auto limit = connection.withTimeout(kPongWithin);
    Error err = co_await ws->ping(limit);
    bool missed = limit.err().is(kDeadlineExceeded);
    limit.cancel();
    if (!err) continue;
    // A missed pong also ends the read loop (the connection is dropped), which may end the
    // connection first; it is still the cause worth logging.
    if (missed || !connection.done()) {
      log::warn("control channel: no pong", {{"err", err}});
      connection.cancel();
    }
    co_return;
  }
}

}  // namespace dorv::agent
