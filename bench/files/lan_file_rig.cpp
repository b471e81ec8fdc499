/*
 * Joins a file server and its copy jobs over a loopback LAN connection, each side on its own I/O
 * context. start() opens the listener and runs both sides; copy() then spawns a download on the
 * importer's side, whose dial callback connects to the listener, which passes the stream to the
 * file server. Both directions share one Impl, whose listener and certificate must be set before a
 * dial can make its offer.
 */
#include "lan_file_rig.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/files/copy_job.h"
#include "agent/files/file_server.h"
#include "agent/lan/certificate.h"
#include "agent/lan/dial.h"
#include "agent/lan/listener.h"
#include "agent/sessions/lan_bytes.h"
#include "base/task_group.h"
#include "net/tls_stream.h"
#include "platform/sim/sim_file_security.h"
#include "rig/agent_side.h"
#include "rig/lan_export.h"

namespace dorv::bench {

struct LanFileRig::Impl {
  explicit Impl(std::string volume) : server({{"E", volume + "/"}}, false, files) {}

  // Members declared after the two sides, such as lanListener, are destroyed before them, so both
  // sides are stopped here, ahead of that. Cancelling comes first, so work holding the context is
  // told to end before its I/O side stops.
  ~Impl() {
    life.cancel();
    importer.stop();
    exporter.stop();
  }

  // Must stay declared before server, whose constructor receives it.
  plat::sim::SimFileSecurity files{plat::sim::World()};
  agent::files::FileServer server;
  AgentSide exporter{"LAN files bench exporter"};
  AgentSide importer{"LAN files bench importer"};
  Context life = Context::background().withCancel();
  agent::lan::Refusals refusals;
  std::shared_ptr<agent::lan::Listener> lanListener;
  agent::lan::Certificate cert;
  std::shared_ptr<agent::LanBytes> lanBytes = std::make_shared<agent::LanBytes>();

  // A connection of the file import: the LAN dial, counted.
  Task<Result<std::shared_ptr<agent::files::FileConn>>> dial(Context ctx) {
    const proto::Lan offer{.Key = kRigLanKey, .Addrs = {"127.0.0.1"}, .Port = lanListener->port(),
                           .Cert = cert.fingerprint};
    const std::string host = "127.0.0.1";
    auto connected = co_await agent::lan::lanConnect(ctx, host, kRigSession, offer);
    if (!connected) co_return connected.error();
    co_return std::make_shared<agent::files::FileConn>(agent::countedLan(std::move(connected->conn), lanBytes));
  }
};

LanFileRig::LanFileRig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LanFileRig::~LanFileRig() = default;

Result<std::unique_ptr<LanFileRig>> LanFileRig::start(std::string volume) {
  auto impl = std::make_unique<Impl>(std::move(volume));
  // Moving the unique_ptr into the rig below leaves the Impl at the same address, so callbacks can
  // keep this pointer.
  Impl* self = impl.get();
  auto lan = openLanExport(impl->exporter.io.get_executor(), impl->refusals,
                           [self](std::shared_ptr<net::Stream> conn) { return self->server.serve(std::move(conn)); });
  if (!lan) return lan.error();
  impl->cert = lan->cert;
  impl->lanListener = lan->listener;
  // Queued before run(), so the listener starts on the exporter's I/O context, not on the caller's
  // thread.
  asio::post(impl->exporter.io, [self] { self->lanListener->start(self->life, self->exporter.tasks); });
  impl->exporter.run();
  impl->importer.run();
  return std::unique_ptr<LanFileRig>(new LanFileRig(std::move(impl)));
}

Error LanFileRig::copy(const std::string& remote, const std::string& downloads) {
  Impl* self = impl_.get();
  agent::files::FilesDial dial = [self](Context ctx) { return self->dial(std::move(ctx)); };
  auto job = std::make_shared<agent::files::CopyJob>(agent::files::newJobId(), remote);
  const agent::files::DownloadPlace place{&impl_->files, downloads};
  auto done = asio::co_spawn(impl_->importer.io, agent::files::downloadRun(impl_->life, dial, place, job),
                             asio::use_future);
  // Blocks until the download ends, which keeps the locals above alive; calling this from the
  // importer's I/O thread would wait on itself.
  return done.get();
}

}  // namespace dorv::bench
