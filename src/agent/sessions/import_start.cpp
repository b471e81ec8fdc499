// Starting an import: the refusals, the local listener, the attach through usbip-win2, taking
// its virtual port, and the wait until the device is usable.

#include "agent/sessions/elapsed.h"
#include "agent/sessions/export_errors.h"
#include "agent/sessions/import_errors.h"
#include "agent/sessions/import_transfer.h"
#include "agent/sessions/imports.h"
#include "agent/tools/usbip.h"
#include "base/log.h"
#include "base/offload.h"
#include "proto/catalogue.h"
#include "proto/device_ids.h"

namespace dorv::agent {

const Error kShareOnly = Error::make("SHARE_ONLY: this computer only shares its devices (a gateway)");
const Error kReceiveOff = Error::make("RECEIVE_OFF");
const Error kDriverMissing = Error::make(
    "DRIVER_MISSING: no importer here (usbip-win2 on Windows, usbip + vhci-hcd on Linux)");
const Error kImportNotVisible = Error::make("IMPORT_NOT_VISIBLE: usbip port does not list the device");

namespace {
// The refusal of an import before anything was set up, or none.
Error refusal(const Agent& agent, const proto::Msg& m) {
  if (!proto::ValidBusID(m.BusID)) return kBadBusId;
  if (agent.config().ShareOnly) return kShareOnly;
  if (agent.settings().importerOff) return kReceiveOff;
  // An empty peer key means an unencrypted import, which is refused only where the configuration
  // demands encryption.
  if (m.Peer.empty() && agent.config().RequireE2E) return kE2ERequired;
  return {};
}
}  // namespace

Task<void> Imports::onAttach(Context, proto::Msg m) {
  const std::string session = m.Session;
  const int64_t gen = m.Gen;
  if (Error refused = refusal(agent_, m)) {
    co_await fail(session, gen, refused);
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  auto listening = net::TcpListener::listen(executor, "127.0.0.1", 0);
  if (!listening) {
    co_await fail(session, gen, listening.error());
    co_return;
  }
  auto imp = std::make_shared<Import>();
  imp->busid = m.BusID;
  imp->gen = gen;
  imp->model = m.Model;
  imp->lan = m.Lan;
  imp->peer = m.Peer;
  imp->relay = m.Relay;
  imp->ln = std::move(*listening);
  imp->port = imp->ln->port();
  bool updating = false;
  {
    std::lock_guard lock(mu);
    updating = restarting;
    if (!updating) imports[session] = imp;
  }
  if (updating) {
    imp->ln->close();
    co_await fail(session, gen, kUpdating);
    co_return;
  }

  const std::string importer = co_await tools::importerVersion();
  if (importer.empty()) {
    co_await failImport(session, imp, kDriverMissing);
    co_return;
  }
  const std::string model = imp->model;
  auto applying = offload([model] { return bigTransfers(model); });
  auto undo = co_await std::move(applying);
  bool current = false;
  {
    std::lock_guard lock(mu);
    auto it = imports.find(session);
    current = it != imports.end() && it->second == imp && !imp->gone;
    if (current) imp->undo = undo;
  }
  if (!current) {
    undo();
    co_return;
  }
  tasks_.spawn("import: local listener", serveLocal(session, imp));
  // The attach and the wait for the device belong to the import, which may outlive the
  // control connection (kept over the LAN); its detach ends them.
  tasks_.spawn("import: attach", attach(session, imp));
}

Task<void> Imports::run(Context ctx) {
  {
    std::lock_guard lock(mu);
    running_ = ctx;
  }
  co_await waitDone(ctx);
}

Task<void> Imports::attach(std::string session, std::shared_ptr<Import> imp) {
  // The agent's run, not the import's life: a detach must not cut a usbip attach short, whose
  // late device `adoptVport` pulls; every wait here asks whether the import is still wanted.
  Context ctx = Context::background();
  {
    std::lock_guard lock(mu);
    if (running_) ctx = *running_;
  }
  const int64_t gen = imp->gen;
  std::string inProgress(proto::state::kImportInProgress);
  co_await agent_.state(session, gen, std::move(inProgress), Error(), 0);

  const auto t1 = timing::now();
  auto vport = co_await attachRetry(ctx, session, imp);
  if (!vport) {
    co_await failImport(session, imp, vport.error());
    co_return;
  }
  const bool adopted = co_await adoptVport(session, imp, *vport);
  if (!adopted) co_return;
  const std::string busid = imp->busid;
  const bool visible = co_await tools::importedHas(ctx, *vport, imp->port, busid);
  if (!visible) {
    co_await failImport(session, imp, kImportNotVisible);
    co_return;
  }
  tasks_.spawn("import: skip CD part", eject_.skipCDPart(imp->life, *vport));
  log::info("import: attached", {{"session", session}, {"vport", *vport}, {"ms", msSince(t1)}});
  const std::string noError;
  co_await step(session, gen, proto::step::kSetup, 0, noError);

  const Readiness ready = co_await waitReady(ctx, session, imp);
  int readyPort = 0;  // a quick re-attach may have moved the device meanwhile
  {
    std::lock_guard lock(mu);
    imp->ready = true;
    readyPort = imp->vport;
  }
  log::info("import: ready",
            {{"session", session}, {"what", ready.what}, {"ok", ready.ok}, {"ms", msSince(t1)}});
  if (importGone(session, imp)) co_return;
  std::string connected(proto::state::kConnected);
  co_await agent_.state(session, gen, std::move(connected), Error(), readyPort);
}

size_t Imports::sessionCount() const {
  std::lock_guard lock(mu);
  return imports.size();
}

bool Imports::importGone(const std::string& session, const std::shared_ptr<Import>& imp) const {
  std::lock_guard lock(mu);
  auto it = imports.find(session);
  // Gone means removed from the map, replaced by a newer import of the same session, or still
  // listed but marked by a detach.
  return it == imports.end() || it->second != imp || imp->gone;
}

Task<bool> Imports::adoptVport(std::string session, std::shared_ptr<Import> imp, int vport) {
  bool force = false;
  {
    std::lock_guard lock(mu);
    auto it = imports.find(session);
    if (it != imports.end() && it->second == imp && !imp->gone) {
      imp->vport = vport;
      co_return true;
    }
    force = imp->force;
  }
  log::warn("import: detached while usbip attached, pulling the late device",
            {{"session", session}, {"vport", vport}, {"force", force}});
  const Context unbounded = Context::background();
  Ejected ejected;
  if (!force) {
    ejected = co_await eject_.safeEject(ejectsEnd_, vport, std::nullopt);
    if (ejected.err) {
      log::warn("safe eject failed, detaching by force", {{"session", session}, {"err", ejected.err}});
    }
  }
  const Error err = co_await tools::detach(unbounded, vport);
  if (err) log::warn("detach", {{"session", session}, {"err", err}});
  ejected.release();
  const std::string busid = imp->busid;
  co_await tools::stopAttach(unbounded, imp->port, busid);
  co_return false;
}

Task<Readiness> Imports::waitReady(Context ctx, std::string session, std::shared_ptr<Import> imp) {
  ReadyWatch watch;
  // Read anew on each look, so the wait follows the device to the port a quick re-attach gave it.
  watch.vport = [this, imp] {
    std::lock_guard lock(mu);
    return imp->vport;
  };
  watch.model = imp->model;
  watch.importStart = imp->started;
  watch.wanted = [this, session, imp] { return !importGone(session, imp); };
  // A coroutine lambda's captures live in the lambda object, not in the coroutine. It must outlive
  // the call, and does: watch is a parameter of agent::waitReady, which awaits the call.
  watch.storageSeen = [this, session, gen = imp->gen]() -> Task<void> {
    const std::string noError;
    co_await step(session, gen, proto::step::kDisk, 0, noError);
  };
  // Without the qualifier the name would find this member function instead of the free one.
  co_return co_await agent::waitReady(ctx, std::move(watch));
}

}  // namespace dorv::agent
