// pnputil.exe: /remove-device, /disable-device and /restart-device on the device tree.

#include "base/strings.h"
#include "platform/sim/json_util.h"
#include "sim/simtool/device_edits.h"
#include "sim/simtool/tool.h"

namespace dorv::simtool {

namespace {
constexpr const char* kBanner = "Microsoft PnP Utility\r\n\r\n";
}

ToolResult pnputil(const ToolCall& call) {
  if (call.args.size() != 2) return ToolResult::fail(1, std::string(kBanner) + "simtool pnputil: unsupported command\r\n");
  const std::string verb = toLower(call.args[0]);
  const std::string& id = call.args[1];
  // Three outcomes are kept apart: true means the device was changed, false that it was not found,
  // and an error that the state could not be read or written. The first two return inside their
  // branch; an error drops through to the end of the function.
  Result<bool> done = false;
  if (verb == "/remove-device") {
    done = removeDevice(call.world, id);
    if (done && *done) return ToolResult::ok(std::string(kBanner) + "Removing device:          " + id + "\r\nDevice removed successfully.\r\n");
    if (done) return ToolResult::fail(1, std::string(kBanner) + "Failed to remove device: " + id + "\r\nThe system cannot find the file specified.\r\n");
  } else if (verb == "/disable-device") {
    done = disableDevice(call.world, id);
    if (done && *done) return ToolResult::ok(std::string(kBanner) + "Disabling device:         " + id + "\r\nDevice disabled successfully.\r\n");
    if (done) return ToolResult::fail(1, std::string(kBanner) + "Failed to disable device: " + id + "\r\nThe system cannot find the file specified.\r\n");
  } else if (verb == "/restart-device") {
    Error e = call.world.update("devtree.json", plat::sim::json::object(), [&](plat::sim::json& doc) -> Error {
      // Only the request is recorded; the device's node is neither looked up nor changed, so an
      // unknown ID succeeds too. On a document without "restarted", push_back turns the new null
      // member into an array. A repeated restart adds a second entry, and restartBluetooth in
      // powershell.cpp appends to the same list.
      doc["restarted"].push_back(id);
      return {};
    });
    if (e) return stateFailure(call, e);
    return ToolResult::ok(std::string(kBanner) + "Restarting device:        " + id + "\r\nDevice restarted successfully.\r\n");
  } else {
    return ToolResult::fail(1, std::string(kBanner) + "simtool pnputil: unsupported command " + call.args[0] + "\r\n");
  }
  // Reached only after a failed remove or disable, so `done` does hold an error here.
  return stateFailure(call, done.error());
}

}  // namespace dorv::simtool
