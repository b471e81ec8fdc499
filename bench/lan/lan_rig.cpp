/*
 * Carries a USB/IP client's connections over an encrypted LAN hop to usbipd, with both agents in
 * one process. `acceptLocal` takes a client on the importer's thread and `serveImport` dials the
 * LAN listener and opens the end-to-end handshake. The listener passes its end to `serveExport` on
 * the exporter's thread, which answers the handshake, gates the import request and pipes to
 * usbipd. Both sides share one Impl: `start` fills in its keys, certificate and ports before
 * either thread runs, and the coroutines then just read them.
 */
#include "lan_rig.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "agent/lan/certificate.h"
#include "agent/lan/dial.h"
#include "agent/lan/listener.h"
#include "agent/sessions/export_pipe.h"
#include "base/bytes.h"
#include "base/task_group.h"
#include "e2e/handshake.h"
#include "e2e/keys.h"
#include "net/tcp_listener.h"
#include "net/tls_stream.h"
#include "rig/agent_side.h"
#include "rig/lan_export.h"
#include "usbip/gate.h"
#include "usbip/request_guard.h"

namespace dorv::bench {

namespace {

using namespace std::chrono_literals;


}  // namespace

// The two sides are declared first so that they are destroyed last: both listeners are opened on
// their I/O contexts, which have to outlive them.
struct LanRig::Impl {
  AgentSide exporter{"LAN bench exporter"};
  AgentSide importer{"LAN bench importer"};
  Context life = Context::background().withCancel();
  agent::lan::Refusals refusals;
  std::shared_ptr<agent::lan::Listener> lanListener;
  std::unique_ptr<net::TcpListener> local;
  agent::lan::Certificate cert;
  e2e::KeyPair exporterKeys{}, importerKeys{};
  uint16_t usbipdPort = 0;
  uint16_t lanPort = 0;
  std::string busid;

  ~Impl() {
    // Cancelling comes first to reach the dials made under `life`. Each stop() then joins its
    // thread, so no coroutine is still running when the members are destroyed.
    life.cancel();
    importer.stop();
    exporter.stop();
  }

  // What the exporting agent does with an authenticated LAN connection.
  Task<void> serveExport(std::shared_ptr<net::Stream> conn) {
    // Each side names the other's public key, in hex, as the peer it expects; `serveImport` does
    // the same with the exporter's key.
    const std::string peer = hexEncode(importerKeys.pub);
    auto secured = co_await e2e::handshake(conn, exporterKeys.priv, peer, kRigSession, e2e::Role::responder);
    if (!secured) {
      conn->close();
      co_return;
    }
    std::shared_ptr<net::Stream> encrypted = std::move(*secured);
    const std::string gated = busid;
    auto request = co_await usbip::Gate(*encrypted, gated);
    if (!request) {
      encrypted->close();
      co_return;
    }
    auto dialCtx = Context::background().withTimeout(5s);
    const std::string loopback = "127.0.0.1";
    const std::string port = std::to_string(usbipdPort);
    auto usbipd = co_await net::dialTcp(dialCtx, loopback, port);
    if (!usbipd) {
      encrypted->close();
      co_return;
    }
    // The gate has already taken these bytes off the encrypted stream, so the pipe would not see
    // them again. They go to usbipd by hand before the pipe carries the rest.
    const ByteView firstRequest(*request);
    Error wrote = co_await (*usbipd)->write(firstRequest);
    if (wrote) {
      encrypted->close();
      co_return;
    }
    // The watch and the guard follow one connection's byte stream, so they are made per
    // connection. The callbacks below hold references to them, which stay valid because this
    // coroutine waits for the pipe to end.
    agent::ReplyWatch watch([](uint32_t, bool) {});
    relay::Observer seen = [&watch](ByteView chunk) { watch.seen(chunk); };
    usbip::RequestGuard guard;
    agent::Admit admit = [&guard](ByteView chunk) { return guard.admit(chunk); };
    (void)co_await agent::exportPipe(*encrypted, **usbipd, seen, admit);
  }

  // What the importing agent does with each connection of usbip-win2.
  Task<void> serveImport(std::shared_ptr<net::Stream> local) {
    proto::Lan offer{.Key = kRigLanKey, .Addrs = {"127.0.0.1"}, .Port = lanPort, .Cert = cert.fingerprint};
    // Limits the dial alone, not the handshake or the pipe: it ends after 2 s or as soon as `life`
    // is cancelled.
    auto dialCtx = life.withTimeout(2s);
    const std::string host = "127.0.0.1";
    auto connected = co_await agent::lan::lanConnect(dialCtx, host, kRigSession, offer);
    if (!connected) {
      local->close();
      co_return;
    }
    std::shared_ptr<net::Stream> remote = std::move(connected->conn);
    const std::string peer = hexEncode(exporterKeys.pub);
    auto secured = co_await e2e::handshake(remote, importerKeys.priv, peer, kRigSession, e2e::Role::initiator);
    if (!secured) {
      remote->close();
      local->close();
      co_return;
    }
    std::atomic<int64_t> out{0}, in{0};  // the LAN byte counters the import reports
    (void)co_await relay::PipeObserved(*local, **secured, &out, &in);
  }

  // Runs until accept fails. A connection gets a task of its own, so a slow dial or handshake does
  // not hold up the next accept.
  Task<void> acceptLocal() {
    for (;;) {
      auto accepted = co_await local->accept();
      if (!accepted) co_return;
      std::shared_ptr<net::Stream> conn = std::move(*accepted);
      importer.tasks.spawn("LAN bench import", serveImport(std::move(conn)));
    }
  }
};

LanRig::LanRig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LanRig::~LanRig() = default;

uint16_t LanRig::port() const { return impl_->local->port(); }

Result<std::unique_ptr<LanRig>> LanRig::start(uint16_t usbipdPort, std::string busid) {
  auto impl = std::make_unique<Impl>();
  impl->usbipdPort = usbipdPort;
  impl->busid = std::move(busid);
  auto exporterKeys = e2e::keyPairOf(e2e::newPrivateKey());
  auto importerKeys = e2e::keyPairOf(e2e::newPrivateKey());
  if (!exporterKeys) return exporterKeys.error();
  if (!importerKeys) return importerKeys.error();
  impl->exporterKeys = *exporterKeys;
  impl->importerKeys = *importerKeys;
  // The Impl stays at this address when its unique_ptr later moves into the LanRig, so the
  // callbacks can keep a raw pointer.
  Impl* self = impl.get();
  auto lan = openLanExport(impl->exporter.io.get_executor(), impl->refusals,
                           [self](std::shared_ptr<net::Stream> conn) { return self->serveExport(std::move(conn)); });
  if (!lan) return lan.error();
  impl->cert = lan->cert;
  impl->lanListener = lan->listener;
  impl->lanPort = impl->lanListener->port();
  auto local = net::TcpListener::listen(impl->importer.io.get_executor(), "127.0.0.1", 0);
  if (!local) return local.error();
  impl->local = std::move(*local);

  // Both posts only queue work, since neither I/O thread exists yet. The listeners therefore start
  // on their own side's thread, with the fields above already set.
  asio::post(impl->exporter.io, [self] { self->lanListener->start(self->life, self->exporter.tasks); });
  asio::post(impl->importer.io, [self] { self->importer.tasks.spawn("LAN bench accept", self->acceptLocal()); });
  impl->exporter.run();
  impl->importer.run();
  return std::unique_ptr<LanRig>(new LanRig(std::move(impl)));
}

}  // namespace dorv::bench
