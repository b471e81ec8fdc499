/*
 * Reads and changes devtree.json, where a "nodes" object maps each id to a node that names its
 * children by id. Every change runs inside a World::update callback, and a captured flag tells
 * whether the node was found, so a missing id gives false, not an error. Disabling, enabling and
 * restarting a hub share one helper, while removal must also correct the child lists of other
 * nodes. Searches walk the tree from its root and report ids in the spelling the document uses.
 */
#include "sim/simtool/device_edits.h"

#include <algorithm>

#include "base/strings.h"
#include "platform/sim/json_util.h"
#include "platform/sim/sim_registry.h"

namespace dorv::simtool {

namespace {

using plat::sim::findFold;
using plat::sim::json;
using plat::sim::storedKey;

Result<bool> editNode(const plat::sim::World& w, const std::string& id, const std::function<void(json&)>& edit) {
  bool found = false;
  Error e = w.update("devtree.json", json::object(), [&](json& doc) -> Error {
    json* nodes = findFold(doc, "nodes");
    json* node = nodes ? findFold(*nodes, id) : nullptr;
    if (!node) return {};
    found = true;
    edit(*node);
    return {};
  });
  if (e) return e;
  return found;
}

// Takes children with their parent, since a node left behind would have no parent list naming it.
void removeSubtree(json& nodes, const std::string& id, int depth) {
  json* node = findFold(nodes, id);
  if (!node || depth > 64) return;
  // Copied before the erase, which destroys the node holding this list.
  auto kids = plat::sim::valueOr<std::vector<std::string>>(*node, "children", {});
  nodes.erase(storedKey(nodes, id));
  for (const auto& k : kids) removeSubtree(nodes, k, depth + 1);
}

// Lists parents before children. The depth limit ends the recursion even when child lists form a
// loop.
void walk(const json& nodes, const std::string& id, int depth, std::vector<std::string>& order) {
  const json* node = findFold(nodes, id);
  if (!node || depth > 64) return;
  order.push_back(storedKey(nodes, id));
  for (const auto& k : plat::sim::valueOr<std::vector<std::string>>(*node, "children", {})) walk(nodes, k, depth + 1, order);
}

}  // namespace

Result<bool> disableDevice(const plat::sim::World& w, const std::string& id) {
  // Replaces the whole status object, so other fields stored in it are dropped.
  return editNode(w, id, [](json& node) { node["status"] = {{"started", false}, {"problem", 22}}; });
}

Result<bool> enableDevice(const plat::sim::World& w, const std::string& id) {
  return editNode(w, id, [](json& node) { node["status"] = {{"started", true}, {"problem", 0}}; });
}

Result<bool> removeDevice(const plat::sim::World& w, const std::string& id) {
  bool found = false;
  Error e = w.update("devtree.json", json::object(), [&](json& doc) -> Error {
    json* nodes = findFold(doc, "nodes");
    if (!nodes || !findFold(*nodes, id)) return {};
    found = true;
    // Child lists are searched in every node because nodes hold no link to a parent here. Lists
    // inside the subtree need no such care: they go with their nodes.
    for (auto& node : *nodes) {
      json* kids = findFold(node, "children");
      if (!kids || !kids->is_array()) continue;
      json kept = json::array();
      for (const auto& k : *kids) {
        if (!equalFold(k.get<std::string>(), id)) kept.push_back(k);
      }
      *kids = kept;
    }
    removeSubtree(*nodes, id, 0);
    return {};
  });
  if (e) return e;
  return found;
}

Result<bool> restartHubStack(const plat::sim::World& w, const std::string& hub) {
  auto upper = plat::sim::SimRegistry(w).get(plat::Hive::LocalMachine, "SYSTEM\\CurrentControlSet\\Enum\\" + hub,
                                              "UpperFilters", plat::RegView::Default);
  if (!upper) return upper.error();
  // A missing UpperFilters value counts as an empty list, and the hub is still restarted.
  std::vector<std::string> filters = *upper ? (*upper)->multi : std::vector<std::string>();
  auto services = w.read("services.json", json::object());
  if (!services) return services.error();
  std::vector<std::string> loaded;
  for (const auto& f : filters) {
    // A filter without a service is skipped and does not fail the restart.
    if (findFold(*services, f)) loaded.push_back(f);
  }
  auto found = editNode(w, hub, [&](json& node) {
    json& stack = node["stack"];
    if (!stack.is_array()) stack = json::array();
    for (const auto& f : loaded) {
      std::string driver = "\\Driver\\" + f;
      // Each new driver goes on top, so the last filter ends highest: a stack of H with filters a,
      // b becomes b, a, H. A driver already in the stack keeps its place.
      if (std::find(stack.begin(), stack.end(), driver) == stack.end()) stack.insert(stack.begin(), driver);
    }
    node["status"] = {{"started", true}, {"problem", 0}};
  });
  // Leaves before services.json is touched, so no service is marked running for a hub that is not
  // there.
  if (!found || !*found) return found;
  Error e = w.update("services.json", json::object(), [&](json& doc) -> Error {
    for (const auto& f : loaded) {
      // 4 is SERVICE_RUNNING.
      if (json* svc = findFold(doc, f)) (*svc)["state"] = 4;
    }
    return {};
  });
  if (e) return e;
  return true;
}

Result<std::vector<std::string>> findDevices(const plat::sim::World& w,
                                             const std::function<bool(const std::string&, const json&)>& pick) {
  auto doc = w.read("devtree.json", json::object());
  if (!doc) return doc.error();
  const json* nodes = findFold(*doc, "nodes");
  if (!nodes) return std::vector<std::string>();
  std::vector<std::string> order, out;
  walk(*nodes, plat::sim::valueOr<std::string>(*doc, "root", "HTREE\\ROOT\\0"), 0, order);
  for (const auto& id : order) {
    const json& node = *findFold(*nodes, id);
    // A node without "present" counts as present. An absent node is left out, but its children
    // were still walked and can be picked.
    if (plat::sim::valueOr(node, "present", true) && pick(id, node)) out.push_back(id);
  }
  return out;
}

}  // namespace dorv::simtool
