// Unsharing that may have to wait: a device whose volumes programs here still hold stays
// bound, its unshare pending with the programs' names, and is tried again while it is idle.

#include <fmt/format.h>

#include "agent/sharing/sharing.h"
#include "agent/tools/usbipd.h"
#include "agent/tools/veto_apps.h"
#include "base/log.h"
#include "base/offload.h"
#include "base/strings.h"

namespace dorv::agent {

namespace {
// Counted from the start of an attempt: with passes 3 s apart, a device tried at 0 s is skipped at
// 3, 6 and 9 s and tried again at 12 s.
constexpr auto kRetryEvery = std::chrono::seconds(10);
}  // namespace

Task<void> Sharing::unbindStopped(Context ctx, proto::Device device) {
  Error err = co_await tools::bind(ctx, device.BusID, false, volumes_);
  const std::string& id = device.InstanceID;
  // The store is keyed by instance id, so without one nothing can be recorded as pending and the
  // failure is only logged.
  if (id.empty()) {
    if (err) log::warn("bind", {{"busid", device.BusID}, {"err", err}});
    co_return;
  }
  std::optional<std::string> pending = store_->pending(id);
  if (!err) {
    if (pending) {
      log::info("unshare: done, the volume is free now", {{"busid", device.BusID}, {"device", device.Description}});
    }
    // The store writes its file before it returns, so this blocking work is moved off the
    // coroutine's thread.
    auto forget = [this, id] { store_->unshared(id); };
    co_await offload(forget);
    co_return;
  }
  std::string why = tools::unshareCode(err);
  // A stored "HOST_VOLUME_BUSY: a.exe" starts with the new code "HOST_VOLUME_BUSY", so the longer
  // text is kept. That saves another lookup of the holders on each retry and keeps the comparison
  // below from logging the same state again.
  if (pending && startsWith(*pending, why)) {
    why = *pending;
  } else if (why == "HOST_VOLUME_BUSY") {
    std::string holders = co_await tools::vetoHoldersHost(ctx, volumes_);
    std::vector<std::string> apps = tools::vetoApps(holders);
    if (!apps.empty()) why += fmt::format(": {}", fmt::join(apps, ","));
  }
  if (why != pending.value_or("")) {
    log::warn("unshare: not unbound, tried again when the volume is free",
              {{"busid", device.BusID}, {"why", why}, {"err", err}});
  }
  auto record = [this, id, why] { store_->pendUnshare(id, why); };
  co_await offload(record);
}

Task<void> Sharing::retryUnshares(Context ctx, const std::vector<proto::Device>& list,
                                  std::map<std::string, timing::TimePoint>& retryAt,
                                  timing::TimePoint now) {
  std::set<std::string> noted;
  for (const proto::Device& d : list) {
    if (d.Unsharing.empty() || d.Attached || exporting(d.BusID)) continue;
    noted.insert(d.InstanceID);
    auto due = retryAt.find(d.InstanceID);
    if (due != retryAt.end() && now < due->second) continue;
    retryAt[d.InstanceID] = now + kRetryEvery;
    auto turn = co_await orders_.turn(d.BusID);
    // The user may have shared it again meanwhile.
    if (!store_->pending(d.InstanceID)) continue;
    co_await unbindStopped(ctx, d);
  }
  std::erase_if(retryAt, [&](const auto& entry) { return !noted.contains(entry.first); });
}

}  // namespace dorv::agent
