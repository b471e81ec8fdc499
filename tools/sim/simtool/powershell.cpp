// powershell.exe: the scripts the agent runs, matched by their exact text (or, for the two
// whose text is ours to write, by a marker). Anything else fails loudly, so a changed script
// in the agent shows up as a failing test instead of a silent success.

#include <cmath>
#include <regex>

#include "base/files.h"
#include "base/strings.h"
#include "platform/path.h"
#include "platform/sim/json_util.h"
#include "sim/simtool/device_edits.h"
#include "sim/simtool/importer_install.h"
#include "sim/simtool/tool.h"

namespace dorv::simtool {

namespace {

using plat::sim::findFold;
using plat::sim::json;
using plat::sim::valueOr;

// The adjacent literals join into one string that is compared with ==, so each space and quote
// counts. recentEvents repeats its limits by hand: one minute, five events, " | " between
// messages. A change here needs the same change there.
constexpr const char* kEvents =
    "(Get-WinEvent -FilterHashtable @{LogName='System';ProviderName='Microsoft-Windows-Kernel-PnP';Id=225;"
    "StartTime=(Get-Date).AddMinutes(-1)} -MaxEvents 5 -EA 0 | % { $_.Message }) -join ' | '";
constexpr const char* kBluetooth =
    "Get-PnpDevice -PresentOnly -Class Bluetooth -InstanceId 'USB\\*' -ErrorAction SilentlyContinue | ? Status -eq OK | "
    "% { pnputil /restart-device $_.InstanceId | Out-Null; $_.InstanceId }";
// "{}" is the place for the verb and must stay the first such pair in the text, because
// controller() replaces the first one it finds.
constexpr const char* kControllerFormat =
    "Get-PnpDevice -ErrorAction SilentlyContinue | ? { $_.HardwareID -contains 'ROOT\\USBIP_WIN2\\UDE' } | % { "
    "{}-PnpDevice -InstanceId $_.InstanceId -Confirm:$false -ErrorAction Stop }";

// A single-quoted PowerShell literal, in which a quote is written twice. The inner group does not
// capture, so the content is always m[1] in the patterns built from this.
const std::string kQuoted = "'((?:[^']|'')*)'";

// Undoes the doubling: after a copied quote, a second one right behind it is skipped. "a''b"
// becomes "a'b", and four quotes in a row become two.
std::string unquote(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '\'' && i + 1 < s.size() && s[i + 1] == '\'') ++i;
  }
  return out;
}

std::string controller(const char* verb) {
  std::string f = kControllerFormat;
  f.replace(f.find("{}"), 2, verb);
  return f;
}

ToolResult psError(const std::string& text) { return ToolResult::fail(1, "", text + "\n"); }

// Takes events in the order of the document, without sorting by time. With no recent event the
// output is a lone newline and still a success, like the script's silent error action.
ToolResult recentEvents(const ToolCall& call) {
  auto doc = call.world.read("devtree.json", json::object());
  if (!doc) return stateFailure(call, doc.error());
  int64_t now = plat::sim::nowUnixMs() / 1000;
  std::string out;
  int n = 0;
  if (const json* events = findFold(*doc, "events"); events && events->is_array()) {
    for (const auto& e : *events) {
      int64_t at = valueOr<int64_t>(e, "at_unix", 0);
      // The limit is inclusive: at now = 1000 an event at 940 is kept and one at 939 is skipped.
      if (at != 0 && at < now - 60) continue;  // 0: always recent
      // Counted only after the age check, so old events do not use up the five places. The sixth
      // recent event ends the loop.
      if (n++ == 5) break;
      out += (out.empty() ? "" : " | ") + valueOr<std::string>(e, "message", "");
    }
  }
  return ToolResult::ok(out + "\n");
}

