#pragma once

// Making a simulated computer: the folder layout, the fake tools and the JSON state of a
// Windows 10 machine with a few USB devices. Used by `simtool world create`, the test fixture
// and the demo.

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace dorv::simworld {

struct WorldOptions {
  // The multi-call tool program the fake tools link to.
  std::string simtool;
  std::string host = "PC-A";
  unsigned build = 19045;
  std::string locale = "en-US";
  int oemCodePage = 437;
  bool exporter = true;  // usbipd-win installed, its service set to start automatically
  bool importer = true;  // usbip-win2 installed with its virtual USB controller
  // USB devices plugged in, from deviceCatalogue().
  std::vector<std::string> devices = {"flash", "keyboard", "loopback"};
};

// The device fixtures a world can have: "flash" (a USB flash drive with volume E:),
// "keyboard" (a HID keyboard), "loopback" (a vendor-class loopback device), "bluetooth"
// (a Bluetooth radio, never shareable).
std::vector<std::string> deviceCatalogue();

// Creates the world in `root` (which may exist but must not hold a world yet).
Error createWorld(const std::string& root, const WorldOptions& options);

// The environment variables a process of the world runs with.
std::vector<std::pair<std::string, std::string>> worldEnv(const std::string& root);

// The Windows folder names the fake tools are installed under, relative to fs/.
inline constexpr const char* kSystem32 = "Windows/System32";
inline constexpr const char* kUsbipdDir = "Program Files/usbipd-win";
inline constexpr const char* kUsbipDir = "Program Files/USBip";

// Links `name` in `folder` (relative to fs/) to the world's simtool.
Error installTool(const std::string& root, const std::string& folder, const std::string& name);

}  // namespace dorv::simworld
