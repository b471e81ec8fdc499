/*
 * Lays out a simulated Windows computer under one root folder: directories, symlinks standing in
 * for Windows tools, and a set of JSON documents in state/. createWorld checks its options first,
 * then makes folders and links, gathers the documents in memory while fixtures and installs amend
 * them, and writes them out near the end. worldEnv names the same folders for the processes that
 * will run there, so its paths, makeDirs and the tool folders have to stay in step.
 */
#include "sim/world/world_builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/files.h"
#include "sim/world/device_fixtures.h"

namespace dorv::simworld {

namespace {

using nlohmann::json;

Error writeJson(const std::string& root, const std::string& file, const json& doc) {
  return writeAtomic(root + "/state/" + file, doc.dump(2) + "\n");
}

// The cuts take 32 hex digits as 8-4-4-4-12. substr throws when its start lies past the end, so
// the string needs at least 20 characters.
std::string randomGuid() {
  std::string h = randomHex(16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

// The build goes into "os" as a number, [10, 0, 19045] by default; registry() stores the same
// option as the string "19045", so the two agree. Boot time is set one hour before creation.
json sysinfo(const WorldOptions& o) {
  return {{"os", {10, 0, o.build}},
          {"workstation", true},
          {"host", o.host},
          {"locale", o.locale},
          {"ui_langs", {o.locale}},
          {"oem_cp", o.oemCodePage},
          {"boot_unix", static_cast<int64_t>(::time(nullptr)) - 3600},
          {"msi_busy", false},
          {"file_versions", json::object()}};
}

// Each key path maps to "values", and each value name to an object whose single key is the type,
// such as {"dword": 1}.
json registry(const WorldOptions& o) {
  json hklm = {
      {"SOFTWARE\\Microsoft\\Cryptography", {{"values", {{"MachineGuid", {{"sz", randomGuid()}}}}}}},
      {"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
       {{"values",
         {{"CurrentBuild", {{"sz", std::to_string(o.build)}}},
          {"ProductName", {{"sz", "Windows 10 Pro"}}},
          {"EditionID", {{"sz", "Professional"}}}}}}},
      // The USB device class; an installed stock usbip-win2 adds its filter to UpperFilters.
      {"SYSTEM\\CurrentControlSet\\Control\\Class\\{36fc9e60-c465-11cf-8056-444553540000}",
       {{"values", {{"Class", {{"sz", "USB"}}}}}}},
  };
  json hkcu = {{"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                {{"values", {{"AppsUseLightTheme", {{"dword", 1}}}}}}}};
  return {{"HKLM", hklm}, {"HKCU", hkcu}};
}

json sessions() {
  return {{"console", 1},
          {"sessions", {{{"id", 1}, {"user", "anna"}, {"token", true}}}},
          {"admins", json::array()},
          {"pid_session", json::object()}};
}

// Has to run before linkTo and writeJson, which put entries into bin and state. The user folder
// "anna" matches the user in sessions().
Error makeDirs(const std::string& root) {
  for (const char* d : {"state", "pipes", "bin", "tmp", "fs/ProgramData", "fs/Program Files", "fs/Windows/System32",
                        "fs/Windows/System32/WindowsPowerShell/v1.0", "fs/Users/anna/AppData/Local",
                        "fs/Users/anna/AppData/Roaming", "fs/vols"}) {
    if (Error e = createDirectories(root + "/" + d)) return e;
  }
  return {};
}

// symlink fails when the name is taken, so an old link is removed first. The unlink result is
// ignored because a missing link is the normal case; a name that could not be removed shows up as
// the symlink error.
Error linkTo(const std::string& target, const std::string& link) {
  ::unlink(link.c_str());
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return Error::make("link " + link + ": " + std::strerror(errno), errno);
  }
  return {};
}

}  // namespace

std::vector<std::string> deviceCatalogue() { return {"flash", "keyboard", "loopback", "bluetooth"}; }

Error installTool(const std::string& root, const std::string& folder, const std::string& name) {
  std::string dir = root + "/fs/" + folder;
  if (Error e = createDirectories(dir)) return e;
  // Tools point at the world's own bin/simtool, which in turn links to the real program, so one
  // link decides what they all run. A relative target would be resolved from the link's folder, so
  // `root` should be absolute.
  return linkTo(root + "/bin/simtool", dir + "/" + name);
}

Error createWorld(const std::string& root, const WorldOptions& o) {
  // sysinfo.json marks a root as taken. It is the first state file written below, so a run that
  // failed before that point can be repeated on the same root.
  if (fileExists(root + "/state/sysinfo.json")) return Error::make(root + " already holds a simulated computer");
  if (o.simtool.empty()) return Error::make("the simtool program is needed to install the fake tools");
  auto known = deviceCatalogue();
  // Names are checked before anything is created, so a misspelt device leaves the disk untouched.
  for (const auto& name : o.devices) {
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return Error::make("unknown device fixture \"" + name + "\" (flash, keyboard, loopback, bluetooth)");
    }
  }
  if (Error e = makeDirs(root)) return e;
  if (Error e = linkTo(o.simtool, root + "/bin/simtool")) return e;
  for (const char* tool : {"netsh.exe", "icacls.exe", "pnputil.exe", "msiexec.exe", "rundll32.exe", "notepad.exe"}) {
    if (Error e = installTool(root, kSystem32, tool)) return e;
  }
  if (Error e = installTool(root, std::string(kSystem32) + "/WindowsPowerShell/v1.0", "powershell.exe")) return e;

  Fixture world = baseFixture();
  for (const auto& name : o.devices) {
    if (Error e = addDevice(world, name, root)) return e;
  }
  // These documents are passed by reference to the install steps below, which add their own
  // entries.
  json services = json::object();
  json firewall = {{"rules", json::array()}};
  json registryDoc = registry(o);
  json info = sysinfo(o);
  if (o.exporter) {
    if (Error e = installTool(root, kUsbipdDir, "usbipd.exe")) return e;
    applyExporterInstall(root, services, registryDoc, info, firewall);
  }
  if (o.importer) {
    if (Error e = installTool(root, kUsbipDir, "usbip.exe")) return e;
    addImporter(world, services);
  }

  // The array holds copies, so every change to the documents has to come before it.
  const std::pair<const char*, json> files[] = {
      {"sysinfo.json", info},
      {"registry.json", registryDoc},
      {"services.json", services},
      {"devtree.json", world.devtree},
      {"volumes.json", world.volumes},
      {"processes.json", json::array()},
      {"sessions.json", sessions()},
      {"netifs.json", {{"interfaces", json::array()}, {"adapters", json::array()}}},
      {"firewall.json", firewall},
      {"acl.json", json::object()},
      {"faults.json", json::object()},
      {"msi.json", {{"next_exit", 0}}},
      {"vhci.json", {{"ports", json::object()}}},
  };
  for (const auto& [name, doc] : files) {
    if (Error e = writeJson(root, name, doc)) return e;
  }
  std::string envText;
  // The quotes keep a value with a space whole when a shell reads the file, as in export
  // ProgramFiles='/w/fs/Program Files'.
  for (const auto& [k, v] : worldEnv(root)) envText += "export " + k + "='" + v + "'\n";
  return writeAtomic(root + "/env", envText);
}

std::vector<std::pair<std::string, std::string>> worldEnv(const std::string& root) {
  return {{"DORV_SIM_ROOT", root},
          {"ProgramData", root + "/fs/ProgramData"},
          {"ProgramFiles", root + "/fs/Program Files"},
          {"SystemRoot", root + "/fs/Windows"},
          {"LOCALAPPDATA", root + "/fs/Users/anna/AppData/Local"},
          {"APPDATA", root + "/fs/Users/anna/AppData/Roaming"},
          {"TMPDIR", root + "/tmp"}};
}

}  // namespace dorv::simworld