// The instance IDs arrive as a JSON array on standard input, not in the script. The answer is an
// object from ID to media and size.
ToolResult diskQuery(const ToolCall& call) {
  json ids;
  try {
    ids = json::parse(call.input);
  } catch (const json::exception& e) {
    return psError(std::string("ConvertFrom-Json : ") + e.what());
  }
  auto doc = call.world.read("devtree.json", json::object());
  if (!doc) return stateFailure(call, doc.error());
  json out = json::object();
  const json* nodes = findFold(*doc, "nodes");
  // Input that is valid JSON but no array counts as an empty list and gives "{}". IDs that are not
  // strings, are unknown or belong to a node without a disk are left out of the answer, so the
  // caller must expect missing keys.
  for (const auto& id : ids.is_array() ? ids : json::array()) {
    if (!id.is_string() || !nodes) continue;
    const json* node = findFold(*nodes, id.get<std::string>());
    const json* disk = node ? findFold(*node, "disk") : nullptr;
    if (!disk) continue;
    double bytes = valueOr<double>(*disk, "size_bytes", 0);
    // The key is the ID as the caller wrote it, so the caller can look it up again. The size is in
    // whole GiB, rounded up: 31000000000 bytes are about 28.9 GiB and give 29. A disk without a
    // recorded size gives 0.
    out[id.get<std::string>()] = {{"media", valueOr<std::string>(*disk, "media", "")},
                                  {"size", static_cast<int64_t>(std::ceil(bytes / (1ull << 30)))}};
  }
  return ToolResult::ok(out.dump() + "\n");
}

ToolResult disable(const ToolCall& call, const std::string& id) {
  auto done = disableDevice(call.world, id);
  if (!done) return stateFailure(call, done.error());
  if (!*done) return psError("Disable-PnpDevice : No matching Win32_PnPEntity objects found by CIM query for instances of the ROOT\\cimv2\\Win32_PnPEntity class on the  CIM server: SELECT * FROM Win32_PnPEntity  WHERE ((DeviceId LIKE '" + id + "')). Verify query parameters and retry.");
  return ToolResult::ok();
}

// Both sides are upper-cased, so case does not matter. No match is a success with empty output,
// which fits the script's SilentlyContinue.
ToolResult presentWithPrefix(const ToolCall& call, const std::string& prefix) {
  auto ids = findDevices(call.world, [&](const std::string& id, const json&) { return startsWith(toUpper(id), toUpper(prefix)); });
  if (!ids) return stateFailure(call, ids.error());
  std::string out;
  for (const auto& id : *ids) out += id + "\n";
  return ToolResult::ok(out);
}

// One matching entry among the node's hardware IDs is enough, and case is ignored, as with
// PowerShell's -contains. The unused ID parameter is there to fit findDevices.
bool isUde(const std::string&, const json& node) {
  for (const auto& h : valueOr<std::vector<std::string>>(node, "hardware_ids", {})) {
    if (equalFold(h, "ROOT\\USBIP_WIN2\\UDE")) return true;
  }
  return false;
}

ToolResult switchControllers(const ToolCall& call, bool enable) {
  auto ids = findDevices(call.world, isUde);
  if (!ids) return stateFailure(call, ids.error());
  for (const auto& id : *ids) {
    // Only an error stops the loop, and controllers switched before it stay switched. A false
    // result, meaning the device was not found, is passed over, and with no controllers at all the
    // call succeeds.
    auto done = enable ? enableDevice(call.world, id) : disableDevice(call.world, id);
    if (!done) return stateFailure(call, done.error());
  }
  return ToolResult::ok();
}

ToolResult restartHub(const ToolCall& call, const std::string& hub) {
  auto found = restartHubStack(call.world, hub);
  if (!found) return stateFailure(call, found.error());
  // The message names Disable-PnpDevice because that is the first of the script's two steps, so a
  // missing hub would fail there.
  if (!*found) return psError("Disable-PnpDevice : No matching Win32_PnPEntity objects found for " + hub);
  return ToolResult::ok();
}

ToolResult restartBluetooth(const ToolCall& call) {
  auto ids = findDevices(call.world, [](const std::string& id, const json& node) {
    const json* s = findFold(node, "status");
    return equalFold(valueOr<std::string>(node, "class", ""), "Bluetooth") && startsWith(toUpper(id), "USB\\") &&
           (!s || valueOr(*s, "problem", 0) == 0);
  });
  if (!ids) return stateFailure(call, ids.error());
  std::string out;
  for (const auto& id : *ids) out += id + "\n";
  // The whole list goes in with one update, after the search has finished. The IDs are printed
  // only if that succeeds, so the output does not name a restart that was not recorded.
  Error e = call.world.update("devtree.json", json::object(), [&](json& doc) -> Error {
    for (const auto& id : *ids) doc["restarted"].push_back(id);
    return {};
  });
  if (e) return stateFailure(call, e);
  return ToolResult::ok(out);
}

