/*
 * Frees a device's volumes in two passes: every volume is locked first, and only then is each one
 * flushed, dismounted and closed. freeHostVolumes looks up the names, freeBounded marks the device
 * as in progress and limits the wait, and freeVolumes does the work inside runMarked, which takes
 * the mark away when the work ends. The mark and the texts last logged are shared between calls
 * and guarded by `mu_`. Work that outlives the wait still uses this object, so the tasks must have
 * ended before it is destroyed.
 */
#include "agent/volumes/host_release.h"

#include <fmt/format.h>

#include "agent/devices/device_nodes.h"
#include "agent/tools/host_volumes.h"
#include "agent/volumes/bounded_wait.h"
#include "agent/volumes/volumes_on.h"
#include "base/log.h"
#include "base/offload.h"
#include "platform/host.h"

namespace dorv::agent::volumes {

namespace {

using std::chrono::milliseconds;
using Handle = std::shared_ptr<plat::VolumeHandle>;

constexpr int kLockTries = 3;
constexpr auto kLockPause = milliseconds(150);

// Closing a volume can block too, so the last references are dropped on the MayHang lane, and the
// caller waits until that is done.
Task<void> closeAll(std::vector<Handle> handles) {
  auto closing = [handles = std::move(handles)]() mutable { handles.clear(); };
  co_await offload(Lane::MayHang, std::move(closing));
}

}  // namespace

Task<Error> HostRelease::freeHostVolumes(Context ctx, std::string instanceId) {
  auto find = [instanceId] {
    auto host = plat::currentHost();
    return volumesOn(*host->deviceTree, *host->volumes, devices::descendants(*host->deviceTree, instanceId));
  };
  // This look-up comes before the bounded wait, so its time does not count towards the 120 s.
  std::vector<std::string> names = co_await offload(std::move(find));
  if (names.empty()) co_return Error();
  co_return co_await freeBounded(std::move(ctx), std::move(instanceId), std::move(names));
}

Task<Error> HostRelease::freeBounded(Context ctx, std::string instanceId, std::vector<std::string> volumes) {
  {
    std::lock_guard lock(mu_);
    // The mark follows the work, not the wait: if a release is still running after 120 s, its
    // caller gets the timeout, and a new request for the same device at 130 s gets it immediately
    // instead of starting a second release on the same volumes.
    if (!inFlight_.insert(instanceId).second) co_return tools::kHostVolumeTimeout;
  }
  auto freeing = [this, ctx, instanceId, volumes](Context wanted) {
    return runMarked(instanceId, freeVolumes(ctx, std::move(wanted), volumes));
  };
  std::function<void(Error)> late = [](Error) {};
  std::optional<Error> freed = co_await waitBounded<Error>(tasks_, "unshare: free host volumes", std::move(ctx),
                                                           std::chrono::seconds(120), std::move(freeing),
                                                           std::move(late));
  co_return freed ? *freed : tools::kHostVolumeTimeout;
}

Task<std::optional<Error>> HostRelease::runMarked(std::string instanceId, Task<Error> work) {
  // A destructor takes the mark away, so it goes even when the work ends with an exception.
  // Otherwise the device would be refused from then on.
  struct Unmark {
    HostRelease& self;
    std::string id;
    ~Unmark() {
      std::lock_guard lock(self.mu_);
      self.inFlight_.erase(id);
    }
  } unmark{*this, std::move(instanceId)};
  co_return co_await std::move(work);
}

Task<Error> HostRelease::freeVolumes(Context ctx, Context wanted, std::vector<std::string> volumes) {
  std::vector<Handle> locked;
  for (const auto& volume : volumes) {
    Locked l = co_await lockVolume(ctx, wanted, volume);
    if (!l.handle) {
      // Nothing has been dismounted yet, so closing the handles gives the volumes back as they
      // were. With D locked and E in use, D is unlocked and the error names E.
      co_await closeAll(std::move(locked));
      logBusy(volume, l.tries, l.err);
      co_return Error::withCause(fmt::format("{} ({})", tools::kHostVolumeBusy.message(), volume),
                                 tools::kHostVolumeBusy);
    }
    forget(volume);
    locked.push_back(std::move(l.handle));
  }
  // `locked[i]` belongs to `volumes[i]`, since the first loop added exactly one handle for each
  // name or left the function.
  for (size_t i = 0; i < volumes.size(); ++i) {
    // The frame keeps the handle: a copy in the offloaded call could outlive it on the pool and
    // close the volume after this release has ended.
    plat::VolumeHandle* handle = locked[i].get();
    auto dismount = [handle] {
      (void)handle->flush();
      return handle->dismount();
    };
    const Error err = co_await offload(Lane::MayHang, std::move(dismount));
    // Each volume is closed before the next is dismounted, and moving the handle out makes
    // closeAll its last owner.
    std::vector<Handle> one{std::move(locked[i])};
    co_await closeAll(std::move(one));
    log::info("unshare: host volume locked and dismounted", {{"volume", volumes[i]}, {"err", err}});
  }
  co_return Error();
}

Task<HostRelease::Locked> HostRelease::lockVolume(Context ctx, Context wanted, std::string volume) {
  auto opening = [volume]() -> Result<Handle> {
    auto opened = plat::currentHost()->volumes->open(volume);
    if (!opened) return opened.error();
    return Handle(std::move(*opened));
  };
  Task<std::optional<Result<Handle>>> trying = offloadWhile(Lane::MayHang, wanted, std::move(opening));
  std::optional<Result<Handle>> tried = co_await std::move(trying);
  // Empty means that the caller gave up before the open began. The error then comes from `wanted`,
  // as there is no answer from Windows.
  if (!tried) co_return Locked{.tries = 1, .err = wanted.err()};
  Result<Handle> opened = std::move(*tried);
  if (!opened) co_return Locked{.tries = 1, .err = opened.error()};
  Handle handle = *opened;
  Locked out;
  // The pause lies between tries only: try, 150 ms, try, 150 ms, try, so a busy volume costs about
  // 300 ms besides the lock calls. If `ctx` ends during a pause, its error replaces that of the
  // lock.
  for (out.tries = 1;; ++out.tries) {
    auto locking = [raw = handle.get()] { return raw->lock(); };
    out.err = co_await offload(Lane::MayHang, std::move(locking));
    if (!out.err) {
      out.handle = handle;
      co_return out;
    }
    if (out.tries == kLockTries) break;
    const Error slept = co_await sleepFor(ctx, kLockPause);
    if (slept) {
      out.err = slept;
      break;
    }
  }
  std::vector<Handle> last{std::move(handle)};
  co_await closeAll(std::move(last));
  co_return out;
}

void HostRelease::logBusy(const std::string& volume, int tries, const Error& err) {
  bool repeated = false;
  {
    std::lock_guard lock(mu_);
    // try_emplace leaves an existing text alone, so the comparison is with the previous failure.
    // "A", "A", "B" log at info, debug, info.
    auto [it, added] = lastError_.try_emplace(volume, err.message());
    repeated = !added && it->second == err.message();
    it->second = err.message();
  }
  const auto level = repeated ? log::Level::Debug : log::Level::Info;
  log::write(level, "unshare: host volume in use, not unbinding", {{"volume", volume}, {"tries", tries}, {"err", err}});
}

// Called once a volume could be locked, so that the next failure is logged at info again even if
// its text is the same.
void HostRelease::forget(const std::string& volume) {
  std::lock_guard lock(mu_);
  lastError_.erase(volume);
}

}  // namespace dorv::agent::volumes
