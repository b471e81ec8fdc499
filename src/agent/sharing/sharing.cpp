#include "agent/sharing/sharing.h"

#include <algorithm>

#include "agent/tools/tool_paths.h"
#include "agent/tools/usbip.h"
#include "base/strings.h"
#include "proto/catalogue.h"

namespace dorv::agent {

Sharing::Sharing(Agent& agent, std::unique_ptr<Shares> store, tools::HostVolumes volumes)
    : agent_(agent), store_(std::move(store)), volumes_(std::move(volumes)), orders_(agent.executor()) {}

void Sharing::setExports(std::shared_ptr<ExportsView> exports) { exports_ = std::move(exports); }

std::vector<std::pair<std::string, Handler>> Sharing::handlers() {
  auto device = [this](Context ctx, proto::Msg m) { return onDeviceShare(std::move(ctx), std::move(m)); };
  auto port = [this](Context ctx, proto::Msg m) { return onPortShare(std::move(ctx), std::move(m)); };
  return {{std::string(proto::type::kDeviceShare), device},
          {std::string(proto::type::kDeviceUnshare), device},
          {std::string(proto::type::kPortShare), port},
          {std::string(proto::type::kPortUnshare), port}};
}

void Sharing::connected(Context connection, TaskGroup& tasks) {
  tasks.spawn("inventory loop", inventoryLoop(std::move(connection)));
}

Task<void> Sharing::addToHello(proto::Msg& hello) {
  hello.Info->Ports = store_->ports();
  hello.Info->Exporter = co_await tools::versionOf(tools::usbipdExe());
}

Task<void> Sharing::welcome(const proto::Msg&, const AccountSettings& settings) {
  setAllow(settings.allow, settings.lenient);
  co_return;
}

// Models are compared as an upper-case set, so a list that differs only in case, order or repeats
// ("ab", "AB") counts as unchanged and keeps the cached verdicts. A real change clears them and
// raises `policyGen` under the same lock.
void Sharing::setAllow(const std::vector<std::string>& list, bool lenientPolicy) {
  std::set<std::string> models;
  for (const auto& text : list) models.insert(toUpper(text));
  std::lock_guard lock(mu);
  lenient = lenientPolicy;
  if (models == allow) return;
  allow = std::move(models);
  policy.clear();
  ++policyGen;
}

// Until setExports has supplied a view, no bus id counts as exporting.
bool Sharing::exporting(std::string_view busid) const {
  return exports_ && exports_->exportingBus(busid);
}

}  // namespace dorv::agent
