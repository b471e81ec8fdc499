// The full inventory: usbipd's devices with the policy, the physical port and the sharing
// state of each.

#include <algorithm>

#include "agent/devices/device_nodes.h"
#include "agent/sharing/sharing.h"
#include "agent/tools/usbipd.h"
#include "base/offload.h"
#include "platform/host.h"
#include "proto/device_ids.h"

namespace dorv::agent {

namespace {

using devices::DevInfo;
using devices::kPolicyUnknown;

// Overwrites every policy field, so nothing of an earlier verdict remains. Lenient is cleared too;
// applyPolicy sets it again afterwards where it applies.
void showPolicy(proto::Device& d, const DevInfo& info) {
  d.Policy = info.policy;
  d.Lenient.clear();
  d.Product = info.product;
  d.Classes = info.classes;
  d.Media = info.media;
  d.SizeGB = info.sizeGB;
  d.Special = info.special;
}

void addPlaces(std::vector<proto::Device>& list) {
  auto& tree = *plat::host().deviceTree;
  for (proto::Device& d : list) {
    d.Port = devices::portOf(tree, d.InstanceID);
    d.Serial = proto::HasSerial(d.InstanceID);
    d.Container = devices::containerOf(tree, d.InstanceID);
  }
}

}  // namespace

Task<void> Sharing::applyPolicy(Context ctx, std::vector<proto::Device>& list) {
  std::vector<std::string> fresh;
  devices::PolicyInputs inputs;
  uint64_t gen;
  {
    std::lock_guard lock(mu);
    for (const proto::Device& d : list) {
      if (d.InstanceID.empty() || policy.contains(d.InstanceID)) continue;
      if (std::find(fresh.begin(), fresh.end(), d.InstanceID) == fresh.end()) fresh.push_back(d.InstanceID);
    }
    inputs.allowedModels = allow;
    gen = policyGen;
  }
  if (!fresh.empty()) {
    const AgentConfig& cfg = agent_.config();
    inputs.allowedClasses = {cfg.AllowClasses.begin(), cfg.AllowClasses.end()};
    inputs.allowInternal = cfg.AllowInternal;
    auto evaluate = [&ctx, &fresh, &inputs] { return devices::policies(ctx, fresh, inputs); };
    std::map<std::string, DevInfo> results = co_await offload(Lane::Tools, evaluate);
    std::lock_guard lock(mu);
    for (auto& [id, info] : results) {
      // Judged against an allow list that has changed since: not to be trusted or kept.
      if (gen != policyGen) info = DevInfo{.policy = std::string(kPolicyUnknown)};
      if (info.policy != kPolicyUnknown) {
        policy[id] = info;
        continue;
      }
      policy.erase(id);
      for (proto::Device& d : list) {
        if (d.InstanceID == id) showPolicy(d, info);
      }
    }
  }
  std::lock_guard lock(mu);
  for (proto::Device& d : list) {
    auto it = policy.find(d.InstanceID);
    if (it == policy.end()) {
      // No verdict (no instance id to judge, or the cache was emptied meanwhile): not
      // shareable, and judged again on the next pass. An empty policy means "may be shared".
      if (d.Policy != kPolicyUnknown) showPolicy(d, DevInfo{.policy = std::string(kPolicyUnknown)});
      continue;
    }
    showPolicy(d, it->second);
    // A special device the user shared by hand is allowed; the code it was lifted from shows.
    if (d.Special && (store_->consented(d.InstanceID) || store_->has(d.InstanceID))) {
      d.Lenient = std::move(d.Policy);
      d.Policy.clear();
    }
  }
}

// The order matters: Shares::filter reads the policy and the port of each device, so applyPolicy
// and addPlaces have to come before it.
Task<Result<Inventory>> Sharing::inv(Context ctx) {
  auto list = co_await tools::inventory(ctx);
  if (!list) co_return list.error();
  co_await applyPolicy(ctx, *list);
  // The adopted ids are only in memory at first; the filter call below saves them and ends the
  // adoption. If reading them fails, the inventory fails and the next one tries again.
  if (store_->needsAdopt()) {
    auto ids = co_await tools::persistedIDs(ctx);
    if (!ids) co_return ids.error();
    store_->adoptPersisted(*ids);
  }
  std::set<std::string> exported;
  if (exports_) exported = exports_->exportedBuses();
  Inventory out{.devices = std::move(*list)};
  // The device tree and the store's file are blocking.
  auto place = [this, &out, &exported] {
    addPlaces(out.devices);
    out.toBind = store_->filter(out.devices, exported);
  };
  co_await offload(place);
  co_return out;
}

// Takes a full new inventory instead of trusting the last one sent. An empty refusal means the
// device may be shared.
Task<ShareCheck> Sharing::shareRefusal(Context ctx, std::string busid) {
  auto found = co_await inv(std::move(ctx));
  if (!found) co_return ShareCheck{.refusal = "INVENTORY_FAILED"};
  for (proto::Device& d : found->devices) {
    // Braced initializers run from left to right, so Policy is copied before the device is moved
    // away.
    if (d.BusID == busid) co_return ShareCheck{.refusal = d.Policy, .device = std::move(d)};
  }
  co_return ShareCheck{.refusal = "DEVICE_NOT_FOUND"};
}

}  // namespace dorv::agent
