#include "platform/sim/sim_sys_info.h"

#include <unistd.h>

#include <ctime>
#include <fstream>

#include "base/strings.h"
#include "platform/sim/code_page.h"
#include "platform/sim/json_util.h"
#include "platform/win_errors.h"

namespace dorv::plat::sim {

namespace {

// Turns a read error into an empty object, for callers that have no way to report one.
json sysinfo(const World& w) {
  auto doc = w.read("sysinfo.json", json::object());
  return doc ? *doc : json::object();
}

}  // namespace

Result<OsVersion> SimSysInfo::osVersion() {
  auto doc = world_.read("sysinfo.json", json::object());
  if (!doc) return doc.error();
  auto v = valueOr<std::vector<uint32_t>>(*doc, "os", {10, 0, 19045});
  if (v.size() != 3) return Error::make("sysinfo.json: \"os\" needs [major, minor, build]");
  return OsVersion{v[0], v[1], v[2]};
}

bool SimSysInfo::isWorkstation() { return valueOr(sysinfo(world_), "workstation", true); }

Result<std::string> SimSysInfo::hostName() {
  auto doc = world_.read("sysinfo.json", json::object());
  if (!doc) return doc.error();
  return valueOr<std::string>(*doc, "host", "PC-SIM");
}

std::string SimSysInfo::userDefaultLocaleName() { return valueOr<std::string>(sysinfo(world_), "locale", "en-US"); }

std::vector<std::string> SimSysInfo::userPreferredUiLanguages() {
  json doc = sysinfo(world_);
  // Without "ui_langs" the list holds just the locale: "ru-RU" alone gives ["ru-RU"].
  return valueOr<std::vector<std::string>>(doc, "ui_langs", {valueOr<std::string>(doc, "locale", "en-US")});
}

int64_t SimSysInfo::bootTimeUnix() {
  // The default is one hour before now, so it moves with the clock; set "boot_unix" where two
  // calls must agree.
  return valueOr<int64_t>(sysinfo(world_), "boot_unix", static_cast<int64_t>(std::time(nullptr)) - 3600);
}

std::string SimSysInfo::decodeOem(std::string_view bytes) {
  return decodeCodePage(bytes, valueOr(sysinfo(world_), "oem_cp", 437));
}

bool SimSysInfo::stdoutIsConsole() { return ::isatty(1) == 1; }

SelfStats SimSysInfo::selfStats() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  // The second number is resident memory in pages, and the first is read only to get past it. With
  // 4096-byte pages, 2500 pages give 10,240,000 bytes.
  statm >> size >> resident;
  return {resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE))};
}

bool SimSysInfo::namedMutexExists(std::string_view name) {
  // The only named mutex the agent asks about is the Windows Installer's.
  return equalFold(name, "Global\\_MSIExecute") && valueOr(sysinfo(world_), "msi_busy", false);
}

Result<std::string> SimSysInfo::fileVersion(const std::string& path) {
  auto doc = world_.read("sysinfo.json", json::object());
  if (!doc) return doc.error();
  if (const json* versions = findFold(*doc, "file_versions")) {
    // Paths match without letter case; an unlisted file or a non-string version ends in the error
    // below.
    if (const json* v = findFold(*versions, path); v && v->is_string()) return v->get<std::string>();
  }
  return Error::make("The specified resource type cannot be found in the image file.", 1813);
}

}  // namespace dorv::plat::sim
