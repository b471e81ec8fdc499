// usbip.exe, the command line of usbip-win2. Imported ports live in state/vhci.json:
//   {"ports": {"1": {"tcp":50123, "busid":"1-3", "pid":..., "nodes":[ids], "stopped":false}},
//    "busy_times":0, "info_output":false}
// "busy_times": k makes the next k attaches answer "device busy"; "info_output" prints the
// sentence form of a successful attach instead of the bare port number.

#include <signal.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/sim/json_util.h"
#include "sim/simtool/attach.h"
#include "sim/simtool/device_edits.h"
#include "sim/simtool/imported_storage.h"
#include "sim/simtool/tool.h"

namespace dorv::simtool {

namespace {

using plat::sim::findFold;
using plat::sim::json;
using plat::sim::valueOr;

// A command line that parseAttach accepted. `stop` chooses between stopAttach and attach.
struct AttachArgs {
  int tcpPort = 0;
  std::string busid;
  bool stop = false;
  std::string receiveMode;
};

// "--tcp-port P attach --remote 127.0.0.1 --bus-id B (--once --terse [--receive-mode M] | --stop)"
std::optional<AttachArgs> parseAttach(const std::vector<std::string>& a) {
  // The length is tested first, because the fixed positions up to a[6] are read straight after it.
  // The words must come in this order; another order is refused, not reinterpreted.
  if (a.size() < 7 || a[0] != "--tcp-port" || a[2] != "attach" || a[3] != "--remote" || a[4] != "127.0.0.1" ||
      a[5] != "--bus-id") {
    return std::nullopt;
  }
  AttachArgs out;
  try {
    // stoi throws for text that does not start with a number and for one that overflows an int;
    // both end as a refused command line.
    out.tcpPort = std::stoi(a[1]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  out.busid = a[6];
  std::vector<std::string> rest(a.begin() + 7, a.end());
  // --stop must be the single word after the bus id; together with --once or --terse it is
  // refused.
  if (rest == std::vector<std::string>{"--stop"}) {
    out.stop = true;
    return out;
  }
  if (rest.size() < 2 || rest[0] != "--once" || rest[1] != "--terse") return std::nullopt;
  // After the bus id come either two words or four: `--once --terse` passes, `--once --terse
  // --receive-mode M` passes, and three words (the mode's value left out) fall to the refusal
  // below.
  if (rest.size() == 4 && rest[2] == "--receive-mode") {
    out.receiveMode = rest[3];
  } else if (rest.size() != 2) {
    return std::nullopt;
  }
  return out;
}

// Leaves a stop request in the state file and does not signal a process itself. The request is
// listed under "stopped" even when no port matches, and the answer is "stopped" in both cases.
ToolResult stopAttach(const ToolCall& call, const AttachArgs& a) {
  Error e = call.world.update("vhci.json", json{{"ports", json::object()}}, [&](json& doc) -> Error {
    // The default document has no "stopped" key; indexing creates it as null and push_back turns
    // that null into an array.
    doc["stopped"].push_back({{"tcp", a.tcpPort}, {"busid", a.busid}});
    for (auto& port : doc["ports"]) {
      // Both the TCP port and the bus id must match, since another computer's device may have the
      // same bus id behind a different TCP port.
      if (valueOr(port, "tcp", 0) == a.tcpPort && valueOr<std::string>(port, "busid", "") == a.busid) port["stopped"] = true;
    }
    return {};
  });
  if (e) return stateFailure(call, e);
  return ToolResult::ok("stopped\n");
}

// Takes the port out of the state file first and clears up after it: the process is signalled,
// then the device nodes and the volume go. If the state update fails, none of that clearing up is
// done.
ToolResult detach(const ToolCall& call, const std::string& portText) {
  std::optional<json> port;
  Error e = call.world.update("vhci.json", json{{"ports", json::object()}}, [&](json& doc) -> Error {
    json& ports = doc["ports"];
    if (!ports.contains(portText)) return {};
    // The entry is copied before it is erased, as its pid, nodes and volume are still needed after
    // the update.
    port = ports[portText];
    ports.erase(portText);
    return {};
  });
  if (e) return stateFailure(call, e);
  // `port` stays empty when the lambda did not find the key, which is how an unknown port is told
  // from a state error. The text must equal the key exactly, so "01" does not find port "1".
  if (!port) return ToolResult::fail(1, "", "usbip: error: invalid port " + portText + "\n");
  // Only a positive pid may be signalled: kill() with 0 or a negative number addresses whole
  // process groups, and 0 is the fallback for an entry without a pid.
  if (int64_t pid = valueOr<int64_t>(*port, "pid", 0); pid > 0) ::kill(static_cast<pid_t>(pid), SIGTERM);
  // The results of these removals are dropped, so a node that cannot be removed does not turn the
  // detach into a failure.
  for (const auto& id : valueOr<std::vector<std::string>>(*port, "nodes", {})) (void)removeDevice(call.world, id);
  (void)removeVolume(call.world, valueOr<std::string>(*port, "volume", ""));
  return ToolResult::ok("port " + portText + " is successfully detached\n");
}

ToolResult listPorts(const ToolCall& call) {
  auto doc = call.world.read("vhci.json", json{{"ports", json::object()}});
  if (!doc) return stateFailure(call, doc.error());
  std::string out = "Imported USB devices\n====================\n";
  const json* ports = findFold(*doc, "ports");
  // Without a "ports" object the heading alone is printed, and the exit code is still 0.
  if (ports && ports->is_object()) {
    for (auto it = ports->begin(); it != ports->end(); ++it) {
      int n = std::atoi(it.key().c_str());
      // The key is the port number as text; key "1" is shown as "Port 01".
      out += fmt::format("Port {:02d}: <Port in Use> at High Speed(480Mbps)\n", n);
      out += fmt::format("       {} : {} ({})\n", valueOr<std::string>(*it, "manufacturer", "unknown vendor"),
                         valueOr<std::string>(*it, "product", "unknown product"),
                         valueOr<std::string>(*it, "vidpid", "0000:0000"));
      out += fmt::format("       1-1 -> usbip://127.0.0.1:{}/{}\n", valueOr(*it, "tcp", 0),
                         valueOr<std::string>(*it, "busid", ""));
    }
  }
  return ToolResult::ok(out);
}

}  // namespace

// Picks the command by exact word count and position. A form that nothing here matches runs on to
// the refusal at the end, so a changed command line fails visibly.
ToolResult usbip(const ToolCall& call) {
  const auto& a = call.args;
  if (a.size() == 1 && a[0] == "version") return ToolResult::ok("usbip (0.9.8.1)\n");
  if (a.size() == 1 && a[0] == "--version") return ToolResult::fail(1, "", "usbip: unknown option '--version'\n");
  if (a.size() == 1 && a[0] == "port") return listPorts(call);
  if (a.size() == 3 && a[0] == "detach" && a[1] == "--port") return detach(call, a[2]);
  // parseAttach gives nothing for a command line that is not an attach, and that case also ends in
  // the refusal below.
  if (auto attachArgs = parseAttach(a)) {
    if (attachArgs->stop) return stopAttach(call, *attachArgs);
    return attach(call, attachArgs->tcpPort, attachArgs->busid);
  }
  std::string line;
  // Each word brings its own leading space, which is why the message has none after its colon.
  for (const auto& w : a) line += " " + w;
  return ToolResult::fail(1, "", "simtool usbip: unsupported command:" + line + "\n");
}

}  // namespace dorv::simtool
