#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "agent/control/agent.h"
#include "agent/control/current_server.h"
#include "agent/control/errors.h"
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
  auto candidates = proto::Candidates(cfg.Server);
  size_t index = 0;
  timing::Duration backoff = kFirstBackoff;
  while (!ctx.done()) {
    auto started = timing::Clock::now();
    auto outcome = co_await session(ctx, candidates[index % candidates.size()]);
    cleanupAll();
    if (outcome.err.is(kMachineRevoked)) {
      ctx.cancel();
      co_return outcome.err;
    }
    if (ctx.done()) break;
    bool held = timing::Clock::now() - started > timing::scaled(kHealthyConnection);
    timing::Duration wait = held ? timing::Duration(kFirstBackoff) : backoff;
    timing::Duration sleep = outcome.err.is(kRefused) ? timing::Duration(kRefusedWait) : wait;
    log::warn("control channel down, reconnecting", {{"err", outcome.err}, {"in", sleep}});
    co_await sleepFor(ctx, sleep);
    ++reconnects_;
    index = outcome.connected ? 0 : index + 1;
    backoff = std::min<timing::Duration>(2 * wait, kMaxBackoff);
  }
  Error err = parent.err() ? parent.err() : ctx.err();
  ctx.cancel();
  co_return err;
}

Task<Agent::Outcome> Agent::session(Context ctx, std::string base) {
  auto dialed = co_await dial(ctx, base, "/v1/agent", {});
  if (!dialed) co_return Outcome{false, dialed.error()};
  auto ws = *dialed;
  setCurrentServer(base);
  {
    std::lock_guard lock(mu);
    c = ws;
    claimFor.clear();
  }
  log::info("connected", {{"server", base}});
  connected_ = true;
  co_await hello();

  using namespace asio::experimental::awaitable_operators;
  auto sessionCtx = ctx.withCancel();
  Error readErr;
  co_await (readUntilDone(sessionCtx, ws, readErr) && keepAlive(sessionCtx, ws) &&
            appsLoop(sessionCtx) && rttLoop(sessionCtx));
  ws->closeNow();
  co_return Outcome{true, readErr};
}

Task<void> Agent::readUntilDone(Context sessionCtx, std::shared_ptr<net::WebSocket> ws, Error& out) {
  out = co_await readLoop(sessionCtx, ws);
  sessionCtx.cancel();
}

Task<Error> Agent::readLoop(Context sessionCtx, std::shared_ptr<net::WebSocket> ws) {
  for (;;) {
    auto message = co_await ws->read(sessionCtx);
    if (!message) co_return message.error();
    if (!message->text) co_return Error::make("control channel: binary message");
    auto m = proto::decode(message->data);
    if (!m) co_return Error::wrap("control channel", m.error());
    // One task per message, each holding the agent alive until it is done.
    asio::co_spawn(
        executor_,
        [self = shared_from_this(), sessionCtx, msg = std::move(*m)]() -> Task<void> {
          co_await self->handle(sessionCtx, msg);
        },
        asio::detached);
  }
}

Task<void> Agent::keepAlive(Context sessionCtx, std::shared_ptr<net::WebSocket> ws) {
  for (;;) {
    if (co_await sleepFor(sessionCtx, kPingEvery)) co_return;
    auto limit = sessionCtx.withTimeout(kPongWithin);
    Error err = co_await ws->ping(limit);
    bool missed = limit.err().is(kDeadlineExceeded);
    limit.cancel();
    if (!err) continue;
    // A missed pong also ends the read loop (the connection is dropped), which may end the
    // session first; it is still the cause worth logging.
    if (missed || !sessionCtx.done()) {
      log::warn("control channel: no pong", {{"err", err}});
      sessionCtx.cancel();
    }
    co_return;
  }
}

void Agent::cleanupAll() {
  {
    std::lock_guard lock(mu);
    c.reset();
  }
  if (hooks_.cleanupSessions) hooks_.cleanupSessions();
}

}  // namespace dorv::agent
