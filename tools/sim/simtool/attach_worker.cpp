// `simtool usbip-worker`: the virtual host controller's side of one imported device. It holds
// the USB/IP stream of its port, enumerates the device, puts it into the world's device tree
// under the virtual controller's root hub, serves a disk's blocks on a socket, and re-dials a
// dropped stream a few times unless the port was stopped or detached, as usbip-win2's attach
// does.

#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <fmt/format.h>

#include "base/task_group.h"
#include "platform/sim/json_util.h"
#include "sim/simtool/commands.h"
#include "sim/simtool/device_edits.h"
#include "sim/simtool/imported_storage.h"
#include "sim/usbip/usbip_client.h"
#include "sim/usbip/usbip_sim.h"
#include "sim/world/device_fixtures.h"

namespace dorv::simtool {

namespace {

using plat::sim::findFold;
using plat::sim::json;
using plat::sim::valueOr;
using namespace std::chrono_literals;

constexpr int kRedials = 3;
constexpr auto kRedialGap = 500ms;

struct Port {
  plat::sim::World world;
  int number = 0;
  int tcp = 0;
  std::string busid;
  std::vector<std::string> nodes;
  std::string volume;  // of an imported disk, once Windows would have mounted it
  bool attached = false;
};

// Null when the port was detached.
json entryOf(const Port& p) {
  auto doc = p.world.read("vhci.json", json::object());
  const json* ports = doc ? findFold(*doc, "ports") : nullptr;
  const json* e = ports ? findFold(*ports, std::to_string(p.number)) : nullptr;
  return e ? *e : json(nullptr);
}

void setEntry(const Port& p, const json& fields) {
  (void)p.world.update("vhci.json", json{{"ports", json::object()}}, [&](json& doc) -> Error {
    json& e = doc["ports"][std::to_string(p.number)];
    if (!e.is_object()) return {};  // detached meanwhile
    e.update(fields);
    return {};
  });
}

// The block socket of an imported disk: tests and the demo read and write the disk through
// it as a program on the importing computer would, and its volume's flush syncs through it.
std::string blockSocketOf(const Port& p) {
  return p.world.root() + "/pipes/vhci-" + std::to_string(p.number) + ".sock";
}

// The imported device's node under the virtual root hub, from the world's template for its
// VID:PID when there is one; a disk also gets its disk drive and volume.
Error plug(Port& p, const usbipsim::AttachedDevice& attached) {
  const usbipsim::DeviceRecord& d = attached.record;
  std::string vidpid = fmt::format("{:04x}:{:04x}", d.idVendor, d.idProduct);
  std::string id = fmt::format("USB\\VID_{:04X}&PID_{:04X}\\SIM{:04d}", d.idVendor, d.idProduct, p.tcp);
  int64_t now = plat::sim::nowUnixMs();
  json tmpl = json::object();
  Error e = p.world.update("devtree.json", json::object(), [&](json& doc) -> Error {
    if (const json* t = findFold(doc["import_templates"], vidpid)) tmpl = *t;
    json node = valueOr<json>(tmpl, "node", json::object());
    node["class"] = valueOr<std::string>(node, "class", "USB");
    node["hardware_ids"] = {fmt::format("USB\\VID_{:04X}&PID_{:04X}", d.idVendor, d.idProduct)};
    node["address"] = p.number;
    if (!node.contains("status")) {
      node["status"] = {{"started", true}, {"start_at_unix_ms", now + valueOr<int64_t>(tmpl, "start_after_ms", 0)}};
    }
    node["children"] = json::array();
    doc["nodes"][id] = node;
    doc["nodes"][simworld::kUdeRootHub]["children"].push_back(id);
    if (attached.capacity) addImportedDisk(doc, id, p.number, p.tcp);
    return {};
  });
  if (e) return e;
  p.nodes = {id};
  if (!attached.capacity) return {};
  auto volume = addImportedVolume(p.world, tmpl, p.number, blockSocketOf(p));
  if (!volume) return volume.error();
  p.volume = *volume;
  return {};
}

Task<void> serve(Port& p, Context detached, asio::io_context& io) {
  usbipsim::AttachOptions o;
  o.port = static_cast<uint16_t>(p.tcp);
  o.busid = p.busid;
  o.controlSocket = blockSocketOf(p);
  o.reconnectTries = kRedials;
  o.reconnectGap = kRedialGap;
  o.ctx = detached;
  o.stopped = [&p] {
    json e = entryOf(p);
    return !e.is_object() || valueOr(e, "stopped", false);
  };
  Error plugged;
  o.onAttached = [&](const usbipsim::AttachedDevice& d) {
    if (p.attached || plugged) return;
    if (Error e = plug(p, d)) {
      plugged = e;
      setEntry(p, json{{"state", "failed"}, {"error", e.message()}});
      detached.cancel();
      return;
    }
    p.attached = true;
    json fields{{"state", "attached"},
                {"pid", static_cast<int64_t>(::getpid())},
                {"nodes", p.nodes},
                {"volume", p.volume},
                {"vidpid", fmt::format("{:04x}:{:04x}", d.record.idVendor, d.record.idProduct)}};
    if (d.capacity) fields["block"] = blockSocketOf(p);
    setEntry(p, fields);
  };
  Error ended = co_await usbipsim::attachWorker(o);
  if (!p.attached && !plugged) {
    bool busy = ended.is(usbipsim::kDeviceBusy);
    setEntry(p, json{{"state", busy ? "busy" : "failed"},
                     {"error", busy ? "Device busy (exported)" : "tcp connect"}});
  }
  io.stop();
}

}  // namespace

int usbipWorker(const std::vector<std::string>& args) {
  Port p;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--root") p.world = plat::sim::World(args[i + 1]);
    if (args[i] == "--vport") p.number = std::atoi(args[i + 1].c_str());
  }
  json entry = entryOf(p);
  if (!entry.is_object()) {
    std::fputs("usbip-worker: no such port\n", stderr);
    return 1;
  }
  p.tcp = valueOr(entry, "tcp", 0);
  p.busid = valueOr<std::string>(entry, "busid", "");
  asio::io_context io;
  Context detached = Context::background().withCancel();
  asio::signal_set detach(io, SIGTERM, SIGINT);
  detach.async_wait([&](const boost::system::error_code&, int) { detached.cancel(); });
  TaskGroup tasks(io.get_executor(), "usbip worker");
  tasks.spawn("serve", serve(p, detached, io));
  io.run();
  ::unlink(blockSocketOf(p).c_str());
  // A stream that ended for good takes the device away; a detach already did that. A port that
  // never attached is left to `usbip attach`, which reads why and frees it.
  if (p.attached && entryOf(p).is_object()) {
    for (const auto& id : p.nodes) (void)removeDevice(p.world, id);
    (void)removeVolume(p.world, p.volume);
    (void)p.world.update("vhci.json", json{{"ports", json::object()}}, [&](json& doc) -> Error {
      doc["ports"].erase(std::to_string(p.number));
      return {};
    });
  }
  return 0;
}

}  // namespace dorv::simtool