// Records the toast under the application id the script shows it for, so a wrong id shows.
ToolResult toast(const ToolCall& call, const std::string& script) {
  static const std::regex notifier(R"(CreateToastNotifier\('([^']*)'\))");
  std::smatch m;
  if (!std::regex_search(script, m, notifier)) return psError("simtool: the toast script names no notifier");
  // The toast's XML travels on standard input, so the script alone does not prove that there was
  // something to show.
  if (call.input.empty()) return psError("simtool: the toast script got no XML on its standard input");
  // dump() escapes line breaks, so XML of several lines still takes one line of the log.
  if (Error e = call.world.appendLine("toasts.log", json{{"aumid", m[1].str()}, {"xml", call.input}}.dump())) {
    return stateFailure(call, e);
  }
  return ToolResult::ok();
}

// The order goes from strict to loose: exact texts, then patterns anchored at both ends, then the
// two markers. The markers accept a script that merely contains the word, so they come last and
// cannot take a script that an exact rule knows.
ToolResult command(const ToolCall& call, const std::string& script) {
  static const std::regex disableOne("^Disable-PnpDevice -InstanceId " + kQuoted + " -Confirm:\\$false -EA Stop$");
  static const std::regex present("^\\(Get-PnpDevice -PresentOnly -InstanceId " + kQuoted +
                                  " -EA SilentlyContinue\\)\\.InstanceId$");
  // The ID is captured once, where it is assigned to $i. The rest of the script must use that
  // variable and must disable before it enables.
  static const std::regex hub("^\\$i = " + kQuoted +
                              "; Disable-PnpDevice -InstanceId \\$i -Confirm:\\$false -ErrorAction Stop; "
                              "Enable-PnpDevice -InstanceId \\$i -Confirm:\\$false -ErrorAction Stop$");
  std::smatch m;
  if (script == kEvents) return recentEvents(call);
  if (script == kBluetooth) return restartBluetooth(call);
  if (script == controller("Disable")) return switchControllers(call, false);
  if (script == controller("Enable")) return switchControllers(call, true);
  if (std::regex_match(script, m, disableOne)) return disable(call, unquote(m[1]));
  if (std::regex_match(script, m, hub)) return restartHub(call, unquote(m[1]));
  if (std::regex_match(script, m, present)) {
    std::string prefix = unquote(m[1]);
    // Only a trailing "*" is understood: 'USB\VID_1234*' searches for the prefix USB\VID_1234. An
    // ID without it is refused instead of being taken as a full match.
    if (!endsWith(prefix, "*")) return psError("simtool: unrecognised PowerShell command");
    return presentWithPrefix(call, prefix.substr(0, prefix.size() - 1));
  }
  if (script.find("Win32_DiskDrive") != std::string::npos) return diskQuery(call);
  if (script.find("ToastNotificationManager") != std::string::npos) return toast(call, script);
  return psError("simtool: unrecognised PowerShell command");
}

}  // namespace

// Switches are compared by exact text, position and count, so one more switch or a different order
// ends in the error at the bottom.
ToolResult powershell(const ToolCall& call) {
  const auto& a = call.args;
  if (a.size() == 4 && a[0] == "-NoProfile" && a[1] == "-NonInteractive" && a[2] == "-Command") {
    return command(call, a[3]);
  }
  if (a.size() == 10 && a[0] == "-NoProfile" && a[1] == "-NonInteractive" && a[2] == "-ExecutionPolicy" &&
      a[3] == "Bypass" && a[4] == "-File") {
    // The one script the agent writes and runs from a file; another one is drift.
    if (!equalFold(plat::path::base(a[5]), "install.ps1") || !fileExists(a[5])) {
      return psError("simtool: unrecognised PowerShell script " + a[5]);
    }
    // Five switch words and the script path come first, so with ten arguments exactly four are
    // left for the script.
    return installImporter(call, {a.begin() + 6, a.end()});
  }
  return psError("simtool: unrecognised PowerShell command");
}

}  // namespace dorv::simtool
