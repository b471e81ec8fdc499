/*
 * Builds an install folder from an environment variable and lets plat::findExe look for the
 * program there. The two usbip tools pass on its answer, empty or not, while systemExe falls back
 * to the bare name.
 */
#include "agent/tools/tool_paths.h"

#include "platform/host.h"
#include "platform/path.h"

namespace dorv::agent::tools {

namespace {

// An unset or empty variable gives an empty folder, not a relative path made of `sub` alone.
std::string envFolder(std::string_view variable, std::string_view sub) {
  auto root = plat::host().env->getenv(variable);
  if (!root || root->empty()) return "";
  return plat::path::join({*root, sub});
}

}  // namespace

std::string usbipdExe() {
  return plat::findExe("usbipd.exe", {envFolder("ProgramFiles", "usbipd-win")});
}

std::string usbipExe() { return plat::findExe("usbip.exe", {envFolder("ProgramFiles", "USBip")}); }

std::string systemExe(std::string_view name) {
  std::string found = plat::findExe(name, {envFolder("SystemRoot", "System32")});
  return found.empty() ? std::string(name) : found;
}

}  // namespace dorv::agent::tools
