#pragma once

// Whether a device may leave this computer, decided from its facts: keyboards, mice, network
// and Bluetooth adapters, hubs and built-in devices stay, unless the configuration says
// otherwise.

#include <set>
#include <string>
#include <string_view>

#include "agent/devices/device_facts.h"

namespace dorv::agent::devices {

// The inputs of a verdict besides the facts.
struct PolicyInputs {
  std::set<std::string> allowedClasses;  // the configuration's AllowClasses
  bool allowInternal = false;
  std::set<std::string> allowedModels;  // "VVVV:PPPP", upper case: the account's allow list
};

// A refusal code, or "" when the device may be shared.
std::string verdict(std::string_view instanceId, const PolicyInputs& inputs, const DevFacts& facts);
// Whether the user may share the device by hand anyway, under a lenient policy.
bool liftable(std::string_view instanceId, std::string_view code, const DevFacts& facts);
// False the first time an id is asked about, then until 15 s have passed since.
bool seenLongEnough(const std::string& instanceId);

inline constexpr std::string_view kPolicyUnknown = "POLICY_UNKNOWN";
inline constexpr std::string_view kDenySpecial = "DENY_SPECIAL";

}  // namespace dorv::agent::devices
