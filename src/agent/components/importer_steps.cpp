#include "agent/components/importer_steps.h"

#include <cctype>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/components/component.h"
#include "agent/components/filter_reboot.h"
#include "agent/components/install_script.h"
#include "agent/components/scoped_filter.h"
#include "agent/components/service_ops.h"
#include "agent/components/tool_run.h"
#include "agent/components/unzip.h"
#include "agent/components/win_filter.h"
#include "agent/state/data_files.h"
#include "agent/tools/tool_paths.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "platform/host.h"

namespace dorv::agent {

namespace {

using namespace std::chrono_literals;

Error importerController(const Context& ctx, const char* verb) {
  std::string command = fmt::format(
      "Get-PnpDevice -ErrorAction SilentlyContinue | ? {{ $_.HardwareID -contains 'ROOT\\USBIP_WIN2\\UDE' }} | "
      "% {{ {}-PnpDevice -InstanceId $_.InstanceId -Confirm:$false -ErrorAction Stop }}",
      verb);
  return runPowerShell(ctx, command, 60s).err;
}

}  // namespace

Error importerCheck(const Context& ctx) {
  if (!fileExists(tools::usbipExe())) return Error::make("USBIP_MISSING");
  return runTool(ctx, tools::usbipExe(), {"port"}, 15s).err;
}

Error importer1809Check(const Context& ctx) {
  if (Error err = importerCheck(ctx)) return err;
  if (!serviceRunning(kFilterName)) return Error::make("USBIP_FILTER_NOT_RUNNING");
  return {};
}

Error importerScopedCheck(const Context& ctx) {
  if (Error err = importer1809Check(ctx)) return err;
  return filterRebootPending() ? kRebootRequired : Error();
}

Error importerInstall(const Context& ctx, const std::string& package, bool) {
  const std::string log = dataFile("usbip-install.log");
  if (Error err = runTool(ctx, package,
                          {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-", "/DIR=" + programFiles("USBip"),
                           "/COMPONENTS=main,client", "/TASKS=vcredist", "/LOG=" + log},
                          900s, RunKind::Installer)
                      .err) {
    return err;
  }
  restartBluetooth(ctx);
  auto written = readFile(log);
  if (written && written->find("Need to restart Windows? Yes") != std::string::npos) return kRebootRequired;
  return {};
}

Error importer1809Install(const Context& ctx, const std::string& package, bool) {
  if (Error err = installZip(ctx, package, "1809")) return err;
  restartBluetooth(ctx);
  return {};
}

Error importerScopedInstall(const Context& ctx, const std::string& package, bool) {
  if (filterRebootPending() && !importer1809Check(ctx)) return kRebootRequired;
  log::info("importer: scoped filter install");
  auto host = winFilter(ctx);
  auto [dropped, dropErr] = dropClassFilter(*host);
  if (dropErr) return dropErr;
  if (Error err = installZip(ctx, package, "scoped")) return err;
  auto [fix, repairErr] = repairScopedFilter(*host);
  if (!fix.none()) log::info("importer: scoped filter repaired after install", {{"fix", toString(fix)}, {"err", repairErr}});
  if (repairErr) return repairErr;
  return dropped ? kRebootRequired : Error();
}

Error importerStop(const Context& ctx) { return importerController(ctx, "Disable"); }
Error importerStart(const Context& ctx) { return importerController(ctx, "Enable"); }

Error importerScopedStart(const Context& ctx) {
  if (Error err = importerStart(ctx)) return err;
  auto [fix, err] = repairScopedFilter(*winFilter(ctx));
  if (!fix.none()) log::info("importer: scoped filter repaired", {{"fix", toString(fix)}, {"err", err}});
  return err;
}

Error installZip(const Context& ctx, const std::string& package, const std::string& mode) {
  const std::string work = dataFile("usbip-1809");
  std::error_code ec;
  std::filesystem::remove_all(toPath(work), ec);
  if (ec) return errorf("PACKAGE_UNZIP: remove {}: {}", work, ec.message());
  if (Error err = unzip(package, work)) return Error::wrap("PACKAGE_UNZIP", err);
  const std::string script = joinPath(work, "install.ps1");
  if (Error err = writeReadable(script, kImporterInstallScript)) return err;
  return runTool(ctx, plat::powershellExe(),
                 {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script, work,
                  programFiles("USBip"), dataFile("usbip-install.log"), mode},
                 300s, RunKind::Installer)
      .err;
}

void restartBluetooth(const Context& ctx) {
  Ran ran = runPowerShell(ctx,
                          "Get-PnpDevice -PresentOnly -Class Bluetooth -InstanceId 'USB\\*' -ErrorAction SilentlyContinue "
                          "| ? Status -eq OK | % { pnputil /restart-device $_.InstanceId | Out-Null; $_.InstanceId }",
                          120s);
  std::vector<std::string> restarted;
  std::string word;
  for (char c : ran.out + " ") {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (startsWith(word, "USB\\")) restarted.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!restarted.empty()) {
    log::info("bluetooth adapters restarted after the USB hub restart", {{"devices", fmt::format("{}", fmt::join(restarted, " "))}});
  }
}

}  // namespace dorv::agent
