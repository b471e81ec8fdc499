/*
 * Fills the in-memory JSON of a simulated Windows computer with USB devices and installed USB/IP
 * software. The device tree is a flat map from instance id to node, and nodes name their children
 * by id. baseFixture lays down the root chain that addDevice and addImporter extend, so it has to
 * run first. The flash drive also appends a volume and writes to the world folder, while the other
 * fixtures change JSON alone.
 */
#include "sim/world/device_fixtures.h"

#include "base/files.h"
#include "sim/world/world_builder.h"

namespace dorv::simworld {

namespace {

using nlohmann::json;

// Both null fields stay present as the starting state. Callers pass a bus id of "1-" plus the
// port, so port 10 gives "1-10".
json usbipdBlock(const std::string& busid, const std::string& description) {
  return {{"busid", busid}, {"description", description}, {"persisted_guid", nullptr}, {"client", nullptr}};
}

// Stores the node under its id, then lists that id under the root hub; without the second step the
// node could not be reached from the tree root. Plugging one id twice would replace the node but
// list the id twice, so plug each id once.
void plug(Fixture& f, const std::string& id, json node) {
  f.devtree["nodes"][id] = std::move(node);
  f.devtree["nodes"][kUsbRootHub]["children"].push_back(id);
}

// The braces make a one-element array: port 3 gives ["PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)"].
json locationOf(int port) { return {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(" + std::to_string(port) + ")"}; }

Error addFlash(Fixture& f, const std::string& root) {
  const std::string id = "USB\\VID_0781&PID_5567\\4C530001";
  const std::string disk = "USBSTOR\\DISK&VEN_SANDISK&PROD_CRUZER_BLADE&REV_1.00\\4C530001&0";
  // Port 3 appears in the location path, the address and the bus id, and the serial 4C530001 in
  // both instance ids and the usb block, so change them together. 64 << 20 is 67,108,864 bytes, or
  // 64 MiB.
  plug(f, id,
       {{"class", "USB"},
        {"bus_desc", "Cruzer Blade"},
        {"container", "{5c1a0e2d-0000-1111-2222-333344445555}"},
        {"hardware_ids", {"USB\\VID_0781&PID_5567&REV_0100", "USB\\VID_0781&PID_5567"}},
        {"compatible_ids", {"USB\\Class_08&SubClass_06&Prot_50", "USB\\Class_08&SubClass_06", "USB\\Class_08"}},
        {"capabilities", 4},
        {"location_paths", locationOf(3)},
        {"address", 3},
        {"status", {{"started", true}, {"problem", 0}}},
        {"usbipd", usbipdBlock("1-3", "USB Mass Storage Device")},
        {"eject", {{"veto_type", 0}, {"veto_name", ""}, {"delay_ms", 0}, {"veto_while_busy", true}}},
        {"usb",
         {{"kind", "mass-storage"}, {"vid", "0781"}, {"pid", "5567"}, {"bcd", "0100"},
          {"manufacturer", "SanDisk"}, {"product", "Cruzer Blade"}, {"serial", "4C530001"},
          {"disk_image", "disks/flash.img"}, {"disk_bytes", 64 << 20},
          {"scsi_vendor", "SanDisk"}, {"scsi_product", "Cruzer Blade"}}},
        {"children", {disk}}});
  // The disk is stored directly and reached through the children of the USB node, not the hub. Its
  // interface path repeats the disk id in lower case, with each backslash turned into "#", and
  // ends with the interface GUID.
  f.devtree["nodes"][disk] = {
      {"class", "DiskDrive"},
      {"compatible_ids", {"USBSTOR\\Disk", "GenDisk"}},
      {"disk", {{"media", "Removable Media"}, {"size_bytes", 15931539456LL}}},
      {"interfaces",
       {{kDiskInterfaceGuid, {"\\\\?\\usbstor#disk&ven_sandisk&prod_cruzer_blade&rev_1.00#4c530001&0#" +
                              std::string(kDiskInterfaceGuid)}}}},
      {"storage", {7, 2}},
      {"children", json::array()}};
  // The storage pair [7, 2] is the one value shared with the disk node above, so it has to change
  // in both places. dir is relative to fs/ and names the folder created below.
  f.volumes.push_back({{"name", "\\\\?\\Volume{7d3c1a52-4e1b-11ee-9a3c-806e6f6e6963}"},
                       {"storage", {7, 2}},
                       {"mount_paths", {"E:\\"}},
                       {"dir", "vols/e"},
                       {"busy_by", json::array()},
                       {"flush_ms", 0},
                       {"lock_fails", false}});
  if (Error e = createDirectories(root + "/fs/vols/e")) return e;
  return writeAtomic(root + "/fs/vols/e/README.txt", "Files of the simulated flash drive.\n");
}

// Only the USB node goes through plug; the HID node hangs off it through children, giving the
// chain hub, USB device, keyboard.
void addKeyboard(Fixture& f) {
  const std::string id = "USB\\VID_413C&PID_2113\\5&2a1b&0&4";
  const std::string hid = "HID\\VID_413C&PID_2113\\6&1f2e&0&0000";
  plug(f, id,
       {{"class", "HIDClass"},
        {"bus_desc", "Dell KB216 Wired Keyboard"},
        {"container", "{8a7b6c5d-1111-2222-3333-444455556666}"},
        {"hardware_ids", {"USB\\VID_413C&PID_2113&REV_0108", "USB\\VID_413C&PID_2113"}},
        {"compatible_ids", {"USB\\Class_03&SubClass_01&Prot_01", "USB\\Class_03&SubClass_01", "USB\\Class_03"}},
        {"capabilities", 0x84},
        {"location_paths", locationOf(4)},
        {"address", 4},
        {"status", {{"started", true}, {"problem", 0}}},
        {"usbipd", usbipdBlock("1-4", "USB Input Device")},
        {"usb",
         {{"kind", "keyboard"}, {"vid", "413c"}, {"pid", "2113"}, {"bcd", "0108"},
          {"manufacturer", "Dell"}, {"product", "Dell KB216 Wired Keyboard"}, {"serial", ""}}},
        {"children", {hid}}});
  f.devtree["nodes"][hid] = {
      {"class", "Keyboard"},
      {"hardware_ids", {"HID\\VID_413C&PID_2113&REV_0108", "HID\\VID_413C&PID_2113"}},
      {"compatible_ids", {"HID_DEVICE_SYSTEM_KEYBOARD", "HID_DEVICE_UP:0001_U:0006", "HID_DEVICE"}},
      {"status", {{"started", true}}},
      {"children", json::array()}};
}

void addLoopback(Fixture& f) {
  plug(f, "USB\\VID_1209&PID_0001\\LOOP0001",
       {{"class", "USBDevice"},
        {"bus_desc", "DORV Loopback"},
        {"container", "{2f4e6a8c-aaaa-bbbb-cccc-ddddeeeeffff}"},
        {"hardware_ids", {"USB\\VID_1209&PID_0001&REV_0100", "USB\\VID_1209&PID_0001"}},
        {"compatible_ids", {"USB\\Class_FF&SubClass_00&Prot_00", "USB\\Class_FF&SubClass_00", "USB\\Class_FF"}},
        {"capabilities", 4},
        {"location_paths", locationOf(5)},
        {"address", 5},
        {"status", {{"started", true}, {"problem", 0}}},
        {"usbipd", usbipdBlock("1-5", "DORV Loopback")},
        {"usb",
         {{"kind", "loopback"}, {"vid", "1209"}, {"pid", "0001"}, {"bcd", "0100"},
          {"manufacturer", "DORV"}, {"product", "DORV Loopback"}, {"serial", "LOOP0001"}}},
        {"children", json::array()}});
}

// The radio has no usb block, container or capabilities, which the other three fixtures all have,
// so code reading the tree must cope with their absence.
void addBluetooth(Fixture& f) {
  plug(f, "USB\\VID_8087&PID_0026\\5&3c1d&0&10",
       {{"class", "Bluetooth"},
        {"bus_desc", "Intel(R) Wireless Bluetooth(R)"},
        {"hardware_ids", {"USB\\VID_8087&PID_0026&REV_0002", "USB\\VID_8087&PID_0026"}},
        {"compatible_ids", {"USB\\Class_E0&SubClass_01&Prot_01", "USB\\Class_E0&SubClass_01", "USB\\Class_E0"}},
        {"location_paths", locationOf(10)},
        {"address", 10},
        {"status", {{"started", true}, {"problem", 0}}},
        {"usbipd", usbipdBlock("1-10", "Intel(R) Wireless Bluetooth(R)")},
        {"children", json::array()}});
}

}  // namespace

Fixture baseFixture() {
  Fixture f;
  const std::string pci = "PCI\\VEN_8086&DEV_A36D\\3&11583659&0&A0";
  // The children arrays of kTreeRoot and kUsbRootHub are extended later, by addImporter and plug
  // respectively.
  f.devtree = {{"root", kTreeRoot},
               {"nodes",
                {{kTreeRoot, {{"children", {pci}}}},
                 {pci, {{"class", "USB"}, {"children", {kUsbRootHub}}}},
                 {kUsbRootHub,
                  {{"class", "USB"}, {"stack", {"\\Driver\\USBHUB3", "\\Driver\\usbxhci"}}, {"children", json::array()}}}}},
               {"usbipd_unplugged", json::array()},
               {"import_templates", json::object()},
               {"events", json::array()}};
  return f;
}

// A new fixture needs a branch here and an entry in deviceCatalogue(), since createWorld rejects
// names missing there before it gets this far. Once a name is matched, only flash can fail,
// because it alone touches the disk.
Error addDevice(Fixture& f, const std::string& name, const std::string& root) {
  if (name == "flash") return addFlash(f, root);
  if (name == "keyboard") {
    addKeyboard(f);
  } else if (name == "loopback") {
    addLoopback(f);
  } else if (name == "bluetooth") {
    addBluetooth(f);
  } else {
    return Error::make("unknown device fixture \"" + name + "\" (flash, keyboard, loopback, bluetooth)");
  }
  return {};
}

void applyExporterInstall(const std::string& root, json& services, json& registry, json& sysinfo, json& firewall) {
  // With root "/w" this is "/w/fs/Program Files/usbipd-win/usbipd.exe", the same path at which
  // createWorld has installTool place the link. It also serves as the key in file_versions, so the
  // spelling must stay identical.
  std::string exe = root + "/fs/" + kUsbipdDir + "/usbipd.exe";
  services["usbipd"] = {{"type", "own"},
                        {"start", 2},
                        {"state", 1},
                        {"binary", exe + " server"},
                        {"display", "USBIP Device Host"},
                        {"description", "Enables sharing of locally connected USB devices to other machines."},
                        {"daemon", {root + "/bin/simtool", "usbipd-server", "--root", root}}};
  registry["HKLM"]["SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{4A2B1C3D-5E6F-4071-8293-A4B5C6D7E8F9}"] = {
      {"values", {{"DisplayName", {{"sz", "usbipd-win"}}}, {"DisplayVersion", {{"sz", "5.3.0"}}}}}};
  sysinfo["file_versions"][exe] = "5.3.0.0";
  firewall["rules"].push_back({{"name", "usbipd"}, {"text", "dir=in action=allow protocol=TCP localport=3240"},
                               {"enabled", true}});
}

// The virtual controller sits directly under kTreeRoot with a hub of its own, beside the PCI
// chain. Devices added by plug go to kUsbRootHub and so never land on this hub.
void addImporter(Fixture& f, json& services) {
  f.devtree["nodes"][kTreeRoot]["children"].push_back(kUdeNode);
  f.devtree["nodes"][kUdeNode] = {{"class", "USB"},
                                  {"hardware_ids", {"ROOT\\USBIP_WIN2\\UDE"}},
                                  {"status", {{"started", true}}},
                                  {"driver_version", "0.9.8.1"},
                                  {"inf", "oem42.inf"},
                                  {"children", {kUdeRootHub}}};
  f.devtree["nodes"][kUdeRootHub] = {
      {"class", "USB"}, {"stack", {"\\Driver\\USBHUB3", "\\Driver\\usbip2_ude"}}, {"children", json::array()}};
  services["usbip2_ude"] = {{"type", "kernel"}, {"start", 3}, {"state", 4}, {"binary", "\\SystemRoot\\System32\\drivers\\usbip2_ude.sys"},
                            {"display", "usbip2 UDE"}};
}

}  // namespace dorv::simworld
