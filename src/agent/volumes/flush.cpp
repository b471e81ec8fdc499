/*
 * Finds the volumes below a device and takes them one after another: open, flush and, when asked,
 * lock and dismount. flushVolumes does the blocking work and answers with a Release that owns the
 * handles still open, while flushTimed runs it as work that may hang and limits the wait. A volume
 * that fails at a step is logged and the next one is taken, so the caller hears of the time limit
 * but not of single failures.
 */
#include "agent/volumes/flush.h"

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "agent/devices/device_nodes.h"
#include "agent/sessions/elapsed.h"
#include "agent/volumes/bounded_wait.h"
#include "agent/volumes/eject_errors.h"
#include "agent/volumes/volumes_on.h"
#include "base/clock.h"
#include "base/log.h"
#include "platform/host.h"

namespace dorv::agent::volumes {

namespace {

using Handles = std::vector<std::unique_ptr<plat::VolumeHandle>>;

// Locks, flushes and dismounts one open volume; the handle is kept only when the volume is
// both locked and dismounted, so that nothing more is written to it.
void dismountInto(Handles& kept, std::unique_ptr<plat::VolumeHandle> handle, const std::string& volume,
                  int64_t openMs) {
  auto t = timing::now();
  // The lock comes first so that other programs cannot write between the flush and the dismount. A
  // failed lock does not end the sequence: the flush and the dismount are still tried.
  const Error locked = handle->lock();
  const int64_t lockMs = msSince(t);
  t = timing::now();
  (void)handle->flush();
  const int64_t flushMs = msSince(t);
  t = timing::now();
  const Error dismounted = handle->dismount();
  const int64_t dismountMs = msSince(t);
  log::info("eject: volume dismounted", {{"volume", volume},
                                         {"locked", !locked},
                                         {"err", dismounted},
                                         {"open_ms", openMs},
                                         {"lock_ms", lockMs},
                                         {"flush_ms", flushMs},
                                         {"dismount_ms", dismountMs}});
  // An Error tests true when it holds a failure, so this reads "both succeeded". Otherwise the
  // handle closes as the function returns, which also gives up a lock that was obtained.
  if (!locked && !dismounted) kept.push_back(std::move(handle));
}

}  // namespace

const Error kVolumeTimeout = Error::make("SAFE_EJECT_TIMEOUT: the volume does not answer Windows");

Release flushVolumes(const std::string& instanceId, bool lock) {
  auto host = plat::currentHost();
  const auto kids = devices::descendants(*host->deviceTree, instanceId);
  if (kids.empty()) return [] {};
  const auto t0 = timing::now();
  const auto names = volumesOn(*host->deviceTree, *host->volumes, kids);
  log::info("eject: volumes found", {{"volumes", fmt::format("{}", fmt::join(names, ","))},
                                     {"kids", kids.size()},
                                     {"ms", msSince(t0)}});
  if (names.empty()) log::warn("eject: no volumes found", {{"device", instanceId}});
  // Shared because a std::function must be copyable and a vector of unique_ptr is not. Copies of
  // the Release refer to the same handles, and running it twice does no harm.
  auto kept = std::make_shared<Handles>();
  for (const auto& volume : names) {
    const auto opening = timing::now();
    auto handle = host->volumes->open(volume);
    const int64_t openMs = msSince(opening);
    if (!handle) {
      log::warn("eject: open volume", {{"volume", volume}, {"err", handle.error()}, {"ms", openMs}});
      continue;
    }
    if (lock) {
      dismountInto(*kept, std::move(*handle), volume, openMs);
      continue;
    }
    const auto flushing = timing::now();
    const Error flushed = (*handle)->flush();
    // Closed at once, so without `lock` the returned release has nothing left to hold and this
    // process does not keep the volume in use during an eject.
    handle->reset();
    if (flushed) {
      // The eject still goes on: Windows flushes once more when it lets the device go.
      log::warn("eject: volume flush failed", {{"volume", volume}, {"err", flushed}, {"flush_ms", msSince(flushing)}});
      continue;
    }
    log::info("eject: volume flushed", {{"volume", volume}, {"open_ms", openMs}, {"flush_ms", msSince(flushing)}});
  }
  return [kept] { kept->clear(); };
}

Task<Flushed> flushTimed(TaskGroup& tasks, Context ctx, std::string instanceId, bool lock) {
  auto flushing = hangingCall([instanceId, lock] { return flushVolumes(instanceId, lock); });
  // If the caller has given up, nobody else would get this Release, and volumes locked after the
  // limit would stay locked.
  std::function<void(Release)> late = [](Release release) { release(); };
  std::optional<Release> done = co_await waitBounded<Release>(tasks, "eject: flush", std::move(ctx),
                                                              std::chrono::seconds(120), std::move(flushing),
                                                              std::move(late));
  if (!done) co_return Flushed{.err = kVolumeTimeout};
  co_return Flushed{.release = std::move(*done)};
}

}  // namespace dorv::agent::volumes
