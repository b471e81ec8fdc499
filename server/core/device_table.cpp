/*
 * Converts a machine's device list to and from the JSON text kept with its record, and words one
 * device's sharing state for people to read.
 */
#include "server/core/device_table.h"

#include "base/json.h"

namespace dorv::server {

namespace {

struct DeviceList {
  std::vector<proto::Device> devices;

  template <class V>
  void fields(V& v) {
    v("devices", devices, dorv::json::omit);
  }
};

}  // namespace

std::string inventoryJson(std::vector<proto::Device> devices) {
  return dorv::json::encode(DeviceList{std::move(devices)});
}

std::vector<proto::Device> devicesOf(const Machine& machine) {
  DeviceList list;
  if (!machine.inventory.empty()) (void)dorv::json::decode(machine.inventory, list);
  return list.devices;
}

// The order of the checks is the precedence: a pending unshare hides the bound state, and a policy
// refusal shows only for a device that is not bound. A bound device with PortShared and Attached
// set reads "shared by port, in use".
std::string sharingState(const proto::Device& d) {
  if (!d.Unsharing.empty()) return "unsharing (" + d.Unsharing + ")";
  if (d.Bound) {
    std::string state = d.PortShared ? "shared by port" : "shared";
    if (d.Attached) state += ", in use";
    if (!d.Lenient.empty()) state += ", special device allowed by hand (" + d.Lenient + ")";
    return state;
  }
  if (!d.Policy.empty()) return "refused (" + d.Policy + ")";
  return "not shared";
}

}  // namespace dorv::server
