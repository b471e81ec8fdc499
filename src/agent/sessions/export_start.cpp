// Starting an export: the bus id and role checks, the wait until usbipd-win has the device
// bound and free, registering it and "exporter_ready".

#include "agent/devices/verdict.h"
#include "agent/sessions/export_errors.h"
#include "agent/sessions/elapsed.h"
#include "agent/sessions/exports.h"
#include "agent/tools/usbipd.h"
#include "base/clock.h"
#include "base/log.h"
#include "proto/catalogue.h"
#include "proto/device_ids.h"

namespace dorv::agent {

namespace {
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kSettleLimit = seconds(8);
constexpr auto kSettlePoll = milliseconds(400);
constexpr auto kFreeLimit = seconds(15);
constexpr auto kFreePoll = milliseconds(300);
}  // namespace

// Makes the checks that need no waiting first, then waits for the device, claims it and reports
// ready. While it waits, the session is listed in `settling`, which is how endExport can call it
// off. Refusals go out through fail with the session and generation of the request.
Task<void> Exports::onExport(Context ctx, proto::Msg m) {
  const std::string session = m.Session;
  const int64_t gen = m.Gen;
  if (!proto::ValidBusID(m.BusID)) {
    co_await fail(session, gen, kBadBusId);
    co_return;
  }
  if (agent_.settings().exporterOff) {
    co_await fail(session, gen, kShareOff);
    co_return;
  }
  const auto start = timing::now();
  bool updating = false;
  {
    // The restart flag is read and the session listed under one lock, so no session slips into
    // `settling` once a restart has been flagged.
    std::lock_guard lock(mu);
    updating = restarting;
    if (!updating) settling.insert(session);
  }
  if (updating) {
    co_await fail(session, gen, kUpdating);
    co_return;
  }

  auto device = co_await awaitShared(ctx, m.BusID, session);
  bool wanted = false;
  {
    std::lock_guard lock(mu);
    // The erase count shows whether endExport was faster: 1 means still wanted, 0 detached. This
    // comes before the error check, because a detach also makes awaitShared return an error that
    // must not be reported.
    wanted = settling.erase(session) > 0;
  }
  const int64_t invMs = msSince(start);
  if (!wanted) co_return;  // detached meanwhile: nothing to report
  if (!device) {
    co_await fail(session, gen, device.error());
    co_return;
  }
  if (m.Peer.empty() && agent_.config().RequireE2E) {
    co_await fail(session, gen, kE2ERequired);
    co_return;
  }

  // Filled in completely before claimExport, since other tasks can reach the record once it is in
  // the map.
  auto ex = std::make_shared<Export>();
  ex->busid = m.BusID;
  ex->gen = gen;
  ex->id = device->InstanceID;
  ex->peer = m.Peer;
  if (m.Lan) ex->lanKey = m.Lan->Key;
  // Attached means an earlier import still holds the device, so the claim must wait for it to let
  // go.
  const bool held = device->Attached;
  const bool claimed = co_await claimExport(ctx, session, ex, held);
  if (!claimed) co_return;
  {
    std::lock_guard lock(mu);
    // Set under the sessions' lock because reconcileAt reads it there; from now on the record can
    // count as starting.
    ex->ready = timing::now();
  }
  log::info("export: ready", {{"session", session}, {"busid", ex->busid}, {"held", held},
                              {"inv_ms", invMs}, {"ms", msSince(start)}});
  std::string ready(proto::state::kExporterReady);
  const Error none;
  co_await agent_.state(session, gen, std::move(ready), none, 0);
}

bool Exports::settlingFor(const std::string& session) const {
  std::lock_guard lock(mu);
  return settling.count(session) != 0;
}

// Polls the inventory until the device is bound with an empty policy. A device that is absent, or
// stored but not yet bound, may still come back and is given 8 s; other states are refused at
// once.
Task<Result<proto::Device>> Exports::awaitShared(Context ctx, std::string busid,
                                                 std::string session) {
  const auto start = timing::now();
  bool present = false;
  for (int polls = 1;; ++polls) {
    auto inventory = co_await sharing_.inv(ctx);
    if (!inventory) co_return inventory.error();
    const proto::Device* found = nullptr;
    for (const auto& d : inventory->devices) {
      if (d.BusID == busid) found = &d;
    }
    present = found != nullptr;
    if (found && found->Bound && found->Policy.empty()) {
      if (polls > 1) {
        log::info("export: the device settled",
                  {{"busid", busid}, {"ms", msSince(start)}, {"polls", polls}});
      }
      co_return *found;
    }
    // Comes after the success test, so a bound device with an empty policy is accepted even if the
    // store does not list it.
    if (found && !sharing_.store().has(found->InstanceID)) co_return kDeviceNotShared;
    // An unknown policy may still resolve and is polled again; any other non-empty one is final.
    if (found && found->Bound && found->Policy != devices::kPolicyUnknown) {
      co_return kDeviceNotShared;
    }
    if (!settlingFor(session)) co_return kExportGone;
    // Polling every 400 ms within 8 s makes about 20 sleeps at most, fewer when the inventory
    // itself is slow.
    if (timing::now() - start >= timing::scaled(kSettleLimit)) {
      log::warn("export: the device did not come back", {{"busid", busid}, {"present", present},
                                                         {"ms", msSince(start)}, {"polls", polls}});
      co_return kDeviceNotShared;
    }
    Error slept = co_await sleepFor(ctx, kSettlePoll);
    if (slept) co_return slept;
  }
}

Error Exports::addExport(const std::string& session, std::shared_ptr<Export> ex) {
  std::lock_guard lock(mu);
  // Tested again because a restart may have begun during the seconds spent waiting for the device.
  if (restarting) return kUpdating;
  // Sessions are the map's keys, so a bus id is found by a scan. Scan and insert share one lock,
  // so two sessions cannot both take one device.
  for (const auto& [other, registered] : exports) {
    if (registered->busid == ex->busid) return kDeviceBusy;
  }
  exports[session] = std::move(ex);
  return {};
}

// Compares the record as well as the session id, so a new export under the same id does not pass
// for the old one.
bool Exports::exportLive(const std::string& session, const std::shared_ptr<Export>& ex) const {
  std::lock_guard lock(mu);
  auto it = exports.find(session);
  return it != exports.end() && it->second == ex;
}

// Registers first and waits afterwards: the entry reserves the bus id, and a competing session
// gets kDeviceBusy meanwhile. Returns true only if the export may be reported ready; failures
// other than a detach have been reported by then.
Task<bool> Exports::claimExport(Context ctx, std::string session, std::shared_ptr<Export> ex,
                                bool held) {
  if (Error err = addExport(session, ex)) {
    co_await fail(session, ex->gen, err);
    co_return false;
  }
  if (!held) co_return true;
  Error err = co_await awaitFree(ctx, session, ex);
  // The device being free is not enough, as a detach may have come during the last query.
  if (!err) co_return exportLive(session, ex);
  if (err.is(kExportGone)) co_return false;
  {
    std::lock_guard lock(mu);
    auto it = exports.find(session);
    // Without this removal the bus id would stay busy for later sessions; the comparison spares a
    // newer record under the same id.
    if (it != exports.end() && it->second == ex) exports.erase(it);
  }
  co_await fail(session, ex->gen, err);
  co_return false;
}

Task<Error> Exports::awaitFree(Context ctx, std::string session, std::shared_ptr<Export> ex) {
  const std::string busid = ex->busid;
  const auto start = timing::now();
  bool cut = false;
  bool ours = false;
  Error lastErr;
  for (int polls = 1;; ++polls) {
    auto holder = co_await tools::usbipdClient(ctx, busid);
    lastErr = holder ? Error() : holder.error();
    ours = holder && holder->loopback;
    if (holder && !holder->attached) {
      log::info("export: the previous import let go",
                {{"busid", busid}, {"ms", msSince(start)}, {"cut", cut}, {"polls", polls}});
      co_return Error();
    }
    if (!exportLive(session, ex)) co_return kExportGone;
    if (timing::now() - start >= timing::scaled(kFreeLimit)) break;
    if (holder && ours && !cut && !streaming(busid)) {
      // A loopback holder without a live pipe of ours is a pipe that died: cut it.
      const auto cutStart = timing::now();
      Error cutErr = co_await tools::usbipdCut(ctx, busid);
      if (cutErr) {
        log::warn("export: cutting the stale import", {{"busid", busid}, {"err", cutErr},
                                                       {"cut_ms", msSince(cutStart)},
                                                       {"ms", msSince(start)}});
      } else {
        log::info("export: cut the stale import",
                  {{"busid", busid}, {"cut_ms", msSince(cutStart)}, {"ms", msSince(start)}});
      }
      cut = true;
      // usbipd forgets the client at once, but its service drops the connection only once it
      // notices, and until then refuses an import as busy: the next poll waits its turn.
    }
    Error slept = co_await sleepFor(ctx, kFreePoll);
    if (slept) co_return slept;
  }
  log::warn("export: usbipd still holds the device",
            {{"busid", busid}, {"ours", ours}, {"err", lastErr}, {"ms", msSince(start)}});
  co_return kSourceStillExported;
}

}  // namespace dorv::agent
