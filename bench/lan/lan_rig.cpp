/*
 * Wires an exporter and an importer inside one process so that a TCP client of port() reaches
 * usbipd through a LAN listener. Each accepted client connection becomes a task of its own, which
 * dials that listener and hands both streams to UsbipEnds. start() fills the shared Impl before
 * either I/O thread runs, and the destructor joins both threads before the members go.
 */
#include "lan_rig.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "agent/lan/certificate.h"
#include "agent/lan/dial.h"
#include "agent/lan/listener.h"
#include "base/task_group.h"
#include "net/tcp_listener.h"
#include "rig/agent_side.h"
#include "rig/lan_export.h"
#include "usbip_ends.h"

namespace dorv::bench {

using namespace std::chrono_literals;

struct LanRig::Impl {
  AgentSide exporter{"LAN bench exporter"};
  AgentSide importer{"LAN bench importer"};
  Context life = Context::background().withCancel();
  agent::lan::Refusals refusals;
  std::shared_ptr<agent::lan::Listener> lanListener;
  std::unique_ptr<net::TcpListener> local;
  agent::lan::Certificate cert;
  UsbipEnds ends;
  uint16_t lanPort = 0;

  explicit Impl(UsbipEnds e) : ends(std::move(e)) {}

  ~Impl() {
    // Cancelling comes first, for the contexts derived from life; the stops then join both
    // threads, so no handler runs on them while the members are destroyed.
    life.cancel();
    importer.stop();
    exporter.stop();
  }

  // What the importing agent does with each connection of usbip-win2.
  Task<void> serveImport(std::shared_ptr<net::Stream> local) {
    proto::Lan offer{.Key = kRigLanKey, .Addrs = {"127.0.0.1"}, .Port = lanPort, .Cert = cert.fingerprint};
    // Limits the dial to two seconds, and also ties it to life so that teardown can cancel it.
    auto dialCtx = life.withTimeout(2s);
    const std::string host = "127.0.0.1";
    auto connected = co_await agent::lan::lanConnect(dialCtx, host, kRigSession, offer);
    if (!connected) {
      // Without a remote stream the client is closed, not left waiting on an open connection.
      local->close();
      co_return;
    }
    co_await ends.serveImport(std::move(local), std::move(connected->conn));
  }

  Task<void> acceptLocal() {
    for (;;) {
      auto accepted = co_await local->accept();
      if (!accepted) co_return;
      std::shared_ptr<net::Stream> conn = std::move(*accepted);
      // Spawned rather than awaited, so a long-lived connection does not hold up the next accept.
      importer.tasks.spawn("LAN bench import", serveImport(std::move(conn)));
    }
  }
};

LanRig::LanRig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LanRig::~LanRig() = default;

uint16_t LanRig::port() const { return impl_->local->port(); }

Result<std::unique_ptr<LanRig>> LanRig::start(uint16_t usbipdPort, std::string busid) {
  auto ends = UsbipEnds::make(kRigSession, std::move(busid), usbipdPort);
  if (!ends) return ends.error();
  auto impl = std::make_unique<Impl>(std::move(*ends));
  // The callbacks keep this raw pointer. It stays valid when impl moves into the LanRig, because
  // the heap object itself does not move.
  Impl* self = impl.get();
  auto lan = openLanExport(impl->exporter.io.get_executor(), impl->refusals,
                           [self](std::shared_ptr<net::Stream> conn) { return self->ends.serveExport(std::move(conn)); });
  if (!lan) return lan.error();
  impl->cert = lan->cert;
  impl->lanListener = lan->listener;
  impl->lanPort = impl->lanListener->port();
  auto local = net::TcpListener::listen(impl->importer.io.get_executor(), "127.0.0.1", 0);
  if (!local) return local.error();
  impl->local = std::move(*local);

  // Posted handlers wait in their io_context until run() starts its thread, so the listener starts
  // on the exporter's thread.
  asio::post(impl->exporter.io, [self] { self->lanListener->start(self->life, self->exporter.tasks); });
  asio::post(impl->importer.io, [self] { self->importer.tasks.spawn("LAN bench accept", self->acceptLocal()); });
  impl->exporter.run();
  impl->importer.run();
  return std::unique_ptr<LanRig>(new LanRig(std::move(impl)));
}

}  // namespace dorv::bench
