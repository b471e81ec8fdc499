#pragma once

// The Windows Defender Firewall rules the LAN path needs, kept through netsh: the listener's
// allow rule, the mDNS allow rule, and a block rule that keeps usbipd-win's port 3240 for this
// computer alone; usbipd-win's own allow rule is switched off.

#include <cstdint>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/context.h"
#include "base/error.h"

namespace dorv::agent::lan {

// The agent's own rules, in the order removal walks them.
inline constexpr const char* kLanRule = "DORV-LAN";
inline constexpr const char* kMdnsRule = "DORV-mDNS";
inline constexpr const char* kBlockRule = "DORV-usbipd-block";

// The rule texts after the name.
// The listener's rule opens the port it listens on.
std::string lanRuleText(const std::string& exe, uint16_t port);
std::string mdnsRuleText(const std::string& exe);
std::string blockRuleText();

// Runs netsh.exe of %SystemRoot%\System32 once with `arguments` as the raw command line's
// tail, hidden, within 30 seconds.
Task<Error> netshCmd(Context ctx, std::string arguments);

// Rewrites the named rule in place, or adds it when that fails.
Task<Error> keepRule(Context ctx, std::string name, std::string text);

// The upkeep; the error is the listener rule's (or finding the executable's). With a foreign
// usbipd-win the block rule is left alone.
Task<Error> firewall(Context ctx, bool foreignUsbipd, uint16_t lanPort);

// Deletes the agent's rules; the names whose deletion succeeded.
Task<std::vector<std::string>> RemoveOwnRules(Context ctx);

}  // namespace dorv::agent::lan
