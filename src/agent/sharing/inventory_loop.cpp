// The inventory loop of one control connection.

#include <optional>

#include "agent/sharing/sharing.h"
#include "agent/tools/usbipd.h"
#include "base/log.h"
#include "base/offload.h"
#include "base/strings.h"
#include "proto/catalogue.h"
#include "proto/codec.h"

namespace dorv::agent {

namespace {
constexpr auto kPassEvery = std::chrono::seconds(3);
}  // namespace

// Belongs to one inventoryLoop call. A new connection starts with an empty one, so its first
// successful pass sends the inventory even if nothing has changed.
struct Sharing::LoopMemory {
  std::optional<std::string> sent;  // the last "inventory" as sent
  std::set<std::string> policyUnshared;  // instance ids
  std::map<std::string, timing::TimePoint> retryAt;
  std::string failure;  // the last pass's error, logged once
};

Task<void> Sharing::inventoryLoop(Context ctx) {
  LoopMemory memory;
  while (!ctx.done()) {
    co_await pass(ctx, memory);
    Error ended = co_await sleepFor(ctx, kPassEvery);
    if (ended) break;
  }
}

Task<void> Sharing::pass(Context ctx, LoopMemory& memory) {
  // Read before the inventory is taken: a welcome that arrives meanwhile counts from the next
  // pass, so no device is unbound on a verdict formed before it.
  const bool welcomed = agent_.settings().welcomed;
  auto found = co_await inv(ctx);
  if (!found) {
    // usbipd-win stopped or missing: said once, not every 3 s.
    if (found.error().message() != memory.failure) {
      memory.failure = found.error().message();
      log::warn("inventory", {{"err", found.error()}});
    }
    co_return;
  }
  // After one good pass, the same error counts as new and is logged again.
  memory.failure.clear();
  // These steps act on the inventory just read and don't update it. A device bound here is
  // therefore reported as shared by a later pass.
  co_await bindDue(ctx, found->toBind);
  if (welcomed) co_await unshareRefused(ctx, found->devices, memory.policyUnshared);
  co_await retryUnshares(ctx, found->devices, memory.retryAt, timing::now());
  if (exports_) co_await exports_->reconcileExports(found->devices);

  const auto& list = found->devices;
  // Counted before the move below, which empties the vector `list` refers to.
  devices_ = static_cast<int64_t>(list.size());
  denied_ = std::count_if(list.begin(), list.end(), [](const proto::Device& d) { return !d.Policy.empty(); });
  proto::Msg m;
  m.Type = proto::type::kInventory;
  m.Devices = std::move(found->devices);
  // Compared as sent: any field that differs is news for the server.
  std::string text = proto::encode(m);
  if (memory.sent == text) co_return;
  co_await agent_.send(std::move(m));
  memory.sent = std::move(text);
}

Task<void> Sharing::bindDue(Context ctx, const std::vector<proto::Device>& toBind) {
  for (const proto::Device& d : toBind) {
    // After an order of the user that came first; an unshare makes the claim fail.
    auto turn = co_await orders_.turn(d.BusID);
    if (!store_->claim(d.InstanceID)) continue;
    Error err = co_await tools::bind(ctx, d.BusID, true, volumes_);
    if (err) {
      log::warn("bind", {{"busid", d.BusID}, {"err", err}});
      continue;
    }
    auto remember = [this, id = d.InstanceID] { store_->set(id, true); };
    co_await offload(remember);
    log::info("shared by port", {{"busid", d.BusID}, {"port", d.Port}, {"device", d.Description}});
  }
}

Task<void> Sharing::unshareRefused(Context ctx, const std::vector<proto::Device>& list,
                                   std::set<std::string>& handled) {
  std::vector<const proto::Device*> candidates;
  std::set<std::string> candidateIds;
  for (const proto::Device& d : list) {
    // Only codes that begin with DENY_ unbind a device; with any other refusal the binding stays.
    // An attached device is left alone until it is free.
    if (d.Bound && !d.Attached && !d.InstanceID.empty() && startsWith(d.Policy, "DENY_")) {
      candidates.push_back(&d);
      candidateIds.insert(d.InstanceID);
    }
  }
  // An id that is no longer a candidate is forgotten, so a device that is allowed for a while and
  // then refused again is unbound again.
  std::erase_if(handled, [&](const std::string& id) { return !candidateIds.contains(id); });
  for (const proto::Device* d : candidates) {
    // Marked before the attempt: a failed unbind is logged once and not tried again while the
    // device stays a candidate.
    if (!handled.insert(d->InstanceID).second) continue;
    // Unbound only: it stays in the store, so it comes back if the policy allows it again.
    Error err = co_await tools::bind(ctx, d->BusID, false, volumes_);
    if (err) {
      log::warn("policy unshare", {{"busid", d->BusID}, {"reason", d->Policy}, {"err", err}});
    } else {
      log::info("unshared: the policy refuses it now", {{"busid", d->BusID}, {"reason", d->Policy}});
    }
  }
}

}  // namespace dorv::agent
