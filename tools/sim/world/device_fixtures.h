#pragma once

// The device tree, volumes and installed components of a fresh simulated computer.

#include <nlohmann/json.hpp>

#include <string>

#include "base/result.h"

namespace dorv::simworld {

struct Fixture {
  nlohmann::json devtree;
  nlohmann::json volumes = nlohmann::json::array();
};

// The root, a PCI USB controller and its root hub, nothing plugged in.
Fixture baseFixture();

// Plugs device `name` of deviceCatalogue() into the root hub; a flash drive also gets its
// volume, backed by the folder fs/vols/<letter> of `root`.
Error addDevice(Fixture& f, const std::string& name, const std::string& root);

// What installing usbipd-win leaves behind: its service (automatic, served by
// `simtool usbipd-server`), its uninstall entry, its file version and its firewall rule.
void applyExporterInstall(const std::string& root, nlohmann::json& services, nlohmann::json& registry,
                          nlohmann::json& sysinfo, nlohmann::json& firewall);

// usbip-win2: its virtual USB controller (UDE) with a root hub, and its driver services.
void addImporter(Fixture& f, nlohmann::json& services);

inline constexpr const char* kTreeRoot = "HTREE\\ROOT\\0";
inline constexpr const char* kUsbRootHub = "USB\\ROOT_HUB30\\4&2f1c&0&0";
inline constexpr const char* kUdeNode = "ROOT\\USB\\0000";
inline constexpr const char* kUdeRootHub = "USB\\ROOT_HUB30\\5&aa&0&0";
inline constexpr const char* kDiskInterfaceGuid = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

}  // namespace dorv::simworld
