/*
 * Builds one record of facts about a USB device by reading its node, its direct children and its
 * whole subtree. pnpFacts drives the work: it fills the class list first, because the later input
 * checks ask hasClass. When that list holds "HIDClass", hidCollections finds the HID collections
 * and hidKindOf names the kind of each. Properties that cannot be read arrive as empty values, so
 * only a device that cannot be located gives no record.
 */
#include "agent/devices/device_facts.h"

#include <algorithm>
#include <deque>

#include "agent/devices/device_nodes.h"
#include "base/strings.h"

namespace dorv::agent::devices {

namespace {

// Windows' "removable" capability bit.
constexpr uint32_t kCapabilityRemovable = 4;

void addOnce(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

void addInterfaceClasses(DeviceTree& tree, const DevNode& node, std::vector<std::string>& out) {
  constexpr std::string_view kPrefix = "USB\\CLASS_";
  for (const auto& id : textsOf(tree, node, plat::DevRegProp::CompatibleIds)) {
    std::string upper = toUpper(id);
    // The id must hold two more characters after the prefix, which become the code:
    // "USB\Class_08&SubClass_06" adds "08".
    if (upper.size() >= kPrefix.size() + 2 && startsWith(upper, kPrefix)) {
      addOnce(out, toLower(upper.substr(kPrefix.size(), 2)));
    }
  }
}

bool anyOf(const std::vector<std::string>& classes, std::initializer_list<std::string_view> wanted) {
  return std::any_of(classes.begin(), classes.end(), [&](const std::string& cls) {
    return std::find(wanted.begin(), wanted.end(), cls) != wanted.end();
  });
}

// An id that cannot be read is empty, so such a node does not count as a collection.
bool isHidCollection(DeviceTree& tree, const DevNode& node) { return startsWith(toUpper(idOf(tree, node)), "HID\\"); }

}  // namespace

bool DevFacts::hasClass(std::string_view cls) const { return contains(Classes, cls); }

std::optional<DevFacts> pnpFacts(DeviceTree& tree, std::string_view instanceId) {
  auto node = locate(tree, instanceId);
  if (!node) return std::nullopt;
  DevFacts f;
  f.Product = busDescOf(tree, *node);
  if (std::string own = classOf(tree, *node); !own.empty()) f.Classes.push_back(std::move(own));
  addInterfaceClasses(tree, *node, f.USB);
  for (const auto& kid : childrenOf(tree, *node)) {
    std::string cls = classOf(tree, kid);
    // The first disk wins, and the class is compared here because the next line moves it away.
    if (cls == "DiskDrive" && f.Disk.empty()) f.Disk = idOf(tree, kid);
    if (!cls.empty()) f.Classes.push_back(std::move(cls));
    addInterfaceClasses(tree, kid, f.USB);
  }
  // One walk of the subtree serves both input checks.
  std::vector<std::string> classesBelow;
  // The device itself is not in this walk, so its own class never counts as input below it.
  for (const auto& n : below(tree, *node)) classesBelow.push_back(classOf(tree, n));
  if (f.hasClass("Bluetooth") || f.hasClass("Net")) {
    f.InputBelow = anyOf(classesBelow, {"HIDClass", "Keyboard", "Mouse"});
  }
  // Set for every kind of device, and without "HIDClass", which alone does not show a keyboard or
  // mouse.
  f.InputDeep = anyOf(classesBelow, {"Keyboard", "Mouse"});
  if (f.hasClass("HIDClass")) {
    auto hid = hidCollections(tree, *node);
    f.HID = std::move(hid.kinds);
    f.HIDUnknown = hid.unknown;
    for (const auto& kind : f.HID) {
      if (kind == "keyboard") addOnce(f.Classes, "Keyboard");
      if (kind == "mouse") addOnce(f.Classes, "Mouse");
    }
  }
  f.Removable = (dwordOf(tree, *node, plat::DevRegProp::Capabilities) & kCapabilityRemovable) != 0;
  return f;
}

// Searches breadth first, starting with the node itself, and does not look below a collection once
// found. A "HIDClass" node with no collection among its direct children sets `unknown`; with one
// "HID\" child it adds that child's kind and `unknown` stays false.
HidCollections hidCollections(DeviceTree& tree, const DevNode& node) {
  HidCollections out;
  std::deque<DevNode> queue{node};
  while (!queue.empty()) {
    DevNode current = std::move(queue.front());
    queue.pop_front();
    if (isHidCollection(tree, current)) {
      out.kinds.push_back(hidKindOf(textsOf(tree, current, plat::DevRegProp::CompatibleIds)));
      continue;
    }
    bool collectionBelow = false;
    for (auto& kid : childrenOf(tree, current)) {
      collectionBelow = collectionBelow || isHidCollection(tree, kid);
      queue.push_back(std::move(kid));
    }
    if (!collectionBelow && classOf(tree, current) == "HIDClass") out.unknown = true;
  }
  return out;
}

// A keyboard id decides at once; otherwise mouse beats other, and other beats game, whatever the
// order of the ids. "HID_DEVICE" and blank ids carry no weight. So "HID_DEVICE_UP:0001_U:0005"
// with "HID_DEVICE" gives "game", one further unlisted id turns that into "other", and an empty
// list is "other" too.
std::string hidKindOf(const std::vector<std::string>& compatibleIds) {
  bool mouse = false, game = false, other = false;
  for (const auto& raw : compatibleIds) {
    std::string id = toUpper(trimSpace(raw));
    if (id == "HID_DEVICE_SYSTEM_KEYBOARD" || id == "HID_DEVICE_UP:0001_U:0006" || id == "HID_DEVICE_UP:0001_U:0007") {
      return "keyboard";
    }
    if (id == "HID_DEVICE_SYSTEM_MOUSE" || id == "HID_DEVICE_UP:0001_U:0001" || id == "HID_DEVICE_UP:0001_U:0002") {
      mouse = true;
    } else if (id == "HID_DEVICE_SYSTEM_GAME" || id == "HID_DEVICE_UP:0001_U:0004" || id == "HID_DEVICE_UP:0001_U:0005") {
      game = true;
    } else if (id != "HID_DEVICE" && !id.empty()) {
      other = true;
    }
  }
  if (mouse) return "mouse";
  if (other || !game) return "other";
  return "game";
}

}  // namespace dorv::agent::devices
