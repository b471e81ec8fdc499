// The user's sharing decisions: "device.share", "device.unshare", "port.share", "port.unshare".

#include "agent/sharing/sharing.h"
#include "agent/tools/usbipd.h"
#include "base/log.h"
#include "base/offload.h"
#include "proto/catalogue.h"
#include "proto/device_ids.h"

namespace dorv::agent {

namespace {

// `port` is the shared port `prefix` itself or a port below it.
bool under(std::string_view port, std::string_view prefix) {
  // An empty prefix covers nothing. With prefix "1-2", port "1-2.3" is below it, while "1-23" only
  // shares its first characters and is not.
  if (prefix.empty() || !port.starts_with(prefix)) return false;
  return port.size() == prefix.size() || port[prefix.size()] == '#' || port[prefix.size()] == '.';
}

}  // namespace

Task<void> Sharing::onDeviceShare(Context ctx, proto::Msg m) {
  if (!proto::ValidBusID(m.BusID)) co_return;
  // Taken before the inventory is read, so the state judged below already reflects the earlier
  // orders for this device; held until the handler returns.
  auto turn = co_await orders_.turn(m.BusID);
  const bool share = m.Type == proto::type::kDeviceShare;
  ShareCheck check = co_await shareRefusal(ctx, m.BusID);
  const proto::Device& device = check.device;
  const std::string& id = device.InstanceID;
  bool lenientPolicy;
  {
    std::lock_guard lock(mu);
    lenientPolicy = lenient;
  }
  // Both the order and the device itself must say special, so an order cannot lift any other
  // refusal. Without an instance id there is nothing to record the consent under.
  const bool byHand = share && !check.refusal.empty() && m.Special && device.Special && !id.empty();
  if (byHand && !lenientPolicy) {
    log::warn("share refused: special devices are locked by the strict policy",
              {{"busid", m.BusID}, {"reason", check.refusal}});
    co_return;
  }
  if (byHand) {
    auto agree = [this, id] { store_->consent(id, true); };
    co_await offload(agree);
    log::info("special device shared by hand", {{"busid", m.BusID}, {"refusal", check.refusal}});
    check.refusal.clear();
  }
  if (share && !check.refusal.empty()) {
    // Nothing goes back: the next inventory shows the device unshared, with its policy.
    log::warn("share refused by local policy", {{"busid", m.BusID}, {"reason", check.refusal}});
    co_return;
  }

  if (!share) {
    // The store changes even when the device is in use or the unbind later fails, so the sharing
    // loop does not bind it again. The id is empty when the inventory failed or lacks the bus id.
    if (!id.empty()) {
      auto forget = [this, id] { store_->set(id, false); };
      co_await offload(forget);
    }
    if (device.Attached || exporting(m.BusID)) {
      log::info("unshare: the device is in use, unbound when the session ends", {{"busid", m.BusID}});
      co_return;
    }
    // The device is blank when the lookup found nothing; the bus id from the order still lets the
    // unbind go ahead.
    proto::Device target = device;
    target.BusID = m.BusID;
    co_await unbindStopped(ctx, std::move(target));
    co_return;
  }

  Error err = co_await tools::bind(ctx, m.BusID, true, volumes_);
  if (err) {
    log::warn("bind", {{"busid", m.BusID}, {"err", err}});
    // Only consent given by this order is withdrawn. A device consented to earlier arrives with no
    // refusal, so byHand is false and its consent survives a failed bind.
    if (byHand) {
      auto withdraw = [this, id] { store_->consent(id, false); };
      co_await offload(withdraw);
    }
    co_return;
  }
  auto remember = [this, id] { store_->set(id, true); };
  co_await offload(remember);
}

Task<void> Sharing::onPortShare(Context ctx, proto::Msg m) {
  const bool share = m.Type == proto::type::kPortShare;
  const std::string port = m.Body;
  auto change = [this, port, share] { return store_->setPort(port, share); };
  const bool changed = co_await offload(change);
  if (changed) {
    log::info("port sharing", {{"port", port}, {"on", share}});
    co_await agent_.hello();
  }
  // A shared port: the next inventory pass binds what it now covers.
  if (share) co_return;
  auto found = co_await inv(ctx);
  if (!found) co_return;
  for (proto::Device& d : found->devices) {
    // Runs after the port has left the store, so covers() asks about the remaining ports: with
    // "1-2" and "1-2.3" both shared, unsharing "1-2" leaves a device on "1-2.3" alone.
    if (!d.Bound || !under(d.Port, port) || store_->covers(d.Port)) continue;
    auto turn = co_await orders_.turn(d.BusID);
    auto forget = [this, id = d.InstanceID] { store_->set(id, false); };
    co_await offload(forget);
    // In use: forgotten in the store, but its binding is left in place here.
    if (d.Attached || exporting(d.BusID)) continue;
    co_await unbindStopped(ctx, std::move(d));
  }
}

}  // namespace dorv::agent
