/*
 * Decides from a device's facts and the configured allowances whether it is refused, and with
 * which code. The checks of `verdict` run in a fixed order and the first match wins, so their
 * order is part of the policy. `liftable` takes such a code with the same facts and tells whether
 * it may be overridden, repeating the model and enumeration checks itself. `seenLongEnough` stands
 * apart: it keeps first sightings for the whole process behind its own mutex.
 */
#include "agent/devices/verdict.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "base/clock.h"
#include "base/strings.h"
#include "proto/device_ids.h"

namespace dorv::agent::devices {

namespace {

// Compared case-sensitively with the class names in the facts. One gated class that is not allowed
// refuses the whole device, whatever its other classes are.
const std::set<std::string_view> kGatedClasses = {"HIDClass", "Keyboard", "Mouse", "Bluetooth", "Net", "System", "Hub"};
const std::set<std::string_view> kOrdinaryClasses = {"DiskDrive", "CDROM",     "FloppyDisk",
                                                     "SmartCardReader", "SmartCard", "Printer"};
// Printer, mass storage, smart card.
const std::set<std::string_view> kOrdinaryInterfaceClasses = {"07", "08", "0b"};
// Known to crash Windows when it powers down while shared.
const std::set<std::string_view> kDangerousModels = {"1462:7D70"};
// These must match the codes `verdict` builds. A code not listed, such as DENY_CLASS_KEYBOARD or
// DENY_DEVICE_ERROR, can't be lifted.
const std::set<std::string_view> kLiftableCodes = {"DENY_SPECIAL",        "DENY_CLASS_NET",
                                                   "DENY_CLASS_SYSTEM",   "DENY_CLASS_HIDCLASS",
                                                   "DENY_CLASS_BLUETOOTH", "DENY_INTERNAL_DEVICE"};

constexpr auto kSettleTime = std::chrono::seconds(15);
constexpr size_t kFirstSeenLimit = 4096;

bool dangerous(std::string_view instanceId) { return kDangerousModels.contains(proto::ModelOf(instanceId)); }

// The leading backslash and the "&" pin the match to the whole vendor field, as in
// "USB\VID_0000&PID_0002\5&1".
bool enumerationFailed(std::string_view instanceId) {
  return toUpper(instanceId).find("\\VID_0000&") != std::string::npos;
}

// Keyboard first, Mouse second, the rest in their order, so a keyboard is named as one.
std::vector<std::string> inputClassesFirst(std::vector<std::string> classes) {
  auto rank = [](const std::string& c) { return c == "Keyboard" ? 0 : c == "Mouse" ? 1 : 2; };
  std::stable_sort(classes.begin(), classes.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  return classes;
}

// A game controller whose collections Windows has not enumerated yet looks like any HID device.
bool gameOnlySoFar(const DevFacts& facts) {
  // True for an empty HID list as well, provided `HIDUnknown` is set.
  return facts.HIDUnknown && std::all_of(facts.HID.begin(), facts.HID.end(), [](const auto& k) { return k == "game"; });
}

}  // namespace

std::string verdict(std::string_view instanceId, const PolicyInputs& inputs, const DevFacts& facts) {
  if (dangerous(instanceId)) return "DENY_DANGEROUS_DEVICE";
  if (enumerationFailed(instanceId)) return "DENY_DEVICE_ERROR";
  if (!facts.Removable && !inputs.allowInternal) return "DENY_INTERNAL_DEVICE";
  // Placed after the three checks above, so an allowed model skips the class checks but not those.
  if (inputs.allowedModels.contains(proto::ModelOf(instanceId))) return "";
  bool hidAllowed = inputs.allowedClasses.contains("HIDClass");
  for (const auto& cls : inputClassesFirst(facts.Classes)) {
    if (!kGatedClasses.contains(cls) || inputs.allowedClasses.contains(cls)) continue;
    // With classes {"HIDClass"}, `HIDUnknown` set and no HID kinds yet, the answer is
    // POLICY_UNKNOWN instead of a refusal by class.
    if (cls != "Keyboard" && cls != "Mouse" && gameOnlySoFar(facts) && facts.hasClass("HIDClass") && !hidAllowed) {
      return std::string(kPolicyUnknown);
    }
    return "DENY_CLASS_" + toUpper(cls);
  }
  // Reached only when no gated class is left to refuse. A device with no classes and only USB
  // class "ff" matches nothing here and gets DENY_SPECIAL.
  bool ordinary =
      std::any_of(facts.Classes.begin(), facts.Classes.end(),
                  [&](const auto& c) { return kOrdinaryClasses.contains(c) || inputs.allowedClasses.contains(c); }) ||
      std::any_of(facts.USB.begin(), facts.USB.end(), [](const auto& u) { return kOrdinaryInterfaceClasses.contains(u); });
  return ordinary ? "" : std::string(kDenySpecial);
}

bool liftable(std::string_view instanceId, std::string_view code, const DevFacts& facts) {
  if (!kLiftableCodes.contains(code)) return false;
  if (dangerous(instanceId) || enumerationFailed(instanceId) || facts.InputDeep || facts.InputBelow) return false;
  for (const auto& cls : facts.Classes) {
    if (cls == "Hub" || cls == "Mouse" || cls == "Keyboard") return false;
    if (cls == "HIDClass") {
      bool inputKind = std::any_of(facts.HID.begin(), facts.HID.end(),
                                   [](const auto& k) { return k == "keyboard" || k == "mouse"; });
      // Unknown or missing HID kinds count like a keyboard, because nothing shows that the device
      // isn't one.
      if (facts.HIDUnknown || facts.HID.empty() || inputKind) return false;
    }
  }
  return true;
}

bool seenLongEnough(const std::string& instanceId) {
  static std::mutex mu;
  static std::map<std::string, timing::TimePoint> firstSeen;
  std::lock_guard lock(mu);
  auto now = timing::now();
  if (auto it = firstSeen.find(instanceId); it != firstSeen.end()) return now - it->second >= kSettleTime;
  // Clearing makes every id start its 15 s again, but bounds the map, which can reach 4097 entries
  // first.
  if (firstSeen.size() > kFirstSeenLimit) firstSeen.clear();
  firstSeen.emplace(instanceId, now);
  return false;
}

}  // namespace dorv::agent::devices
