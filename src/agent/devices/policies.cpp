/*
 * Judges a batch of devices in two passes. The first collects the facts and disk ids, so that one
 * disk query can serve the whole batch; the second combines both into a verdict per device.
 */
#include "agent/devices/policies.h"

#include "agent/devices/disk_query.h"
#include "platform/host.h"

namespace dorv::agent::devices {

std::map<std::string, DevInfo> policies(const Context& ctx, const std::vector<std::string>& instanceIds,
                                        const PolicyInputs& inputs) {
  auto& tree = *plat::host().deviceTree;
  std::map<std::string, DevFacts> found;
  std::vector<std::string> disks;
  for (const auto& id : instanceIds) {
    auto facts = pnpFacts(tree, id);
    if (!facts) continue;
    if (!facts->Disk.empty()) disks.push_back(facts->Disk);
    found.emplace(id, std::move(*facts));
  }
  std::map<std::string, DiskFacts> diskInfo;
  if (!disks.empty()) diskInfo = diskFacts(ctx, disks);

  std::map<std::string, DevInfo> out;
  for (const auto& id : instanceIds) {
    DevInfo info;
    auto facts = found.find(id);
    // A device that was not found still gets an entry, so every requested id has one in the
    // result.
    if (facts == found.end()) {
      info.policy = kPolicyUnknown;
      out[id] = std::move(info);
      continue;
    }
    const DevFacts& f = facts->second;
    info.product = f.Product;
    info.classes = f.Classes;
    // The disk query may have left this disk out; media then stays empty and the size 0.
    if (auto disk = diskInfo.find(f.Disk); !f.Disk.empty() && disk != diskInfo.end()) {
      info.media = disk->second.media;
      info.sizeGB = disk->second.sizeGB;
    }
    info.policy = verdict(id, inputs, f);
    info.special = liftable(id, info.policy, f);
    // A special refusal is reported as unknown until the device has been seen long enough. This
    // comes after `liftable`, which needs the real verdict, and clears `special` so that an
    // unknown device is not offered for lifting.
    if (info.policy == kDenySpecial && !seenLongEnough(id)) {
      info.policy = kPolicyUnknown;
      info.special = false;
    }
    out[id] = std::move(info);
  }
  return out;
}

}  // namespace dorv::agent::devices
