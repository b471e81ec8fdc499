// The local side of an import: the listener usbip-win2 connects to, and for each of its
// connections the way out to the exporter (LAN, relay or the server's stream), the E2E
// handshake, the pipe and the path and byte reports.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdlib>

#include "agent/sessions/elapsed.h"
#include "agent/sessions/imports.h"
#include "agent/state/e2e_key.h"
#include "base/log.h"
#include "e2e/handshake.h"
#include "proto/catalogue.h"
#include "relay/pipe.h"
#include "usbip/wire_profile.h"

namespace dorv::agent {

namespace {
const Error kNoE2EKey = Error::make("no E2E key");

// Read anew for each connection. Exactly "1" turns profiling on; an unset variable gives null,
// which must be tested before the string_view is built.
bool profiling() {
  const char* v = std::getenv("DORV_USBIP_PROFILE");
  return v && std::string_view(v) == "1";
}
}  // namespace

// The exporter's end of one local connection and how it was reached.
struct Imports::Remote {
  std::unique_ptr<net::Stream> conn;
  std::string path;  // "lan" or "internet"
  std::string reason;  // why the LAN was not used
  std::string relayName;
  int64_t setupMs = 0;
  int64_t rttMicros = 0;
  bool lan = false;
};

// Accepts until the listener fails, which is how cleanupImport stops it by closing `ln`. Each
// connection gets its own task, so a slow dial does not hold up the next accept, and connections
// already running may outlast this loop. `listening` ties the LAN byte reports to the loop's
// lifetime.
Task<void> Imports::serveLocal(std::string session, std::shared_ptr<Import> imp) {
  auto listening = Context::background().withCancel();
  tasks_.spawn("import: LAN bytes", reportLanBytes(agent_, session, imp->gen, imp->lanBytes, listening));
  for (;;) {
    auto accepted = co_await imp->ln->accept();
    if (!accepted) break;
    std::shared_ptr<net::Stream> local = std::move(*accepted);
    tasks_.spawn("import: local connection", serveConnection(session, imp, std::move(local)));
  }
  listening.cancel();
}

// Carries one local connection: reach the exporter, encrypt if there is a peer, report the path,
// pipe. A failure before the pipe closes the local connection and returns without reporting a path
// or calling quickReattach.
Task<void> Imports::serveConnection(std::string session, std::shared_ptr<Import> imp,
                                    std::shared_ptr<net::Stream> local) {
  const auto t0 = timing::now();
  // Derived from `life`, so ending the import also cancels a dial under way here.
  auto ctx = imp->life.withCancel();
  auto reached = co_await reachExporter(ctx, session, imp);
  if (!reached) {
    local->close();
    ctx.cancel();
    co_return;
  }
  std::shared_ptr<net::Stream> remote = std::move(reached->conn);
  if (!imp->peer.empty()) {
    const auto& key = e2eKey();
    // Starting from the missing-key error lets one branch below handle both cases: no key of our
    // own, and a handshake that failed.
    Result<std::unique_ptr<e2e::Conn>> secured = kNoE2EKey;
    if (key) {
      const std::string peer = imp->peer;
      secured = co_await e2e::handshake(remote, key->priv, peer, session, e2e::Role::initiator);
    }
    if (!secured) {
      log::warn("E2E handshake", {{"session", session}, {"path", reached->path}, {"err", secured.error()}});
      remote->close();
      local->close();
      ctx.cancel();
      co_return;
    }
    remote = std::move(*secured);
  }
  // Reported only after the handshake, so the server does not hear of a path that never became
  // usable.
  co_await reportPath(session, imp, reached->path, reached->reason, reached->setupMs,
                      reached->relayName, reached->rttMicros);

  // The counters are shared with the reportLanBytes task started in serveLocal. Other paths pass
  // null, so their traffic does not enter the LAN figures.
  std::atomic<int64_t>* out = reached->lan ? &imp->lanBytes->out : nullptr;
  std::atomic<int64_t>* in = reached->lan ? &imp->lanBytes->in : nullptr;
  relay::PipeTotals totals;
  if (profiling()) {
    auto profile = std::make_shared<usbip::WireProfile>();
    relay::Observer requests = [profile](ByteView chunk) { profile->ObserveRequest(chunk); };
    relay::Observer replies = [profile](ByteView chunk) { profile->ObserveReply(chunk); };
    totals = co_await relay::PipeObserved(*local, *remote, out, in, requests, replies);
    log::info("USB/IP aggregate profile", {{"session", session}, {"path", reached->path},
                                           {"metrics", usbip::summaryText(profile->Summary())}});
  } else {
    totals = co_await relay::PipeObserved(*local, *remote, out, in);
  }
  ctx.cancel();
  log::info("import stream closed", {{"session", session}, {"path", reached->path},
                                     {"tx", totals.aToB}, {"rx", totals.bToA}});
  // Measured from the accepted connection, so it includes the dial and the handshake as well as
  // the pipe.
  const auto lived = timing::now() - t0;
  co_await quickReattach(session, imp, lived);
}

// Tries the LAN, then the relay, then the server's stream, and returns the first that connects;
// nullopt means that the server's stream failed too. The reason the LAN was refused stays in the
// result and is reported with the path used instead.
Task<std::optional<Imports::Remote>> Imports::reachExporter(Context ctx, std::string session,
                                                            std::shared_ptr<Import> imp) {
  Remote r;
  // Without a dialer or an offer the LAN is passed over with an empty reason, so nothing suggests
  // a failed attempt.
  if (lanDialer_ && imp->lan) {
    const proto::Lan offer = *imp->lan;
    auto dialed = co_await lanDialer_(ctx, session, offer);
    if (dialed.conn) {
      r.conn = std::move(dialed.conn);
      r.path = "lan";
      r.lan = true;
      r.setupMs = dialed.setupMillis;
      r.rttMicros = dialed.rttMicros;
      co_return r;
    }
    if (!dialed.reason.empty()) log::info("LAN direct not used", {{"session", session}, {"why", dialed.reason}});
    r.reason = dialed.reason;
  }
  r.path = "internet";
  std::optional<proto::Relay> relay;
  {
    std::lock_guard lock(mu);
    // Copied under the lock, as another connection of the same import may reset it during the dial
    // below.
    relay = imp->relay;
  }
  if (relay) {
    const proto::Relay via = *relay;
    auto stream = co_await relays_.importRelay(ctx, session, imp->gen, via);
    if (stream) {
      r.conn = std::move(*stream);
      r.relayName = via.Name;
      co_return r;
    }
    log::warn("remote relay not used, main server relays",
              {{"session", session}, {"relay", via.Name}, {"err", stream.error()}});
    std::lock_guard lock(mu);
    // Forgets the relay for the whole import: later connections go straight to the server's stream
    // instead of waiting for the same relay to fail again. The lock ends with this block, before
    // the next await.
    imp->relay.reset();
  }
  std::map<std::string, std::string> query{{"session", session}};
  auto stream = co_await relays_.serverStream(ctx, std::move(query));
  if (!stream) {
    log::warn("stream dial", {{"session", session}, {"err", stream.error()}});
    co_return std::nullopt;
  }
  r.conn = std::move(*stream);
  co_return r;
}

// Sends a path only when it differs from the last one stored. Comparing and storing under one lock
// means two connections with the same result send one message. Setup time and RTT are not part of
// the comparison, so a change in them alone is not sent.
Task<void> Imports::reportPath(std::string session, std::shared_ptr<Import> imp, std::string path,
                               std::string reason, int64_t setupMs, std::string relayName,
                               int64_t rttMicros) {
  // A LAN connection gives "lan\n\n", a relayed one "internet", the LAN reason and the relay's
  // name, one per line. It is built before the strings are moved into the message.
  const std::string text = path + "\n" + reason + "\n" + relayName;
  {
    std::lock_guard lock(mu);
    if (imp->path == text) co_return;
    imp->path = text;
  }
  proto::Msg m;
  m.Type = proto::type::kSessionState;
  m.Session = std::move(session);
  m.Gen = imp->gen;
  m.State = proto::state::kPath;
  m.Path = std::move(path);
  m.Error = std::move(reason);
  m.Setup = setupMs;
  m.RTT = rttMicros;
  if (!relayName.empty()) m.Relay = proto::Relay{.Name = std::move(relayName)};
  co_await agent_.send(std::move(m));
}

}  // namespace dorv::agent
