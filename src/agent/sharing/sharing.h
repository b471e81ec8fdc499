#pragma once

// Sharing: keeps the server's picture of this computer's USB devices current ("inventory",
// sent on change), binds the devices due to be shared (by hand, by port or from the store),
// unbinds those the policy refuses, retries unshares that open files blocked, and carries out
// "device.share", "device.unshare", "port.share" and "port.unshare".

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/control/agent.h"
#include "agent/devices/policies.h"
#include "agent/sharing/device_orders.h"
#include "agent/sharing/exports_view.h"
#include "agent/sharing/shares.h"
#include "agent/tools/host_volumes.h"
#include "base/clock.h"

namespace dorv::agent {

struct Inventory {
  std::vector<proto::Device> devices;  // with policy, port and sharing state filled in
  std::vector<proto::Device> toBind;   // due to be bound now
};

// Why a bus id may not be exported, and the device it names.
struct ShareCheck {
  std::string refusal;  // "" = may be shared; INVENTORY_FAILED, DEVICE_NOT_FOUND or a policy code
  proto::Device device;
};

class Sharing final : public Subsystem {
 public:
  Sharing(Agent& agent, std::unique_ptr<Shares> store, tools::HostVolumes volumes);

  // The export sessions, once they exist; before `Run`.
  void setExports(std::shared_ptr<ExportsView> exports);

  std::vector<std::pair<std::string, Handler>> handlers() override;
  void connected(Context connection, TaskGroup& tasks) override;
  Task<void> addToHello(proto::Msg& hello) override;
  Task<void> welcome(const proto::Msg& message, const AccountSettings& settings) override;

  // Every plugged-in device with its policy applied, and those to bind.
  Task<Result<Inventory>> inv(Context ctx);
  Task<ShareCheck> shareRefusal(Context ctx, std::string busid);
  // Unbinds a device that is no longer shared; an unbind blocked by open files stays pending
  // and is retried.
  Task<void> unbindStopped(Context ctx, proto::Device device);
  Shares& store() { return *store_; }

  // From the last inventory pass: devices seen, and how many of them the policy refuses.
  int64_t deviceCount() const { return devices_.load(); }
  int64_t deniedCount() const { return denied_.load(); }

  // Until the context ends, every 3 s: one pass, "inventory" sent when it changed.
  Task<void> inventoryLoop(Context ctx);

 private:
  struct LoopMemory;  // one connection's: last list sent, policy unshares done, retry times

  void setAllow(const std::vector<std::string>& list, bool lenient);
  Task<void> applyPolicy(Context ctx, std::vector<proto::Device>& devices);
  Task<void> pass(Context ctx, LoopMemory& memory);
  Task<void> bindDue(Context ctx, const std::vector<proto::Device>& toBind);
  Task<void> unshareRefused(Context ctx, const std::vector<proto::Device>& devices,
                            std::set<std::string>& handled);
  Task<void> retryUnshares(Context ctx, const std::vector<proto::Device>& devices,
                           std::map<std::string, timing::TimePoint>& retryAt,
                           timing::TimePoint now);
  Task<void> onDeviceShare(Context ctx, proto::Msg m);
  Task<void> onPortShare(Context ctx, proto::Msg m);
  bool exporting(std::string_view busid) const;

  Agent& agent_;
  const std::unique_ptr<Shares> store_;
  const tools::HostVolumes volumes_;
  std::shared_ptr<ExportsView> exports_;  // fixed once `Run` starts
  DeviceOrders orders_;                   // one device's orders one at a time

  mutable std::mutex mu;
  std::map<std::string, devices::DevInfo> policy;  // (lock) final verdicts, by instance id
  std::set<std::string> allow;                     // (lock) the account's models, upper case
  bool lenient = false;                            // (lock)
  uint64_t policyGen = 0;                          // (lock) raised when `allow` changes
  std::atomic<int64_t> devices_{0};
  std::atomic<int64_t> denied_{0};
};

}  // namespace dorv::agent
