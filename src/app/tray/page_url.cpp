#include "app/tray/page_url.h"

#include "app/tray/local_facts.h"
#include "base/url.h"
#include "platform/host.h"
#include "proto/build_settings.h"

namespace dorv::tray {

namespace {

std::string withoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string PageAddress::siteBase(std::string server) const {
  if (server.empty()) server = readMachineFile().server;
  if (server.starts_with("https://")) return withoutTrailingSlash(servers_.via(server));
  return servers_.via(options_.site);
}

std::string PageAddress::agentPageURL() const {
  const proto::MachineFile machine = readMachineFile();
  const std::string base = siteBase(machine.server);
  const std::string version = "&v=" + queryEscape(proto::kVersion);
  if (machine.machine.empty() && !machine.pairCode.empty()) {
    return base + "/client?pair=" + queryEscape(machine.pairCode) + version;
  }
  return base + "/client?m=" + queryEscape(machine.machine) + version;
}

std::string PageAddress::pageURL() const { return options_.page.empty() ? agentPageURL() : options_.page; }

std::string PageAddress::installerURL() const { return servers_.via(options_.site) + "/dl/DORV-setup.msi"; }

void shellOpen(const std::string& target) {
  (void)plat::host().runner->spawnDetached(plat::systemExe("rundll32.exe"), {"url.dll,FileProtocolHandler", target});
}

}  // namespace dorv::tray
