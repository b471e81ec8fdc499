// `simtool usbipd-server`: the usbipd-win service of a simulated computer. It serves the
// world's plugged devices that describe themselves ("usb" block) on 127.0.0.1:3240 (or
// DORV_USBIPD_PORT); bindings and clients are read from and written to the device tree, so
// `usbipd bind`, `usbipd state` and `usbipd detach` act on the running service.

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>

#include "base/strings.h"
#include "platform/sim/json_util.h"
#include "sim/simtool/commands.h"
#include "sim/usbip/usbip_server.h"

namespace dorv::simtool {

namespace {

using plat::sim::findFold;
using plat::sim::json;
using plat::sim::valueOr;

// Reads a field as hexadecimal text: "045e" gives 0x045e, which is 1118. A missing or unreadable
// field makes stoul throw, and the fallback is returned.
uint16_t hex16(const json& usb, std::string_view key, uint16_t fallback) {
  try {
    return static_cast<uint16_t>(std::stoul(valueOr<std::string>(usb, key, ""), nullptr, 16));
  } catch (const std::exception&) {
    return fallback;
  }
}

// Lists what the server is to export. It is read once, before the server starts, so a device added
// to the tree later is not in the list; bindings and clients are looked up afresh by the callbacks
// below.
Result<std::vector<usbipsim::ExportedDevice>> devicesOf(const plat::sim::World& w) {
  auto doc = w.read("devtree.json", json::object());
  if (!doc) return doc.error();
  std::vector<usbipsim::ExportedDevice> out;
  const json* nodes = findFold(*doc, "nodes");
  if (!nodes) return out;
  for (const auto& node : *nodes) {
    const json* usb = findFold(node, "usb");
    const json* u = findFold(node, "usbipd");
    // Both blocks are needed: "usb" describes the device itself, and "usbipd" holds the bus id it
    // is exported under.
    if (!usb || !u || !valueOr(node, "present", true)) continue;
    auto kind = usbipsim::parseDeviceKind(valueOr<std::string>(*usb, "kind", ""));
    // One device of an unknown kind fails the whole list, and with it the start of the server,
    // instead of being left out silently.
    if (!kind) return kind.error();
    usbipsim::ExportedDevice exported;
    exported.busid = valueOr<std::string>(*u, "busid", "");
    exported.kind = *kind;
    exported.idVendor = hex16(*usb, "vid", 0);
    exported.idProduct = hex16(*usb, "pid", 0);
    // The device release is binary coded decimal, so the fallback 0x0100 reads as 1.00.
    exported.bcdDevice = hex16(*usb, "bcd", 0x0100);
    exported.manufacturer = valueOr<std::string>(*usb, "manufacturer", "");
    exported.product = valueOr<std::string>(*usb, "product", "");
    exported.serial = valueOr<std::string>(*usb, "serial", "");
    // A path is set only when the tree names an image; it is mapped through the world, so the tree
    // can name files relative to the simulated computer.
    if (auto image = valueOr<std::string>(*usb, "disk_image", ""); !image.empty()) exported.diskImage = w.fsPath(image);
    // The fallback is the structure's own default size, so that number is kept in one place.
    exported.diskBytes = valueOr<uint64_t>(*usb, "disk_bytes", exported.diskBytes);
    exported.scsiVendor = valueOr<std::string>(*usb, "scsi_vendor", "");
    exported.scsiProduct = valueOr<std::string>(*usb, "scsi_product", "");
    out.push_back(std::move(exported));
  }
  return out;
}

// The usbipd block of the plugged device with `busid`, read fresh.
std::optional<json> blockOf(const plat::sim::World& w, const std::string& busid) {
  auto doc = w.read("devtree.json", json::object());
  // A tree that cannot be read counts as having no block, so isBound and keepClient answer false
  // then.
  const json* nodes = doc ? findFold(*doc, "nodes") : nullptr;
  if (!nodes) return std::nullopt;
  for (const auto& node : *nodes) {
    const json* u = findFold(node, "usbipd");
    if (u && valueOr<std::string>(*u, "busid", "") == busid) return *u;
  }
  return std::nullopt;
}

// Takes one of the usbipd block's "busy_times": the next imports of the device are refused as
// busy that many times.
bool takeBusy(const plat::sim::World& w, const std::string& busid) {
  bool busy = false;
  (void)w.update("devtree.json", json::object(), [&](json& doc) -> Error {
    json* nodes = findFold(doc, "nodes");
    if (!nodes) return {};
    for (auto& node : *nodes) {
      json* u = findFold(node, "usbipd");
      if (!u || valueOr<std::string>(*u, "busid", "") != busid) continue;
      // With "busy_times" at 2 the first call stores 1 and answers busy, the second stores 0 and
      // answers busy, and the third answers false and leaves the count alone.
      if (int64_t left = valueOr<int64_t>(*u, "busy_times", 0); left > 0) {
        (*u)["busy_times"] = left - 1;
        busy = true;
      }
    }
    return {};
  });
  return busy;
}

// Records who has imported the device, where `usbipd state` reads it. An empty client is written
// as null, the same value `usbipd detach` writes.
void setClient(const plat::sim::World& w, const std::string& busid, const std::string& client) {
  (void)w.update("devtree.json", json::object(), [&](json& doc) -> Error {
    json* nodes = findFold(doc, "nodes");
    if (!nodes) return {};
    for (auto& node : *nodes) {
      json* u = findFold(node, "usbipd");
      if (u && valueOr<std::string>(*u, "busid", "") == busid) (*u)["client"] = client.empty() ? json(nullptr) : json(client);
    }
    return {};
  });
}

}  // namespace

int usbipdServer(const std::vector<std::string>& args) {
  std::string root;
  // The agents of two simulated computers on one machine each reach their own.
  const char* fromEnv = std::getenv("DORV_USBIPD_PORT");
  // The environment only replaces the default port; --port is read after it and so wins over both.
  uint16_t port = fromEnv ? static_cast<uint16_t>(std::atoi(fromEnv)) : 3240;
  // Options are taken as name and value pairs. An unknown pair is skipped, and so is a last word
  // without a partner.
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--root") {
      root = args[i + 1];
    } else if (args[i] == "--port") {
      port = static_cast<uint16_t>(std::stoul(args[i + 1]));
    }
  }
  if (root.empty()) {
    std::fputs("usage: simtool usbipd-server --root DIR [--port N]\n", stderr);
    // Exit status 2 stands for a wrong command line, 1 for a server that could not start.
    return 2;
  }
  plat::sim::World world(root);
  auto devices = devicesOf(world);
  if (!devices) {
    std::fprintf(stderr, "usbipd-server: %s\n", devices.error().message().c_str());
    return 1;
  }
  usbipsim::ServerOptions opts;
  opts.port = port;
  // Each callback holds its own copy of the World and goes back to the device tree when asked, so
  // a `usbipd bind` made while the server runs counts from the next question on.
  opts.isBound = [world](const std::string& busid) {
    auto u = blockOf(world, busid);
    // A block without the key and one holding null both mean not bound.
    return u && u->contains("persisted_guid") && !(*u)["persisted_guid"].is_null();
  };
  // Unlike isBound and keepClient this one changes the tree: each question uses up one of the
  // device's busy times.
  opts.stillBusy = [world](const std::string& busid) { return takeBusy(world, busid); };
  opts.onClient = [world](const std::string& busid, const std::string& client) { setClient(world, busid, client); };
  // Turns false once `usbipd detach` has set the client to null; that field is how the separate
  // command reaches the running server.
  opts.keepClient = [world](const std::string& busid) {
    auto u = blockOf(world, busid);
    return u && u->contains("client") && !(*u)["client"].is_null();
  };
  boost::asio::io_context io;
  // The options are complete before the start. The context is not running yet, so asynchronous
  // work begins only at io.run() below.
  auto server = usbipsim::UsbipServer::start(io.get_executor(), std::move(*devices), opts);
  if (!server) {
    std::fprintf(stderr, "usbipd-server: %s\n", server.error().message().c_str());
    return 1;
  }
  boost::asio::signal_set stop(io, SIGTERM, SIGINT);
  // The handler refers to `server` and `io` in this frame, which lasts because io.run() is called
  // from the same frame.
  stop.async_wait([&](const boost::system::error_code&, int) { (*server)->stop(); io.stop(); });
  // The waiting signal handler counts as work, so this blocks until SIGTERM or SIGINT arrives,
  // even when no client is connected.
  io.run();
  return 0;
}

}  // namespace dorv::simtool
