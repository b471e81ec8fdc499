/*
 * Takes an imported device away from Windows in rising steps: flush and ask for the eject, repeat
 * that during a grace period if files are open, and at last lock and dismount the volumes. Each
 * step returns a result that decides the next one, and a lock that succeeds travels to the caller
 * inside Ejected as a release. An error beside that release is normal: it says that the device
 * still has to be detached by force. Look-ups of the programs holding files run beside this in
 * `tasks`, so they do not delay the eject.
 */
#include "agent/volumes/safe_eject.h"

#include <fmt/format.h>

#include <algorithm>

#include "agent/devices/device_nodes.h"
#include "agent/sessions/elapsed.h"
#include "agent/tools/host_volumes.h"
#include "agent/tools/veto_apps.h"
#include "agent/volumes/eject_errors.h"
#include "agent/volumes/eject_request.h"
#include "agent/volumes/flush.h"
#include "base/log.h"
#include "base/offload.h"
#include "platform/host.h"

namespace dorv::agent::volumes {

namespace {

using std::chrono::seconds;

constexpr auto kRetryEvery = seconds(3);

Task<std::vector<std::string>> importedAt(int vport) {
  auto blocking = [vport] {
    auto host = plat::currentHost();
    return devices::importedAt(*host->deviceTree, static_cast<uint32_t>(vport));
  };
  co_return co_await offload(std::move(blocking));
}

int64_t millis(timing::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Windows would not answer the eject: what is on the device is locked and dismounted so the
// forced detach loses nothing, and the volumes stay locked until the release.
Task<Ejected> takeLocked(TaskGroup& tasks, Context ctx, std::string instanceId, Error why) {
  Flushed locked = co_await flushTimed(tasks, std::move(ctx), std::move(instanceId), true);
  // A lock that timed out is the later and graver news, so its error wins over the reason for
  // coming here.
  co_return Ejected{.release = std::move(locked.release), .err = locked.err ? locked.err : why};
}

// Flushes (an error ends the eject with it) and asks Windows to eject.
Task<Result<EjectOutcome>> flushAndEject(TaskGroup& tasks, Context ctx, std::string instanceId,
                                         plat::DevNode node) {
  // Each attempt flushes again, because programs may have written since the last one. After a
  // flush that timed out, no eject is asked for.
  Flushed flushed = co_await flushTimed(tasks, ctx, std::move(instanceId), false);
  if (flushed.err) co_return flushed.err;
  flushed.release();
  co_return co_await requestEject(tasks, std::move(ctx), std::move(node));
}

// Tells the user which programs hold files on the device, when Windows names any in time.
Task<void> tellHolders(Context ctx, OpenWarn warn, timing::TimePoint deadline) {
  const std::string holders = co_await tools::vetoHolders(std::move(ctx));
  std::vector<std::string> names = tools::vetoApps(holders);
  // The look-up eats into the same deadline: with a grace of 60 s and 10 s spent on it, the
  // warning gets 50 s. If the time is used up, no warning is given.
  const auto left = deadline - timing::now();
  if (names.empty() || left <= timing::Duration::zero()) co_return;
  co_await warn.held(std::move(names), left);
}

Task<void> logHolders(Context ctx) {
  const std::string holders = co_await tools::vetoHolders(std::move(ctx));
  log::info("eject: veto holders", {{"holders", holders}});
}

Error vetoed(const plat::EjectResult& veto) {
  // The text gains the veto's details while kEjectVetoed stays as the cause.
  return Error::withCause(fmt::format("{} (veto {} {})", kEjectVetoed.message(), veto.vetoType, veto.vetoName),
                          kEjectVetoed);
}

}  // namespace

const Error kDeviceTimeout = Error::make("SAFE_EJECT_TIMEOUT: the device does not answer Windows");
const Error kEjectVetoed = Error::make("SAFE_EJECT_VETOED: Windows refused to release the device");

Task<Ejected> safeEject(TaskGroup& tasks, Context ctx, int vport, std::optional<OpenWarn> warn) {
  const std::vector<std::string> found = co_await importedAt(vport);
  // The eject needs exactly one target. With several candidates it is unclear which one is meant,
  // so each is flushed, none is ejected and the caller gets an error; with none, only the error
  // remains.
  if (found.size() != 1) {
    for (const auto& id : found) {
      Flushed flushed = co_await flushTimed(tasks, ctx, id, false);
      flushed.release();
    }
    co_return Ejected{.err = errorf("imported device on port {}: found {} candidates", vport, found.size())};
  }
  const std::string instanceId = found.front();
  auto locateNode = [instanceId] { return plat::currentHost()->deviceTree->locate(instanceId); };
  Result<plat::DevNode> node = co_await offload(std::move(locateNode));
  if (!node) {
    co_return Ejected{.err = errorf("CM_Locate_DevNode({}): CR 0x{:x}", instanceId, node.error().sysCode())};
  }

  const auto t0 = timing::now();
  Result<EjectOutcome> first = co_await flushAndEject(tasks, ctx, instanceId, *node);
  // Only a flush past its limit gets here as an error. A refusal or a silent device is an answer
  // and goes through the switch.
  if (!first) co_return Ejected{.err = first.error()};
  switch (first->answer) {
    case EjectAnswer::Done:
      log::info("eject: done", {{"eject_ms", first->ms}, {"ms", msSince(t0)}});
      co_return Ejected{};
    case EjectAnswer::NoAnswer:
      co_return co_await takeLocked(tasks, ctx, instanceId, kDeviceTimeout);
    case EjectAnswer::Vetoed:
      break;
  }
  plat::EjectResult veto = first->result;
  log::info("eject: vetoed", {{"veto", veto.vetoType},
                              {"by", veto.vetoName},
                              {"cr", veto.cr},
                              {"eject_ms", first->ms},
                              {"ms", msSince(t0)}});

  timing::Duration grace = timing::Duration::zero();
  // Without a warning, or with a grace of zero, the retries are skipped and the volumes are locked
  // straight after the first veto.
  if (warn) grace = co_await warn->grace();
  if (grace > timing::Duration::zero()) {
    const auto deadline = timing::now() + grace;
    // Spawned so that the retries start while the holders are still being looked up. The deadline
    // is shared, so the warning does not outlast the grace period.
    tasks.spawn("eject: tell holders", tellHolders(ctx, *warn, deadline));
    // The caller may end the wait early (its agent stops); what follows still has `ctx`.
    const Context waiting = ctx.withCancel();
    // The cut ends `waiting` and not `ctx`; otherwise the flush and lock after the loop would be
    // called off with it.
    const auto cutShort = warn->cut.onDone([waiting] { waiting.cancel(); });
    for (int tries = 1; timing::now() < deadline && !waiting.done(); ++tries) {
      // The pause comes first, as Windows has only just refused. It is cut to the time left: a
      // grace of 10 s with instant answers gives pauses of 3, 3, 3 and 1 s, the last attempt
      // falling on the deadline.
      const auto pause = std::min<timing::Duration>(deadline - timing::now(), kRetryEvery);
      (void)co_await sleepFor(waiting, pause);
      // A cut during the pause goes straight to locking, without another attempt.
      if (warn->cut.done()) break;
      Result<EjectOutcome> again = co_await flushAndEject(tasks, ctx, instanceId, *node);
      if (!again) co_return Ejected{.err = again.error()};
      if (again->answer == EjectAnswer::Done) {
        log::info("eject: done after the open-files warning", {{"tries", tries}, {"ms", msSince(t0)}});
        co_return Ejected{};
      }
      if (again->answer == EjectAnswer::NoAnswer) co_return co_await takeLocked(tasks, ctx, instanceId, kDeviceTimeout);
      // The final error reports the latest refusal, which may name another holder than the first.
      veto = again->result;
    }
    log::info("eject: files still open after the warning, taking it",
              {{"grace_ms", millis(grace)}, {"ms", msSince(t0)}});
  }

  // Windows still refuses, so the volumes are locked and dismounted before the forced detach. If
  // this times out, that error is returned in place of the veto.
  Flushed locked = co_await flushTimed(tasks, ctx, instanceId, true);
  if (locked.err) co_return Ejected{.err = locked.err};
  tasks.spawn("eject: veto holders", logHolders(ctx));
  co_return Ejected{.release = std::move(locked.release), .err = vetoed(veto)};
}

Task<void> flushImport(TaskGroup& tasks, Context ctx, int vport) {
  const std::vector<std::string> found = co_await importedAt(vport);
  // Unlike safeEject, this flushes nothing when there are several candidates.
  if (found.size() != 1) co_return;
  Flushed flushed = co_await flushTimed(tasks, std::move(ctx), found.front(), false);
  flushed.release();
}

}  // namespace dorv::agent::volumes
