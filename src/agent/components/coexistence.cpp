#include "agent/components/coexistence.h"

#include <algorithm>

#include "agent/components/integrity.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/host.h"

namespace dorv::agent {

namespace {

using plat::Hive;
using plat::RegView;

constexpr std::string_view kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

struct Installed {
  std::string name, version;
};

std::string regText(std::string_view key, std::string_view value, RegView view) {
  auto read = plat::host().registry->get(Hive::LocalMachine, key, value, view);
  return read && *read ? (*read)->sz : "";
}

std::vector<Installed> installedPrograms() {
  std::vector<Installed> out;
  for (RegView view : {RegView::Reg64, RegView::Reg32}) {
    auto keys = plat::host().registry->subkeys(Hive::LocalMachine, kUninstall, view);
    if (!keys) continue;
    for (const auto& sub : *keys) {
      std::string key = std::string(kUninstall) + "\\" + sub;
      std::string name = regText(key, "DisplayName", view);
      if (!name.empty()) out.push_back({name, regText(key, "DisplayVersion", view)});
    }
  }
  return out;
}

bool ofProduct(std::string_view displayName, std::string_view product) {
  return equalFold(displayName, product) || startsWith(toLower(displayName), toLower(product) + " ");
}

bool accepted(std::string_view version, const std::vector<std::string>& versions) {
  return std::ranges::any_of(versions, [&](const std::string& want) { return sameVersion(version, want); });
}

}  // namespace

bool sameVersion(std::string_view have, std::string_view want) {
  std::vector<std::string> h = split(trimSpace(have), '.');
  std::vector<std::string> w = split(want, '.');
  for (size_t i = 0; i < w.size(); ++i) {
    if ((i < h.size() ? h[i] : "0") != w[i]) return false;
  }
  return true;
}

std::string fileVersion(const std::string& path) {
  auto version = plat::host().sysInfo->fileVersion(path);
  return version ? *version : "";
}

std::string foreignProduct(std::string_view product, const std::vector<std::string>& versions,
                           const std::string& executable) {
  for (const Installed& program : installedPrograms()) {
    if (ofProduct(program.name, product) && !accepted(program.version, versions)) {
      return std::string(trimSpace(program.name + " " + program.version));
    }
  }
  std::string version = fileVersion(executable);
  if (!version.empty() && !accepted(version, versions)) {
    return fromPath(toPath(executable).filename()) + " " + version;
  }
  return "";
}

std::string pinnedIntegrity(const std::string& executable, std::string_view version, const std::string& folder,
                            const std::map<std::string, std::string>& pins) {
  std::string have = fileVersion(executable);
  if (!have.empty() && !sameVersion(have, version)) return "";
  return integrity(folder, pins);
}

}  // namespace dorv::agent
