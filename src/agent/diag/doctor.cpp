/*
 * Reads the USB/IP services and walks the device tree into one JSON report. The small helpers turn
 * failed reads into empty strings, empty lists or "unknown", so one unreadable node does not end
 * the walk. `driverSnapshot` goes breadth first from the root, describes the emulated controller
 * through `virtualHub` and counts the other root hubs it meets. `DoctorLog` then compares whole
 * report texts to decide what is logged.
 */
#include "agent/diag/doctor.h"

#include <algorithm>
#include <deque>

#include "base/log.h"
#include "base/strings.h"
#include "net/dialer.h"

namespace dorv::agent::diag {

namespace {

using nlohmann::json;
using plat::DevNode;
using plat::DeviceTree;

// Matched exactly against a hardware id, whereas `kRootHub` is a prefix of the upper-cased
// instance id and so covers "USB\ROOT_HUB30" too.
constexpr std::string_view kUde = "ROOT\\USBIP_WIN2\\UDE";
constexpr std::string_view kRootHub = "USB\\ROOT_HUB";

// A failed read and a property that isn't there both give an empty list.
std::vector<std::string> regStrings(DeviceTree& tree, const DevNode& node, plat::DevRegProp prop) {
  auto v = tree.regStrings(node, prop);
  return v && *v ? **v : std::vector<std::string>();
}

std::vector<std::string> propStrings(DeviceTree& tree, const DevNode& node, plat::DevProp prop) {
  auto v = tree.devPropStrings(node, prop);
  return v && *v ? **v : std::vector<std::string>();
}

std::string firstOf(const std::vector<std::string>& v) { return v.empty() ? "" : v.front(); }

std::string idOf(DeviceTree& tree, const DevNode& node) {
  auto id = tree.id(node);
  return id ? *id : "";
}

bool isRootHub(const std::string& id) { return startsWith(toUpper(id), kRootHub); }

json virtualHub(DeviceTree& tree, const DevNode& controller) {
  json hub = {{"controller", idOf(tree, controller)},
              {"status", devStatus(tree, controller)},
              {"driver", firstOf(propStrings(tree, controller, plat::DevProp::DriverVersion))},
              {"inf", firstOf(propStrings(tree, controller, plat::DevProp::DriverInfPath))}};
  auto kids = tree.children(controller);
  // The "hub" keys are missing when the children can't be read or none is a root hub.
  if (!kids) return hub;
  for (const auto& kid : *kids) {
    const std::string id = idOf(tree, kid);
    if (!isRootHub(id)) continue;
    // With several root hubs, the last one is reported.
    hub["hub"] = id;
    hub["hub_status"] = devStatus(tree, kid);
    hub["hub_stack"] = propStrings(tree, kid, plat::DevProp::Stack);
    hub["hub_filter"] = hasFilter(tree, kid);
  }
  return hub;
}

}  // namespace

std::string svcName(uint32_t state) {
  switch (state) {
    case 0: return "absent";
    case 1: return "stopped";
    case 4: return "running";
    default: return "state " + std::to_string(state);
  }
}

std::string devStatus(DeviceTree& tree, const DevNode& node) {
  auto status = tree.status(node);
  if (!status || !*status) return "unknown";
  // Tested before the started state, so a node with problem 28 reads "problem 28" even if it also
  // counts as started.
  if ((*status)->flags & plat::kDnHasProblem) return "problem " + std::to_string((*status)->problem);
  return (*status)->started() ? "started" : "not started";
}

bool hasFilter(DeviceTree& tree, const DevNode& node) {
  auto stack = propStrings(tree, node, plat::DevProp::Stack);
  return std::any_of(stack.begin(), stack.end(),
                     [](const std::string& s) { return toLower(s).find("usbip2_filter") != std::string::npos; });
}

json driverSnapshot(plat::ServiceControl& services, DeviceTree& tree) {
  json report;
  json states = json::object();
  for (const char* name : {"usbipd", "usbip2_ude", "usbip2_filter"}) {
    auto status = services.query(name);
    // A query that fails is reported as "absent", just like state 0.
    states[name] = svcName(status ? static_cast<uint32_t>(status->state) : 0);
  }
  report["services"] = states;
  auto root = tree.locate("");
  if (!root) return report;
  json hub = nullptr;
  int64_t physical = 0, filtered = 0;
  std::deque<DevNode> walk{*root};
  while (!walk.empty()) {
    DevNode node = walk.front();
    walk.pop_front();
    // Only the first match becomes the virtual hub; after it, hardware ids are no longer read.
    if (hub.is_null()) {
      auto ids = regStrings(tree, node, plat::DevRegProp::HardwareIds);
      if (std::find(ids.begin(), ids.end(), kUde) != ids.end()) {
        hub = virtualHub(tree, node);
        // Its children are left out of the walk, otherwise the emulated root hub would be counted
        // as a physical one.
        continue;
      }
    }
    if (isRootHub(idOf(tree, node))) {
      ++physical;
      if (hasFilter(tree, node)) ++filtered;
      // Nothing below a root hub is visited, which keeps the walk away from the attached USB
      // devices.
      continue;
    }
    auto kids = tree.children(node);
    // Appending at the back makes the walk breadth first. A node whose children can't be read just
    // ends its branch.
    if (kids) walk.insert(walk.end(), kids->begin(), kids->end());
  }
  // Stays null when no emulated controller was found.
  report["virtual_hub"] = hub;
  report["physical_root_hubs"] = physical;
  report["physical_root_hubs_filtered"] = filtered;
  return report;
}

Task<bool> listening(Context ctx, std::string host, uint16_t port) {
  auto conn = co_await net::dialTcpWithin(std::move(ctx), std::move(host), port, std::chrono::seconds(1));
  // A refusal and a timeout both count as not listening.
  if (!conn) co_return false;
  (*conn)->close();
  co_return true;
}

std::string DoctorLog::note(const json& report) {
  // The JSON object keeps its keys sorted, so equal reports give equal texts whatever order the
  // keys were added in.
  std::string text = report.dump();
  bool changed = false;
  {
    std::lock_guard lock(mu);
    // `noted_` gets the first report logged whatever its text; the logging itself happens after
    // the lock is released.
    changed = !noted_ || text != last_;
    last_ = text;
    noted_ = true;
  }
  if (changed) log::info("driver doctor", {{"report", text}});
  return text;
}

}  // namespace dorv::agent::diag
