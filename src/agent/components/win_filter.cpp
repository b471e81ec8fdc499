#include "agent/components/win_filter.h"

#include <algorithm>
#include <deque>

#include <fmt/core.h>

#include "agent/components/filter_reboot.h"
#include "agent/components/service_ops.h"
#include "agent/components/tool_run.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/host.h"
#include "platform/win_errors.h"

namespace dorv::agent {

namespace {

using namespace std::chrono_literals;
using plat::Hive;
using plat::RegValue;
using plat::RegView;

constexpr std::string_view kClassKey =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{36fc9e60-c465-11cf-8056-444553540000}";
constexpr std::string_view kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\usbip2_filter";
constexpr std::string_view kUdeHardwareId = "ROOT\\USBIP_WIN2\\UDE";

std::string hubKey(const std::string& hub) { return "SYSTEM\\CurrentControlSet\\Enum\\" + hub; }

std::string psQuoted(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out;
}

Result<std::vector<std::string>> multiString(std::string_view key, std::string_view value) {
  auto read = plat::host().registry->get(Hive::LocalMachine, key, value, RegView::Reg64);
  if (!read) return read.error();
  return *read ? (*read)->multi : std::vector<std::string>();
}

Error writeMulti(std::string_view key, std::string_view value, const std::vector<std::string>& list) {
  auto& registry = *plat::host().registry;
  if (list.empty()) {
    Error err = registry.deleteValue(Hive::LocalMachine, key, value, RegView::Reg64);
    return err.isSys(plat::win::kFileNotFound) ? Error() : err;
  }
  return registry.set(Hive::LocalMachine, key, value, RegValue::ofMulti(list), RegView::Reg64);
}

class WinFilter final : public FilterHost {
 public:
  explicit WinFilter(Context ctx) : ctx_(std::move(ctx)) {}

  Result<FilterSvcInfo> service() override {
    auto config = plat::host().services->config(kFilterName);
    if (!config) {
      if (config.error().isSys(plat::win::kServiceDoesNotExist)) return FilterSvcInfo{};
      return config.error();
    }
    FilterSvcInfo info{.exists = true, .start = static_cast<uint32_t>(config->start), .image = config->binaryPath};
    auto& registry = *plat::host().registry;
    if (auto flag = registry.get(Hive::LocalMachine, kServiceKey, "DeleteFlag", RegView::Reg64); flag && *flag) {
      info.deleteFlag = (*flag)->dword != 0;
    }
    if (auto owners = multiString(kServiceKey, "Owners")) info.owners = *owners;
    return info;
  }

  bool sysPresent() override {
    return fileExists(joinPath(joinPath(joinPath(systemRoot(), "System32"), "drivers"), "usbip2_filter.sys"));
  }

  Error createService() override {
    Error err = plat::host().services->create({.name = std::string(kFilterName),
                                               .display = std::string(kFilterDisplay),
                                               .type = plat::ServiceType::KernelDriver,
                                               .start = plat::StartType::Demand,
                                               .errorControl = plat::ErrorControl::Severe,
                                               .binaryPath = std::string(kFilterImage)});
    if (err) return err;
    return plat::host().registry->set(Hive::LocalMachine, std::string(kServiceKey) + "\\Parameters", "VerboseOn",
                                      RegValue::ofDword(1), RegView::Reg64);
  }

  Error setDemand() override { return setStartType(kFilterName, plat::StartType::Demand); }

  Error setImage() override {
    auto& services = *plat::host().services;
    auto config = services.config(kFilterName);
    if (!config) return config.error();
    return services.setConfig(kFilterName, std::nullopt, std::string(kFilterImage));
  }

  Error unmark() override {
    auto& registry = *plat::host().registry;
    for (std::string_view value : {"DeleteFlag", "Owners"}) {
      Error err = registry.deleteValue(Hive::LocalMachine, kServiceKey, value, RegView::Reg64);
      if (err && !err.isSys(plat::win::kFileNotFound)) return err;
    }
    return {};
  }

  Result<std::vector<std::string>> classFilters() override {
    auto exists = plat::host().registry->keyExists(Hive::LocalMachine, kClassKey, RegView::Reg64);
    if (!exists) return exists.error();
    if (!*exists) return Error::make("USB class key: the system cannot find the file specified", plat::win::kFileNotFound);
    return multiString(kClassKey, "UpperFilters");
  }

  Error setClassFilters(const std::vector<std::string>& filters) override {
    return writeMulti(kClassKey, "UpperFilters", filters);
  }

  Result<bool> hubFilter() override {
    std::string hub = virtualHub();
    if (hub.empty()) return kVirtualHubMissing;
    auto filters = multiString(hubKey(hub), "UpperFilters");
    if (!filters) return filters.error();
    return std::ranges::any_of(*filters, isFilter);
  }

  Error addHubFilter() override {
    std::string hub = virtualHub();
    if (hub.empty()) return kVirtualHubMissing;
    auto filters = multiString(hubKey(hub), "UpperFilters");
    if (!filters) return filters.error();
    return writeMulti(hubKey(hub), "UpperFilters", withFilterLast(*filters));
  }

  bool running() override { return serviceRunning(kFilterName); }

  Error restartVirtualHub() override {
    std::string hub = virtualHub();
    if (hub.empty()) return kVirtualHubMissing;
    std::string command = fmt::format(
        "$i = '{}'; Disable-PnpDevice -InstanceId $i -Confirm:$false -ErrorAction Stop; "
        "Enable-PnpDevice -InstanceId $i -Confirm:$false -ErrorAction Stop",
        psQuoted(hub));
    return runPowerShell(ctx_, command, 120s).err;
  }

  Error markReboot() override { return markFilterReboot(); }

 private:
  Context ctx_;
};

bool isController(plat::DeviceTree& tree, const plat::DevNode& node) {
  auto ids = tree.regStrings(node, plat::DevRegProp::HardwareIds);
  return ids && *ids && std::ranges::find((*ids)->begin(), (*ids)->end(), kUdeHardwareId) != (*ids)->end();
}

}  // namespace

std::unique_ptr<FilterHost> winFilter(const Context& ctx) { return std::make_unique<WinFilter>(ctx); }

std::string virtualHub() {
  auto& tree = *plat::host().deviceTree;
  auto root = tree.locate("");
  if (!root) return "";
  std::deque<plat::DevNode> queue{*root};
  while (!queue.empty()) {
    plat::DevNode node = queue.front();
    queue.pop_front();
    auto children = tree.children(node);
    if (!children) continue;
    if (isController(tree, node)) {
      for (const auto& child : *children) {
        auto id = tree.id(child);
        if (id && startsWith(toUpper(*id), "USB\\ROOT_HUB")) return *id;
      }
      return "";
    }
    queue.insert(queue.end(), children->begin(), children->end());
  }
  return "";
}

}  // namespace dorv::agent
