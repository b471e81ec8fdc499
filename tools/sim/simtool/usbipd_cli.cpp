// usbipd.exe, the command line of usbipd-win: it reads and writes the "usbipd" blocks of the
// device tree ({"busid","description","persisted_guid","client"}) and the bound devices that
// are not plugged in ("usbipd_unplugged": [{"instance_id","persisted_guid"}]).

#include "base/crypto.h"
#include "base/strings.h"
#include "platform/sim/json_util.h"
#include "sim/simtool/tool.h"

namespace dorv::simtool {

namespace {

using plat::sim::findFold;
using plat::sim::json;
using plat::sim::valueOr;

// Cuts a string of hex digits into groups of 8, 4, 4, 4 and 12, so it needs 32 of them. A string
// shorter than 20 would make the last substr throw.
std::string newGuid() {
  std::string h = randomHex(16);
  return "{" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20, 12) + "}";
}

// A missing field, one that is not a string and an empty one all become null, so the output has a
// single form for "none".
json nullIfEmpty(const json* v) { return v && v->is_string() && !v->get<std::string>().empty() ? *v : json(nullptr); }

// Builds the device list from two places in the tree: the plugged nodes that have a usbipd block,
// then the entries of "usbipd_unplugged".
ToolResult state(const ToolCall& call) {
  auto doc = call.world.read("devtree.json", json::object());
  if (!doc) return stateFailure(call, doc.error());
  // This switch makes the tool succeed with text that is not JSON, so a caller's parsing can be
  // tried. It is tested before the devices are gathered.
  if (valueOr(*doc, "state_garbage", false)) return ToolResult::ok("usbipd: warning: state unavailable <garbage>\n");
  json devices = json::array();
  if (const json* nodes = findFold(*doc, "nodes")) {
    for (auto it = nodes->begin(); it != nodes->end(); ++it) {
      const json* u = findFold(*it, "usbipd");
      // A node without "present" counts as plugged in; only an explicit false hides it.
      if (!u || !valueOr(*it, "present", true)) continue;
      // The instance id is the node's key in "nodes", not a field of the node; the rest comes from
      // its usbipd block.
      devices.push_back({{"BusId", valueOr<std::string>(*u, "busid", "")},
                         {"ClientIPAddress", nullIfEmpty(findFold(*u, "client"))},
                         {"Description", valueOr<std::string>(*u, "description", "")},
                         {"InstanceId", it.key()},
                         {"IsForced", false},
                         {"PersistedGuid", nullIfEmpty(findFold(*u, "persisted_guid"))},
                         {"StubInstanceId", nullptr}});
    }
  }
  if (const json* unplugged = findFold(*doc, "usbipd_unplugged"); unplugged && unplugged->is_array()) {
    for (const auto& u : *unplugged) {
      // An unplugged device has neither a bus id nor a client, so both are null. Its instance id
      // is a field here, because these entries form an array and have no key.
      devices.push_back({{"BusId", nullptr},
                         {"ClientIPAddress", nullptr},
                         {"Description", valueOr<std::string>(u, "description", "")},
                         {"InstanceId", valueOr<std::string>(u, "instance_id", "")},
                         {"IsForced", false},
                         {"PersistedGuid", valueOr<std::string>(u, "persisted_guid", "")},
                         {"StubInstanceId", nullptr}});
    }
  }
  return ToolResult::ok(json{{"Devices", devices}}.dump(2) + "\n");
}

// Edits the usbipd block of the plugged device with bus id `busid`.
ToolResult withBusid(const ToolCall& call, const std::string& busid, const std::function<void(json&)>& edit) {
  // Set inside the update, so that after it a device that was not found can be told from a state
  // file that could not be updated. The latter is reported first.
  bool found = false;
  Error e = call.world.update("devtree.json", json::object(), [&](json& doc) -> Error {
    json* nodes = findFold(doc, "nodes");
    if (!nodes) return {};
    for (auto& node : *nodes) {
      json* u = findFold(node, "usbipd");
      // A device that is not present is passed over even if its block still names this bus id.
      if (u && valueOr<std::string>(*u, "busid", "") == busid && valueOr(node, "present", true)) {
        edit(*u);
        found = true;
        // Stops at the first match, so at most one block is edited in a call.
        return {};
      }
    }
    return {};
  });
  if (e) return stateFailure(call, e);
  if (!found) return ToolResult::fail(1, "", "usbipd: error: There is no device with busid '" + busid + "'.\n");
  return ToolResult::ok();
}

// Unbinds by guid, which reaches devices that have no bus id. An unplugged entry is removed
// altogether, since the binding is why it is listed; a plugged node keeps its block and loses just
// the guid.
ToolResult unbindGuid(const ToolCall& call, const std::string& guid) {
  bool found = false;
  Error e = call.world.update("devtree.json", json::object(), [&](json& doc) -> Error {
    if (json* unplugged = findFold(doc, "usbipd_unplugged"); unplugged && unplugged->is_array()) {
      // The entries to keep go into a new array, as erasing from the one being walked would upset
      // the loop.
      json kept = json::array();
      for (const auto& u : *unplugged) {
        // Guids are compared without regard to case, so {AB...} and {ab...} are the same binding.
        bool match = equalFold(valueOr<std::string>(u, "persisted_guid", ""), guid);
        found = found || match;
        if (!match) kept.push_back(u);
      }
      *unplugged = kept;
    }
    if (json* nodes = findFold(doc, "nodes")) {
      for (auto& node : *nodes) {
        json* u = findFold(node, "usbipd");
        if (u && equalFold(valueOr<std::string>(*u, "persisted_guid", ""), guid)) {
          (*u)["persisted_guid"] = nullptr;
          // The walk goes on after a match: every node holding this guid is unbound.
          found = true;
        }
      }
    }
    return {};
  });
  if (e) return stateFailure(call, e);
  if (!found) return ToolResult::fail(1, "", "usbipd: error: There is no device with guid '" + guid + "'.\n");
  return ToolResult::ok();
}

}  // namespace

ToolResult usbipd(const ToolCall& call) {
  const auto& a = call.args;
  if (a.size() == 1 && a[0] == "--version") return ToolResult::ok("5.3.0+42.Branch.master.Sha.0a1b2c3\n");
  if (a.size() == 1 && a[0] == "state") return state(call);
  // The three commands that take a bus id share this shape. An unknown verb with --busid drops out
  // of the block to the refusal at the end.
  if (a.size() == 3 && a[1] == "--busid") {
    const std::string& busid = a[2];
    if (a[0] == "bind") {
      return withBusid(call, busid, [](json& u) {
        // Indexing a missing key yields null, so a block without a guid and one with a null guid
        // both get a new one. Binding a second time keeps the guid it has.
        if (u["persisted_guid"].is_null()) u["persisted_guid"] = newGuid();
      });
    }
    // Clears the binding without asking whether there was one, so repeating it succeeds as long as
    // the device is found.
    if (a[0] == "unbind") return withBusid(call, busid, [](json& u) { u["persisted_guid"] = nullptr; });
    if (a[0] == "detach") return withBusid(call, busid, [](json& u) { u["client"] = nullptr; });
  }
  if (a.size() == 3 && a[0] == "unbind" && a[1] == "--guid") return unbindGuid(call, a[2]);
  std::string line;
  for (const auto& w : a) line += " " + w;
  return ToolResult::fail(1, "", "simtool usbipd: unsupported command:" + line + "\n");
}

}  // namespace dorv::simtool
