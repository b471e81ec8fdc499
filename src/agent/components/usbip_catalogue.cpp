#include "agent/components/usbip_catalogue.h"

#include <filesystem>

#include "agent/components/coexistence.h"
#include "agent/components/exporter_steps.h"
#include "agent/components/importer_steps.h"
#include "agent/components/tool_run.h"
#include "agent/tools/importer_tidy.h"
#include "agent/tools/tool_paths.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/host.h"

namespace dorv::agent {

namespace {

using namespace std::chrono_literals;
using plat::Hive;
using plat::RegView;

constexpr uint32_t kFirstScopableBuild = 18362;
constexpr std::string_view kWebviewClient = "Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr std::string_view kImporterZip = "usbip-win2-0.9.8.1-1809.zip";

Error webviewCheck(const Context&) {
  for (std::string_view root : {"SOFTWARE\\WOW6432Node\\", "SOFTWARE\\"}) {
    auto pv = plat::host().registry->get(Hive::LocalMachine, std::string(root) + std::string(kWebviewClient), "pv");
    if (pv && *pv && !(*pv)->sz.empty() && (*pv)->sz != "0.0.0.0") return {};
  }
  return Error::make("WEBVIEW2_MISSING");
}

Error webviewInstall(const Context& ctx, const std::string& package, bool) {
  return runTool(ctx, package, {"/silent", "/install"}, 900s, RunKind::Installer).err;
}

bool stockFilterStaged() {
  std::filesystem::path store = toPath(joinPath(joinPath(joinPath(systemRoot(), "System32"), "DriverStore"), "FileRepository"));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(store, ec)) {
    if (entry.is_directory(ec) && startsWith(toLower(fromPath(entry.path().filename())), "usbip2_filter.inf_amd64_")) {
      return true;
    }
  }
  return false;
}

bool stockRegistered() {
  constexpr std::string_view kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
  auto& registry = *plat::host().registry;
  for (RegView view : {RegView::Reg64, RegView::Reg32}) {
    auto keys = registry.subkeys(Hive::LocalMachine, kUninstall, view);
    for (const auto& sub : keys ? *keys : std::vector<std::string>()) {
      auto name = registry.get(Hive::LocalMachine, std::string(kUninstall) + "\\" + sub, "DisplayName", view);
      if (!name || !*name) continue;
      const std::string& display = (*name)->sz;
      if (equalFold(display, "USBip") || startsWith(toLower(display), "usbip ")) return true;
    }
  }
  return false;
}

uint32_t windowsBuild() {
  auto version = plat::host().sysInfo->osVersion();
  return version ? version->build : 0;
}

Component exporterEntry(const PackagePins& pins) {
  Component c{.name = "exporter", .pkg = "usbipd-win_5.3.0_x64.msi", .sha256 = pins.exporter, .usb = true};
  c.check = exporterCheck;
  c.install = exporterInstall;
  c.stop = exporterStop;
  c.start = exporterStart;
  const std::string dir = programFiles("usbipd-win");
  const std::string exe = joinPath(dir, "usbipd.exe");
  c.foreign = [exe] { return foreignProduct("usbipd-win", {"5.3.0"}, exe); };
  c.damaged = [exe, dir, files = pins.exporterFiles] { return pinnedIntegrity(exe, "5.3.0", dir, files); };
  return c;
}

Component importerEntry(const PackagePins& pins, ImporterVariant variant) {
  Component c{.name = "importer", .usb = true};
  switch (variant) {
    case ImporterVariant::Stock:
      c.pkg = "USBip-0.9.8.1-x64.exe", c.sha256 = pins.importer;
      c.check = importerCheck, c.install = importerInstall, c.start = importerStart;
      break;
    case ImporterVariant::Legacy1809:
      c.pkg = kImporterZip, c.sha256 = pins.importerZip;
      c.check = importer1809Check, c.install = importer1809Install, c.start = importerStart;
      break;
    case ImporterVariant::Scoped:
      c.pkg = kImporterZip, c.sha256 = pins.importerZip;
      c.check = importerScopedCheck, c.install = importerScopedInstall, c.start = importerScopedStart;
      break;
  }
  c.stop = importerStop;
  c.tidy = tools::importerTidy;
  const std::string dir = programFiles("USBip");
  const std::string exe = joinPath(dir, "usbip.exe");
  c.foreign = [exe] { return foreignProduct("USBip", {"0.9.8.1"}, exe); };
  c.damaged = [exe, dir, files = pins.importerFiles] { return pinnedIntegrity(exe, "0.9.8.1", dir, files); };
  return c;
}

// "name=hex;name=hex" as the release build passes the installed files' pins.
std::map<std::string, std::string> filePins(std::string_view list) {
  std::map<std::string, std::string> out;
  for (const auto& item : split(list, ';')) {
    size_t eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

}  // namespace

PackagePins releasePins() {
  return {.webview = DORV_PIN_WEBVIEW,
          .exporter = DORV_PIN_EXPORTER,
          .importer = DORV_PIN_IMPORTER,
          .importerZip = DORV_PIN_IMPORTER_ZIP,
          .exporterFiles = filePins(DORV_PIN_EXPORTER_FILES),
          .importerFiles = filePins(DORV_PIN_IMPORTER_FILES)};
}

ImporterVariant importerVariant(uint32_t build, bool scoped) {
  if (build < kFirstScopableBuild) return ImporterVariant::Legacy1809;
  return scoped ? ImporterVariant::Scoped : ImporterVariant::Stock;
}

bool scopedFilter() {
  if (plat::host().env->getenv("DORV_SCOPED_FILTER").value_or("") == "0") return false;
  return !stockFilterStaged() && !stockRegistered();
}

Catalogue windowsCatalogue(const PackagePins& pins, ImporterVariant variant) {
  Component webview{.name = "webview", .pkg = "MicrosoftEdgeWebview2Setup.exe", .sha256 = pins.webview};
  webview.check = webviewCheck;
  webview.install = webviewInstall;
  return {webview, exporterEntry(pins), importerEntry(pins, variant)};
}

Catalogue windowsCatalogue(const PackagePins& pins) {
  return windowsCatalogue(pins, importerVariant(windowsBuild(), scopedFilter()));
}

}  // namespace dorv::agent
