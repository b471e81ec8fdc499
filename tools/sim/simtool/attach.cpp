/*
 * Plays the attaching side of the simulated usbip tool. It reserves a virtual port in the world's
 * vhci.json, starts a detached worker for it, then polls the port's entry until the worker reports
 * an outcome. That entry is the only channel between the two processes: the worker reads its
 * target from it and writes its state back. Whenever the attach does not succeed, this side frees
 * the port.
 */
#include "sim/simtool/attach.h"

#include <fmt/format.h>

#include <thread>

#include "platform/sim/json_util.h"
#include "platform/sim/posix_env.h"
#include "platform/sim/posix_runner.h"

namespace dorv::simtool {

namespace {

using plat::sim::findFold;
using plat::sim::json;
using plat::sim::valueOr;
using namespace std::chrono_literals;

constexpr auto kAttachLimit = 30s;

// Takes the next refusal of "busy_times" and, when none is due, reserves the lowest free port.
Result<int> reservePort(const plat::sim::World& w, int tcpPort, const std::string& busid, bool& busy) {
  int port = 0;
  Error e = w.update("vhci.json", json{{"ports", json::object()}}, [&](json& doc) -> Error {
    // With busy_times at 2, the first two attaches are refused and the third gets a port. The
    // callback returns no error, so the refusal travels in busy and port stays 0.
    if (int64_t k = valueOr<int64_t>(doc, "busy_times", 0); k > 0) {
      doc["busy_times"] = k - 1;
      busy = true;
      return {};
    }
    json& ports = doc["ports"];
    if (!ports.is_object()) ports = json::object();
    // Ports count from 1 and gaps are reused: with 1 and 3 taken, the loop stops at 2.
    for (port = 1; ports.contains(std::to_string(port)); ++port) {
    }
    // Recorded before the worker starts, because the worker looks up tcp and busid here and exits
    // when the entry is missing.
    ports[std::to_string(port)] = {{"tcp", tcpPort}, {"busid", busid}, {"state", "connecting"}, {"stopped", false}};
    return {};
  });
  if (e) return e;
  return port;
}

// Null for an unreadable file as well as for a missing entry; attach() treats both as "gone".
json portEntry(const plat::sim::World& w, int port) {
  auto doc = w.read("vhci.json", json{{"ports", json::object()}});
  if (!doc) return nullptr;
  const json* ports = findFold(*doc, "ports");
  const json* entry = ports ? findFold(*ports, std::to_string(port)) : nullptr;
  return entry ? *entry : json(nullptr);
}

void freePort(const plat::sim::World& w, int port) {
  (void)w.update("vhci.json", json{{"ports", json::object()}}, [&](json& doc) -> Error {
    doc["ports"].erase(std::to_string(port));
    return {};
  });
}

}  // namespace

ToolResult attach(const ToolCall& call, int tcpPort, const std::string& busid) {
  bool busy = false;
  auto port = reservePort(call.world, tcpPort, busid, busy);
  if (!port) return stateFailure(call, port.error());
  // Must come before any use of the port, which is 0 after a refusal.
  if (busy) return ToolResult::fail(1, "", "usbip: error: Device busy (exported)\n");

  // The worker owns the connection for as long as the device stays attached.
  auto self = plat::sim::PosixEnv().exePath();
  if (!self) return stateFailure(call, self.error());
  auto worker = plat::sim::PosixRunner(call.world)
                    .spawnDetached(*self, {"usbip-worker", "--root", call.world.root(), "--vport", std::to_string(*port)},
                                   std::nullopt);
  if (!worker) {
    // No worker exists to use the port, so the reservation is undone here.
    freePort(call.world, *port);
    return stateFailure(call, worker.error());
  }
  auto until = std::chrono::steady_clock::now() + kAttachLimit;
  while (std::chrono::steady_clock::now() < until) {
    json entry = portEntry(call.world, *port);
    // A detach removes the entry while this loop waits, which shows up as "gone".
    std::string state = entry.is_object() ? valueOr<std::string>(entry, "state", "") : "gone";
    if (state == "attached") {
      auto doc = call.world.read("vhci.json", json::object());
      // The world chooses the output style: a sentence naming the port, or the bare number.
      if (doc && valueOr(*doc, "info_output", false)) {
        return ToolResult::ok(fmt::format("usbip: info: device succesfully attached to port {}\n", *port));
      }
      return ToolResult::ok(fmt::format("{}\n", *port));
    }
    if (state == "busy") {
      // The worker leaves the entry of a port that never attached in place so its state can be
      // read here; freeing it is this side's job.
      freePort(call.world, *port);
      return ToolResult::fail(1, "", "usbip: error: Device busy (exported)\n");
    }
    if (state == "failed" || state == "gone") {
      freePort(call.world, *port);
      // A "gone" entry is null and has no error text, so the message falls back to "tcp connect".
      return ToolResult::fail(1, "", "usbip: error: " + valueOr<std::string>(entry, "error", "tcp connect") + "\n");
    }
    std::this_thread::sleep_for(20ms);
  }
  // Dropping the entry also tells a worker that is still trying to stop, since it treats a missing
  // entry as a detached port.
  freePort(call.world, *port);
  return ToolResult::fail(1, "", "usbip: error: attach timed out\n");
}

}  // namespace dorv::simtool
