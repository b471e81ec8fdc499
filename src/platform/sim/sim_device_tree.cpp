#include "platform/sim/sim_device_tree.h"

#include <thread>

#include "base/strings.h"
#include "platform/sim/json_util.h"
#include "platform/win_errors.h"

namespace dorv::plat::sim {

namespace {

constexpr const char* kDeviceTreeFile = "devtree.json";
// PNP_VetoOutstandingOpen: open handles on the device kept it.
constexpr int kVetoOutstandingOpen = 6;

Error noSuchNode(std::string_view id) {
  return sysError("locate device " + quote(id) + ": CR_NO_SUCH_DEVNODE", win::kCrNoSuchDevnode);
}

struct Tree {
  json doc;
  const json& nodes() const {
    // Static, so the returned reference stays valid when the document has no nodes.
    static const json empty = json::object();
    const json* n = findFold(doc, "nodes");
    return n ? *n : empty;
  }
  std::string rootId() const { return valueOr<std::string>(doc, "root", "HTREE\\ROOT\\0"); }
  const json* node(std::string_view id) const { return findFold(nodes(), id); }
};

Result<Tree> load(const World& w) {
  auto doc = w.read(kDeviceTreeFile, json::object());
  if (!doc) return doc.error();
  return Tree{std::move(*doc)};
}

// Loads the tree and finds the node, or the CR error.
template <class F>
auto withNode(const World& w, const DevNode& n, F&& f) -> decltype(f(std::declval<const Tree&>(), std::declval<const json&>())) {
  auto tree = load(w);
  if (!tree) return tree.error();
  const json* node = tree->node(n.instanceId);
  if (!node) return noSuchNode(n.instanceId);
  // A value that get cannot convert throws inside f and comes back as an Error here, rather than
  // leaving the device tree as an exception.
  try {
    return f(*tree, *node);
  } catch (const json::exception& e) {
    return Error::make(std::string("devtree.json: ") + e.what());
  }
}

std::string_view fieldOf(DevRegProp p) {
  switch (p) {
    case DevRegProp::HardwareIds: return "hardware_ids";
    case DevRegProp::CompatibleIds: return "compatible_ids";
    case DevRegProp::Class: return "class";
    case DevRegProp::Capabilities: return "capabilities";
    case DevRegProp::Address: return "address";
    case DevRegProp::LocationPaths: return "location_paths";
  }
  return "";
}

std::string_view fieldOf(DevProp p) {
  switch (p) {
    case DevProp::BusReportedDeviceDesc: return "bus_desc";
    case DevProp::ContainerId: return "container";
    case DevProp::Stack: return "stack";
    case DevProp::DriverVersion: return "driver_version";
    case DevProp::DriverInfPath: return "inf";
  }
  return "";
}

// The storage numbers of a node and its descendants.
void storageUnder(const Tree& t, const json& node, std::vector<json>& out, int depth = 0) {
  // The children are names in an editable file and may form a loop; the depth limit ends it. A
  // node met twice just repeats its numbers, which does not matter for the comparison in
  // busyVolume.
  if (depth > 64) return;
  if (const json* s = findFold(node, "storage")) out.push_back(*s);
  if (const json* kids = findFold(node, "children"); kids && kids->is_array()) {
    for (const auto& k : *kids) {
      if (const json* child = t.node(k.get<std::string>())) storageUnder(t, *child, out, depth + 1);
    }
  }
}

struct BusyVolume {
  std::string name;
  std::vector<std::string> programs;
};

// The first busy volume on the node's disks: its name and the programs holding it.
std::optional<BusyVolume> busyVolume(const World& w, const Tree& t, const json& node) {
  std::vector<json> storage;
  storageUnder(t, node, storage);
  if (storage.empty()) return std::nullopt;
  auto vols = w.read("volumes.json", json::array());
  // An unreadable or malformed volumes.json counts as no busy volume, so it does not stop an
  // ejection.
  if (!vols || !vols->is_array()) return std::nullopt;
  for (const auto& v : *vols) {
    const json* s = findFold(v, "storage");
    const json* busy = findFold(v, "busy_by");
    if (!s || !busy || !busy->is_array() || busy->empty()) continue;
    for (const auto& st : storage) {
      // Storage numbers are compared as whole JSON values: an object with one extra field does not
      // match.
      if (st == *s) return BusyVolume{valueOr<std::string>(v, "name", ""), valueOr<std::vector<std::string>>(v, "busy_by", {})};
    }
  }
  return std::nullopt;
}

void removeSubtree(json& nodes, const std::string& id, int depth = 0) {
  json* node = findFold(nodes, id);
  if (!node || depth > 64) return;
  // The names are copied first because erase destroys the node they are read from. Erasing before
  // the recursion also ends a loop, since a node met again is no longer found.
  std::vector<std::string> kids;
  if (const json* k = findFold(*node, "children"); k && k->is_array()) kids = k->get<std::vector<std::string>>();
  nodes.erase(storedKey(nodes, id));
  for (const auto& k : kids) removeSubtree(nodes, k, depth + 1);
}

bool ejectHangs(const World& w, std::string_view id) {
  auto tree = load(w);
  const json* node = tree ? tree->node(id) : nullptr;
  const json* eject = node ? findFold(*node, "eject") : nullptr;
  return eject && valueOr(*eject, "hang", false);
}

// Counts the requests held right now in the node's "eject"."hung".
void countHung(const World& w, std::string_view id, int64_t by) {
  (void)w.update(kDeviceTreeFile, json::object(), [&](json& doc) -> Error {
    json* nodes = findFold(doc, "nodes");
    json* node = nodes ? findFold(*nodes, id) : nullptr;
    if (!node) return {};
    json& eject = (*node)["eject"];
    eject["hung"] = valueOr<int64_t>(eject, "hung", 0) + by;
    return {};
  });
}

// A request Windows does not answer for as long as the node's "eject"."hang" holds.
void holdWhileHung(const World& w, std::string_view id) {
  if (!ejectHangs(w, id)) return;
  countHung(w, id, 1);
  while (ejectHangs(w, id)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  countHung(w, id, -1);
}

}  // namespace

Result<DevNode> SimDeviceTree::locate(std::string_view instanceId) {
  auto tree = load(world_);
  if (!tree) return tree.error();
  // An empty id asks for the root. The result carries the key as stored: asking for usb\a when the
  // file has USB\A returns USB\A.
  std::string id = instanceId.empty() ? tree->rootId() : std::string(instanceId);
  if (!tree->node(id)) return noSuchNode(id);
  return DevNode{0, storedKey(tree->nodes(), id)};
}

Result<std::vector<DevNode>> SimDeviceTree::children(const DevNode& n) {
  return withNode(world_, n, [](const Tree& t, const json& node) -> Result<std::vector<DevNode>> {
    std::vector<DevNode> out;
    if (const json* kids = findFold(node, "children"); kids && kids->is_array()) {
      for (const auto& k : *kids) {
        std::string id = k.get<std::string>();
        // A child listed without a node of its own is left out. The id keeps the spelling of the
        // children list.
        if (t.node(id)) out.push_back({0, id});
      }
    }
    return out;
  });
}

Result<std::optional<DevNode>> SimDeviceTree::parent(const DevNode& n) {
  return withNode(world_, n, [&](const Tree& t, const json&) -> Result<std::optional<DevNode>> {
    // Nodes do not name their parent, so the children lists are searched; a node in none of them,
    // such as the root, gives an empty optional.
    for (auto it = t.nodes().begin(); it != t.nodes().end(); ++it) {
      const json* kids = findFold(*it, "children");
      if (!kids || !kids->is_array()) continue;
      for (const auto& k : *kids) {
        if (equalFold(k.get<std::string>(), n.instanceId)) return std::optional<DevNode>(DevNode{0, it.key()});
      }
    }
    return std::optional<DevNode>();
  });
}

Result<std::string> SimDeviceTree::id(const DevNode& n) {
  // This still goes through withNode, so an id that has left the tree fails. The caller's own
  // spelling is returned, not the stored one.
  return withNode(world_, n, [&](const Tree&, const json&) -> Result<std::string> { return n.instanceId; });
}

Result<std::optional<std::string>> SimDeviceTree::regString(const DevNode& n, DevRegProp prop) {
  return withNode(world_, n, [&](const Tree&, const json& node) -> Result<std::optional<std::string>> {
    const json* v = findFold(node, fieldOf(prop));
    // A value of another type counts as absent, not as an error.
    if (!v || !v->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(v->get<std::string>());
  });
}

Result<std::optional<std::vector<std::string>>> SimDeviceTree::regStrings(const DevNode& n, DevRegProp prop) {
  return withNode(world_, n, [&](const Tree&, const json& node) -> Result<std::optional<std::vector<std::string>>> {
    const json* v = findFold(node, fieldOf(prop));
    if (!v || !v->is_array()) return std::optional<std::vector<std::string>>();
    return std::optional(v->get<std::vector<std::string>>());
  });
}

Result<std::optional<uint32_t>> SimDeviceTree::regDword(const DevNode& n, DevRegProp prop) {
  return withNode(world_, n, [&](const Tree&, const json& node) -> Result<std::optional<uint32_t>> {
    const json* v = findFold(node, fieldOf(prop));
    if (!v || !v->is_number_integer()) return std::optional<uint32_t>();
    return std::optional(v->get<uint32_t>());
  });
}

Result<std::optional<std::vector<std::string>>> SimDeviceTree::devPropStrings(const DevNode& n, DevProp prop) {
  return withNode(world_, n, [&](const Tree&, const json& node) -> Result<std::optional<std::vector<std::string>>> {
    const json* v = findFold(node, fieldOf(prop));
    if (!v || v->is_null()) return std::optional<std::vector<std::string>>();
    // A single string becomes a list of one. Container ids are lowered in this form, so ABC comes
    // back as abc; an array is returned as written.
    if (v->is_string()) {
      std::string s = v->get<std::string>();
      return std::optional(std::vector<std::string>{prop == DevProp::ContainerId ? toLower(s) : s});
    }
    return std::optional(v->get<std::vector<std::string>>());
  });
}

Result<std::optional<DevStatus>> SimDeviceTree::status(const DevNode& n) {
  return withNode(world_, n, [&](const Tree&, const json& node) -> Result<std::optional<DevStatus>> {
    const json* s = findFold(node, "status");
    // A node marked as not present has no status, though the other queries still answer for it.
    if (!valueOr(node, "present", true)) return std::optional<DevStatus>();
    DevStatus out;
    bool started = s ? valueOr(*s, "started", true) : true;
    // A start time in the future holds the device back: with start_at_unix_ms 5000 it is not
    // started at 4999 and is started at 5000, without a write to the file.
    if (s && valueOr<int64_t>(*s, "start_at_unix_ms", 0) > nowUnixMs()) started = false;
    out.problem = s ? valueOr<uint32_t>(*s, "problem", 0) : 0;
    out.flags = kDnDriverLoaded;
    // A problem rules out started: no status object gives loaded and started, while problem 10
    // gives loaded and has-problem even when started is true.
    if (started && out.problem == 0) out.flags |= kDnStarted;
    if (out.problem != 0) out.flags |= kDnHasProblem;
    return std::optional(out);
  });
}

Result<std::vector<std::string>> SimDeviceTree::interfaces(std::string_view classGuid, std::string_view instanceId) {
  return withNode(world_, DevNode{0, std::string(instanceId)},
                  [&](const Tree&, const json& node) -> Result<std::vector<std::string>> {
                    const json* ifaces = findFold(node, "interfaces");
                    const json* paths = ifaces ? findFold(*ifaces, classGuid) : nullptr;
                    if (!paths || !paths->is_array()) return std::vector<std::string>();
                    return paths->get<std::vector<std::string>>();
                  });
}

namespace {

// Windows records each program that stops a removal as Kernel-PnP event 225.
Error recordVetoEvents(const World& w, const std::string& device, const std::vector<std::string>& programs) {
  return w.update(kDeviceTreeFile, json::object(), [&](json& doc) -> Error {
    for (const auto& program : programs) {
      // push_back turns a missing events member, created as null, into an array. The time is in
      // whole seconds: 1700000000123 ms becomes 1700000000.
      doc["events"].push_back(
          {{"at_unix", nowUnixMs() / 1000},
           {"message", "The application \\Device\\HarddiskVolume3\\Apps\\" + program +
                           " with process id 4242 stopped the removal or ejection for the device " + device + "."}});
    }
    return {};
  });
}

}  // namespace

Result<EjectResult> SimDeviceTree::requestEject(const DevNode& n) {
  holdWhileHung(world_, n.instanceId);
  std::vector<std::string> holders;
  auto rule = withNode(world_, n, [&](const Tree& t, const json& node) -> Result<EjectResult> {
    const json* eject = findFold(node, "eject");
    json r = eject ? *eject : json::object();
    if (int delay = valueOr(r, "delay_ms", 0); delay > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    if (valueOr(r, "veto_while_busy", true)) {
      if (auto vol = busyVolume(world_, t, node)) {
        holders = vol->programs;
        return EjectResult{win::kCrRemoveVetoed, kVetoOutstandingOpen, vol->name};
      }
    }
    if (int veto = valueOr(r, "veto_type", 0); veto != 0) {
      return EjectResult{win::kCrRemoveVetoed, veto, valueOr<std::string>(r, "veto_name", "")};
    }
    return EjectResult{};
  });
  if (!holders.empty()) {
    if (Error e = recordVetoEvents(world_, n.instanceId, holders)) return e;
  }
  if (!rule || rule->cr != 0) return rule;
  Error e = world_.update(kDeviceTreeFile, json::object(), [&](json& doc) -> Error {
    json& nodes = doc["nodes"];
    for (auto it = nodes.begin(); it != nodes.end(); ++it) {
      json* kids = findFold(*it, "children");
      if (!kids || !kids->is_array()) continue;
      json kept = json::array();
      for (const auto& k : *kids) {
        if (!equalFold(k.get<std::string>(), n.instanceId)) kept.push_back(k);
      }
      *kids = kept;
    }
    removeSubtree(nodes, n.instanceId);
    doc["ejected"].push_back(n.instanceId);
    return {};
  });
  if (e) return e;
  return rule;
}

}  // namespace dorv::plat::sim
